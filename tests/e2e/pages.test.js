// Two pages play each other through the bridge and the real server: a whole
// short match, the same final score on both screens, and the frame rate.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.js';

const BRIDGE_PORT = 8057;
// Both pages play by themselves: a three-point match, each returning most
// balls, so that rallies happen and the match still ends within a minute.
const URL = `http://127.0.0.1:${BRIDGE_PORT}/index.html?auto=0.6&points=3`;
const MATCH_TIMEOUT_MS = 90000;
const FRAME_SAMPLE_MS = 3000;

after(h.stopAll);

test('two pages play a match to its end and agree on the score', { timeout: 150000 }, async () => {
  await h.startServerAndBridge(BRIDGE_PORT);
  const browser = await h.launchBrowser();
  try {
    const one = await h.openPage(browser, URL);
    await h.waitForState(one.page, (s) => s.phase === 'waiting' && s.seat === 1, 'player one waiting');
    assert.match(await one.page.locator('#status').textContent(), /waiting for a partner/i);

    const two = await h.openPage(browser, URL);
    await h.waitForState(two.page, (s) => s.phase === 'countdown' && s.seat === 2, 'player two counting down');
    assert.match(await two.page.locator('#status').textContent(), /ball comes in [1-5]/);
    await h.keepScreenshot(two.page, 'pages-countdown');

    // The launch reaches player two, and the first return reaches player one.
    await h.waitForState(one.page, (s) => s.phase !== 'waiting', 'player one to get the ball', 30000);
    // Both at once, early in the match, well before it can be over.
    const fps = await Promise.all([one, two].map((p) => h.frameRate(p.page, FRAME_SAMPLE_MS)));
    console.log(`frame rate in play: ${fps.map((f) => f.toFixed(1)).join(' and ')} frames a second`);
    h.keepText('pages-frame-rate.txt', `${fps.join(' ')}\n`);

    const final = (s) => s.phase === 'won' || s.phase === 'lost';
    const [a, b] = await Promise.all(
      [one, two].map((p) => h.waitForState(p.page, final, 'the end of the match', MATCH_TIMEOUT_MS)),
    );
    await h.keepScreenshot(one.page, 'pages-final-one');
    await h.keepScreenshot(two.page, 'pages-final-two');

    assert.notEqual(a.phase, b.phase, 'one wins, the other loses');
    assert.deepEqual([a.own, a.other], [b.other, b.own], 'both screens show the same score');
    assert.equal(Math.max(a.own, a.other), 3);
    const winner = a.phase === 'won' ? a : b;
    assert.match(winner.words, new RegExp(`won ${winner.own}–${winner.other}`));
    for (const p of [one, two]) assert.deepEqual(p.errors, []);
    // A rate well below the screen's shows a page that drops frames; the
    // figure itself is printed above.
    for (const f of fps) assert.ok(f > 20, `frame rate ${f}`);
  } finally {
    await browser.close();
  }
});
