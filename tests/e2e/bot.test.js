// A page plays a whole short match against virez-bot through the bridge and
// the real server; the page's screen and the bot's report agree on the end.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.js';

const BRIDGE_PORT = 8057;
const POINTS = 3;
// http, or https with WEB_TLS=1.
const URL = h.pageUrl(BRIDGE_PORT, `/index.html?auto=0.7&points=${POINTS}`);
const MATCH_TIMEOUT_MS = 90000;
// The bot ends its run once the server closes the match.
const BOT_END_MS = 10000;

after(h.stopAll);

test('a page plays a match against the bot and both report the same score', { timeout: 150000 }, async () => {
  h.assertPrivateNetwork();
  const bot_binary = process.env.VIREZ_BOT;
  assert.ok(bot_binary, 'VIREZ_BOT is not set (the path of virez-bot)');
  await h.startServer();
  await h.startBridge(BRIDGE_PORT);
  const browser = await h.launchBrowser();
  try {
    const { page, errors } = await h.openPage(browser, URL);
    await h.waitForState(page, (s) => s.phase === 'waiting' && s.seat === 1, 'the page seated as player one');
    await h.keepScreenshot(page, 'bot-waiting');

    const bot = h.start('virez-bot', bot_binary, ['--games', '1', '--points', String(POINTS), '--skill', '0.6', '127.0.0.1', String(h.SERVER_PORT)]);
    const state = await h.waitForState(
      page,
      (s) => s.phase === 'won' || s.phase === 'lost',
      'the end of the match',
      MATCH_TIMEOUT_MS,
    );
    await h.keepScreenshot(page, 'bot-final');
    const exit = await h.within(bot.done, BOT_END_MS);
    h.keepText('bot-output.txt', bot.output);
    assert.ok(exit, `the bot did not end:\n${bot.output}`);
    assert.equal(exit.code, 0, bot.output);

    const line = bot.output.match(/^match 1: (won|lost) (\d+)-(\d+)$/m);
    assert.ok(line, `no result line from the bot:\n${bot.output}`);
    const [, outcome, botOwn, botOther] = line;
    assert.equal(outcome === 'won' ? 'lost' : 'won', state.phase, bot.output);
    assert.deepEqual([state.own, state.other], [Number(botOther), Number(botOwn)], bot.output);
    assert.equal(Math.max(state.own, state.other), POINTS);
    assert.match(state.words, new RegExp(`${state.phase} ${state.own}–${state.other}`));
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
});
