// After a match the page joins the lobby again without a reload: Play again
// (the button or Enter) into a second match against virez-bot; and the
// waiting screen counts the time waited and lets one stop waiting and join
// again later.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.js';

const BRIDGE_PORT = 8057;
const POINTS = 2;
// The page returns every ball, the bot none: each match is the page's 2-0.
const URL = `http://127.0.0.1:${BRIDGE_PORT}/index.html?auto=1&points=${POINTS}`;
const MATCH_TIMEOUT_MS = 30000;
const BOT_END_MS = 10000;

// Each test has a server of its own: a page that stops waiting stays in the
// lobby as player one until a partner comes (docs/protocol.md).
afterEach(h.stopAll);

const shown = (page, id) => page.locator(`#${id}`).isVisible();

test('the waiting screen counts the wait, Stop ends it, and one can join again', { timeout: 60000 }, async () => {
  await h.startServerAndBridge(BRIDGE_PORT);
  const browser = await h.launchBrowser();
  try {
    const { page, errors } = await h.openPage(browser, URL);
    await h.waitForState(page, (s) => s.phase === 'waiting' && s.seat === 1, 'the page seated as player one');
    assert.ok(await shown(page, 'stop'), 'Stop waiting offered');
    assert.equal(await shown(page, 'again'), false);
    const waited = await h.waitForState(page, (s) => /· 0:0[2-9]$/.test(s.words), 'two seconds counted', 5000);
    assert.match(waited.words, /^Waiting for a partner · 0:0[2-9]$/);
    await page.waitForFunction(() => /0:0[2-9]/.test(document.getElementById('status').textContent));
    await h.keepScreenshot(page, 'again-waiting');

    await page.locator('#stop').click();
    const stopped = await h.waitForState(page, (s) => s.phase === 'stopped', 'waiting stopped', 5000);
    assert.equal(stopped.words, 'You stopped waiting');
    assert.equal(await page.locator('#again').textContent(), 'Join again');
    assert.equal(await shown(page, 'stop'), false);
    await h.keepScreenshot(page, 'again-stopped');

    // The server still holds the closed connection as a player one: the page
    // joins as its player two, finds the game ended before it began, and
    // joins again by itself, to wait as player one.
    await page.locator('#again').click();
    await h.waitForState(page, (s) => s.phase === 'countdown' && s.seat === 2, 'paired with the connection left', 10000);
    const again = await h.waitForState(page, (s) => s.phase === 'waiting' && s.seat === 1, 'waiting again', 15000);
    assert.equal(again.own + again.other, 0);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
});

test('a match to its end screen, then Play again into a second match without a reload', { timeout: 90000 }, async () => {
  await h.startServerAndBridge(BRIDGE_PORT);
  const browser = await h.launchBrowser();
  try {
    const { page, errors } = await h.openPage(browser, URL);
    await page.evaluate(() => {
      globalThis.sameDocument = true;
    });
    await h.waitForState(page, (s) => s.phase === 'waiting' && s.seat === 1, 'the page seated as player one');
    const bot = h.start('virez-bot', process.env.VIREZ_BOT, ['--games', '2', '--points', String(POINTS), '--skill', '0']);

    const first = await h.waitForState(page, (s) => s.phase === 'won', 'the end of the first match', MATCH_TIMEOUT_MS);
    assert.deepEqual([first.own, first.other], [POINTS, 0]);
    assert.match(first.words, /^You won 2–0$/);
    assert.equal(await page.locator('#again').textContent(), 'Play again');
    assert.ok(await shown(page, 'again'));
    await h.keepScreenshot(page, 'again-end');

    // The bot waits for its second partner first, so the page is its player two.
    await h.waitForState(page, () => /match 2: seat P1/.test(bot.output), "the bot's second match", BOT_END_MS);
    await page.keyboard.press('Enter');
    const counting = await h.waitForState(page, (s) => s.phase === 'countdown', 'the second match', 10000);
    assert.deepEqual([counting.seat, counting.own, counting.other], [2, 0, 0]);
    assert.equal(await shown(page, 'again'), false);
    await h.keepScreenshot(page, 'again-second');

    const second = await h.waitForState(page, (s) => s.phase === 'won', 'the end of the second match', MATCH_TIMEOUT_MS);
    assert.deepEqual([second.own, second.other], [POINTS, 0]);
    assert.equal(await page.evaluate(() => globalThis.sameDocument), true, 'no reload');
    const exit = await h.within(bot.done, BOT_END_MS);
    assert.ok(exit, `the bot did not end:\n${bot.output}`);
    assert.equal(exit.code, 0, bot.output);
    assert.deepEqual(bot.output.match(/^match \d: lost 0-2$/gm), ['match 1: lost 0-2', 'match 2: lost 0-2']);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
});
