// Every way to move the paddle plays a point: the keys (arrows and A D), the
// mouse, and a finger on a phone-sized page with touch. Each page plays
// virez-bot, which misses every ball: the bot misses the launch, serves, and
// the page, steered by the input where the serve lands, returns it for its
// second point and the match.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.js';
import { REACH, PADDLE_MIN_X, PADDLE_MAX_X } from '../../web/physics.js';
import { MARGIN_SIDE, TOTAL_WIDTH } from '../../web/ui.js';

const BRIDGE_PORT = 8057;
const POINTS = 2;
const URL = `http://127.0.0.1:${BRIDGE_PORT}/index.html?points=${POINTS}`;
const POINT_TIMEOUT_MS = 20000;
const BOT_END_MS = 10000;
// A paddle this near its target has followed the input: the mouse and a
// finger put it there at once, keys stop it within a step or two.
const NEAR = 0.2;
// A phone held upright, with touch and a mobile browser's viewport rules.
const PHONE = { viewport: { width: 390, height: 760 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };

before(async () => {
  h.assertPrivateNetwork();
  assert.ok(process.env.VIREZ_BOT, 'VIREZ_BOT is not set (the path of virez-bot)');
  await h.startServer();
  await h.startBridge(BRIDGE_PORT);
});
after(h.stopAll);

const paddle = async (page) => (await h.pageState(page)).paddle;
// Input reaches the paddle in the page's next frame: a wait rather than a
// sleep, so that a loaded machine's slow frames only take longer.
const FOLLOW_MS = 3000;
const paddleNear = (page, x, what) =>
  h.waitForState(page, (s) => Math.abs(s.paddle - x) < NEAR, what, FOLLOW_MS);

// The page's CSS-pixel point over field position x, low in the field.
async function pointAt(page, x) {
  const box = await page.locator('#field').boundingBox();
  return { x: box.x + ((MARGIN_SIDE + x) * box.width) / TOTAL_WIDTH, y: box.y + box.height * 0.8 };
}

// Holds `key` until the paddle has come within NEAR/2 of target on its way.
async function holdToward(page, key, target) {
  const left = target < (await paddle(page));
  await page.keyboard.down(key);
  try {
    await page.waitForFunction(
      ([t, l, near]) => {
        const p = globalThis.virezState().paddle;
        return l ? p <= t + near : p >= t - near;
      },
      [target, left, NEAR / 2],
      { timeout: 3000, polling: 'raf' },
    );
  } finally {
    await page.keyboard.up(key);
  }
}

const INPUTS = [
  {
    name: 'keys',
    options: {},
    // Each key moves the paddle its way; the arrows steer to the ball.
    async check(page) {
      for (const [key, sign] of [['ArrowLeft', -1], ['ArrowRight', 1], ['a', -1], ['d', 1], ['A', -1], ['D', 1]]) {
        const from = await paddle(page);
        await page.keyboard.down(key);
        try {
          await h.waitForState(page, (s) => (s.paddle - from) * sign > 0.3, `${key} to move the paddle`, FOLLOW_MS);
        } finally {
          await page.keyboard.up(key);
        }
      }
    },
    async steer(page, target) {
      for (let i = 0; i < 3 && Math.abs((await paddle(page)) - target) > NEAR; i++) {
        await holdToward(page, target < (await paddle(page)) ? 'ArrowLeft' : 'ArrowRight', target);
      }
    },
  },
  {
    name: 'mouse',
    options: {},
    async check(page) {
      for (const x of [1, 3]) {
        const at = await pointAt(page, x);
        await page.mouse.move(at.x, at.y, { steps: 4 });
        await paddleNear(page, x, `the paddle under the mouse at ${x}`);
      }
    },
    async steer(page, target) {
      const at = await pointAt(page, target);
      await page.mouse.move(at.x, at.y, { steps: 3 });
    },
  },
  {
    name: 'touch',
    options: PHONE,
    // A tap puts the paddle under the finger; a finger drawn across the
    // field takes the paddle with it.
    async check(page) {
      const one = await pointAt(page, 1);
      await page.touchscreen.tap(one.x, one.y);
      await paddleNear(page, 1, 'the paddle under a tap at 1');
      const three = await pointAt(page, 3);
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [one] });
      for (let i = 1; i <= 8; i++) {
        const x = one.x + ((three.x - one.x) * i) / 8;
        await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x, y: one.y }] });
      }
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
      await paddleNear(page, 3, 'the paddle under a finger drawn to 3');
    },
    async steer(page, target) {
      const at = await pointAt(page, target);
      await page.touchscreen.tap(at.x, at.y);
    },
  },
];

for (const input of INPUTS)
  test(`a point played by ${input.name}`, { timeout: 60000 }, async () => {
    const browser = await h.launchBrowser(input.options);
    try {
      const { page, errors } = await h.openPage(browser, URL);
      await h.waitForState(page, (s) => s.phase === 'waiting' && s.seat === 1, 'the page seated as player one');
      if (input.options.isMobile) await h.keepScreenshot(page, 'inputs-phone-waiting');
      await input.check(page);

      const bot = h.start('virez-bot', process.env.VIREZ_BOT, ['--points', String(POINTS), '--skill', '0']);
      await h.waitForState(page, (s) => s.own === 1, 'the bot to miss the launch', POINT_TIMEOUT_MS);
      const serve = await h.waitForState(page, (s) => s.landing !== null, 'the serve in the field', POINT_TIMEOUT_MS);
      const target = Math.min(PADDLE_MAX_X, Math.max(PADDLE_MIN_X, serve.landing));
      await input.steer(page, target);
      // The paddle moves in the page's next frame.
      const steered = await h.waitForState(
        page,
        (s) => Math.abs(s.paddle - target) < NEAR || s.landing === null,
        'the paddle steered',
        FOLLOW_MS,
      );
      assert.ok(Math.abs(steered.paddle - serve.landing) < REACH, `paddle ${steered.paddle}, ball lands at ${serve.landing}`);
      if (input.options.isMobile) await h.keepScreenshot(page, 'inputs-phone-play');

      const end = await h.waitForState(page, (s) => s.phase === 'won', 'the return and the bot missing it', POINT_TIMEOUT_MS);
      assert.equal(end.returns, 1, 'the serve returned');
      assert.deepEqual([end.own, end.other], [POINTS, 0]);
      await h.keepScreenshot(page, `inputs-${input.name}-won`);
      const exit = await h.within(bot.done, BOT_END_MS);
      assert.ok(exit, `the bot did not end:\n${bot.output}`);
      assert.match(bot.output, /^match 1: lost 0-2$/m);
      assert.deepEqual(errors, []);
    } finally {
      await browser.close();
    }
  });
