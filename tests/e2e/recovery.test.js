// Every match of the page ends (docs/game.md, "Every match ends"): a ball
// message cut short on its way is played as the straight serve, a partner
// that stops sending is left after STALL_TIMEOUT, and a match against
// virez-bot playing to other match points ends on both sides.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.js';
import * as w from './wire.js';
import { CUT_BALL_TIMEOUT_MS, END_NOTICE_TIMEOUT_MS, STALL_TIMEOUT_MS } from '../../web/rules.js';
import { ballMessage } from '../../web/protocol.js';
import {
  COUNTDOWN_SECONDS,
  SEAT_PLAYER1,
  BAD_TAG_REPLY,
  ENDED_NOTICE,
  BALL_MSG_LEN,
} from '../../web/wire.js';

const BRIDGE_PORT = 8057;
// The countdown, then the launch's flight to the page and its return.
const LAUNCH_TIMEOUT_MS = COUNTDOWN_SECONDS * 1000 + 10000;
const MATCH_TIMEOUT_MS = 30000;
// Room beyond a bound for a loaded machine.
const SLACK_MS = 5000;
// The partner's cut-short ball: its first piece, then the bytes that come late.
const FIRST_PIECE = 13;
const LATE_BYTES = BALL_MSG_LEN - FIRST_PIECE;

afterEach(h.stopAll);

test('a cut-short ball is played as the straight serve; a partner gone quiet is left', { timeout: 90000 }, async () => {
  await h.startServerAndBridge(BRIDGE_PORT);
  const partner = await w.tcpPlayer(h.SERVER_PORT);
  assert.equal(await w.seat(partner, 3000), SEAT_PLAYER1);

  const browser = await h.launchBrowser();
  try {
    const { page, errors } = await h.openPage(browser, `http://127.0.0.1:${BRIDGE_PORT}/index.html?auto=1`);
    await h.waitForState(page, (s) => s.seat === 2, 'the page seated as player two');
    const launch = await w.read(partner, BALL_MSG_LEN, LAUNCH_TIMEOUT_MS);
    assert.equal(launch.length, BALL_MSG_LEN, 'the launch, returned by the page');

    // The partner's ball in two writes: the server relays the first piece
    // short and answers each late byte with ED; (0.25, -2, 5) holds no
    // byte B, S or D.
    const whole = Buffer.from(ballMessage({ entry: 0.25, heading: -2, speed: 5 }));
    partner.send(whole.subarray(0, FIRST_PIECE));
    await h.sleep(300);
    partner.send(whole.subarray(FIRST_PIECE));
    const cut = Date.now();
    const replies = BAD_TAG_REPLY.repeat(LATE_BYTES);
    assert.equal((await w.read(partner, replies.length, 3000)).toString('latin1'), replies);

    const back = await w.read(partner, BALL_MSG_LEN, CUT_BALL_TIMEOUT_MS + SLACK_MS + 3000);
    assert.equal(back.length, BALL_MSG_LEN, 'the straight serve, returned');
    const returned = Date.now();
    assert.ok(returned - cut >= CUT_BALL_TIMEOUT_MS + 1250 - 300, `returned ${returned - cut} ms after the cut`);
    assert.ok(Math.abs(back.readDoubleLE(17) - 4 * 1.06) < 1e-12, 'the straight serve speed, once returned');
    const playing = await h.pageState(page);
    assert.equal(playing.phase, 'playing');
    assert.equal(playing.returns, 2);

    // The partner now sends nothing: the page leaves it after the bound,
    // the leave and the server's close both within it, nothing after them.
    const until = Date.now() + STALL_TIMEOUT_MS + SLACK_MS;
    const notices = ENDED_NOTICE.repeat(2);
    const rest = await w.read(partner, notices.length, until - Date.now());
    assert.equal(rest.toString('latin1'), notices, 'the leave, as the ended notice twice');
    assert.ok(await w.ended(partner, until - Date.now()), 'the server closed the game');
    assert.equal(partner.data.toString('latin1'), '', 'nothing after the ended notice');
    assert.ok(Date.now() - returned >= STALL_TIMEOUT_MS - 500, `left after ${Date.now() - returned} ms`);
    const stalled = await h.waitForState(page, (s) => s.phase === 'stalled', 'the page to say so', 5000);
    assert.match(stalled.words, /other player stopped responding/);
    await page.waitForFunction(() => /stopped responding/.test(document.getElementById('status').textContent));
    assert.ok(await page.locator('#again').isVisible(), 'Play again offered');
    await h.keepScreenshot(page, 'recovery-stalled');
    assert.deepEqual(errors, []);
  } finally {
    partner.socket.destroy();
    await browser.close();
  }
});

// The page and the bot play to different points; one of them returns every
// ball and the other none, so that the one that returns wins by its count.
const MISMATCHES = [
  {
    name: 'the page wins at 2 while the bot plays to 3: the page leaves by itself',
    page: 'auto=1&points=2',
    bot: ['--points', '3', '--skill', '0'],
    phase: 'won',
    score: [2, 0],
    botLine: /^match 1: partner left at 0-2$/m,
    botStatus: 1,
  },
  {
    name: 'the bot wins at 2 while the page plays to 3: the bot leaves by itself',
    page: 'auto=0&points=3',
    bot: ['--points', '2', '--skill', '1'],
    phase: 'left',
    score: [0, 2],
    botLine: /^match 1: won 2-0$/m,
    botStatus: 0,
  },
];

for (const c of MISMATCHES)
  test(c.name, { timeout: 60000 }, async () => {
    await h.startServerAndBridge(BRIDGE_PORT);
    const browser = await h.launchBrowser();
    try {
      const { page, errors } = await h.openPage(browser, `http://127.0.0.1:${BRIDGE_PORT}/index.html?${c.page}`);
      await h.waitForState(page, (s) => s.phase === 'waiting' && s.seat === 1, 'the page seated as player one');
      const bot = h.start('virez-bot', process.env.VIREZ_BOT, c.bot);
      // Whoever wins has its last tally; both have ended within the winner's
      // wait for a leave that does not come, and room for a loaded machine.
      const last = await h.waitForState(page, (s) => s.own + s.other === 2, 'the second point', MATCH_TIMEOUT_MS);
      const end = await h.waitForState(page, (s) => s.phase === c.phase, c.phase, END_NOTICE_TIMEOUT_MS + SLACK_MS);
      assert.deepEqual([last.own, last.other], c.score);
      assert.deepEqual([end.own, end.other], c.score);
      const exit = await h.within(bot.done, END_NOTICE_TIMEOUT_MS + SLACK_MS);
      assert.ok(exit, `the bot did not end:\n${bot.output}`);
      assert.equal(exit.code, c.botStatus, bot.output);
      assert.match(bot.output, c.botLine);
      if (c.phase === 'left') {
        assert.match(end.words, /partner left the game at 0–2/);
        await h.keepScreenshot(page, 'recovery-left');
      }
      assert.deepEqual(errors, []);
    } finally {
      await browser.close();
    }
  });
