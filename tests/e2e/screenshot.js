// Writes a screenshot of a game in progress, a page against virez-bot, to the
// file named by its argument (make play-screenshot: docs/play.png). Run under
// tests/system/in-netns with VIREZ and VIREZ_BOT set, as the tests are.
import { copyFileSync } from 'node:fs';
import * as h from './harness.js';

const BRIDGE_PORT = 8057;
// A long rally is the picture wanted: both sides return nearly every ball.
const URL = `http://127.0.0.1:${BRIDGE_PORT}/index.html?auto=0.9&points=7`;
// The moment: a point or two already scored and the ball high in the field,
// on its way to the paddle.
const MIN_POINTS = 2;
const BALL_HEIGHT = [2.2, 3.2];
const WAIT_MS = 120000;

const target = process.argv[2];
if (!target) {
  console.error('usage: screenshot.js FILE.png');
  process.exit(2);
}
h.assertPrivateNetwork();
let browser = null;
try {
  await h.startServer();
  await h.startBridge(BRIDGE_PORT);
  browser = await h.launchBrowser();
  const { page } = await h.openPage(browser, URL);
  await h.waitForState(page, (s) => s.seat === 1, 'the page seated');
  h.start('virez-bot', process.env.VIREZ_BOT, ['--games', '1', '--points', '7', '--skill', '0.85']);
  await h.waitForState(
    page,
    (s) =>
      s.phase === 'playing' &&
      s.own + s.other >= MIN_POINTS &&
      s.ball !== null &&
      s.ball.y > BALL_HEIGHT[0] &&
      s.ball.y < BALL_HEIGHT[1],
    'a rally in progress',
    WAIT_MS,
  );
  copyFileSync(await h.keepScreenshot(page, 'play'), target);
  console.log(`screenshot: ${target}`);
} finally {
  await browser?.close();
  await h.stopAll();
}
