// Faults at the bridge with a real page in each game: a tab closed and a
// browser killed mid-game (the partner receives DD within a second), the
// bridge stopped (every game it carried ends, a game beside it plays on), the
// server stopped (the page says so, and then that it cannot be reached).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import * as h from './harness.js';
import * as w from './wire.js';
import {
  COUNTDOWN_SECONDS,
  SEAT_PLAYER1,
  TAG_BALL,
  TAG_TALLY,
  TAG_LEAVE,
  BALL_MSG_LEN,
  TALLY_MSG_LEN,
} from '../../web/wire.js';

const BRIDGE_PORT = 8057;
const URL = h.pageUrl(BRIDGE_PORT, '/index.html?auto=1&points=7');
// The partner's ended notice after the page's side has gone: timed from
// when it is gone (the tab closed, the browser or the bridge killed or
// exited), so that how long Chromium or lighttpd take to go on a loaded
// machine is not counted as the server's.
const DD_MS = 1000;
// The countdown, then the launch's flight to the page and its return.
const FIRST_BALL_MS = COUNTDOWN_SECONDS * 1000 + 10000;
const END_MS = 3000;
// The bridge back at a restarted server: its disable-time and some.
const BACK_MS = 5000;

after(h.stopAll);

// What each case measured, kept as faults.json among the artifacts.
const figures = {};
after(() => h.keepText('faults.json', `${JSON.stringify(figures, null, 2)}\n`));

// A game of a TCP partner (player one, straight to the server) and a page
// (player two, through the bridge), running: the page has returned the launch.
async function pageGame(browser) {
  const partner = await w.tcpPlayer(h.SERVER_PORT);
  assert.equal(await w.seat(partner), SEAT_PLAYER1);
  const { page, errors } = await h.openPage(browser, URL);
  await h.waitForState(page, (s) => s.seat === 2, 'the page seated as player two');
  const [tag] = await w.read(partner, 1, FIRST_BALL_MS);
  assert.ok(tag === TAG_BALL || tag === TAG_TALLY, `the page's first message began with ${tag}`);
  await w.read(partner, (tag === TAG_BALL ? BALL_MSG_LEN : TALLY_MSG_LEN) - 1);
  return { partner, page, errors };
}

// The PIDs under `pid`, its children's first, from /proc.
function descendants(pid) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // Ended while read.
    }
  }
  const found = [];
  for (let i = -1; i < found.length; ++i) {
    const parent = i < 0 ? pid : found[i];
    for (const [child, ppid] of parents) if (ppid === parent) found.push(child);
  }
  return found;
}

const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};

test('faults at the bridge', { timeout: 150000 }, async (t) => {
  h.assertPrivateNetwork();
  let server = await h.startServer();
  let bridge = await h.startBridge(BRIDGE_PORT);
  const idle = h.descriptors(server.child.pid);

  await t.test('a tab closed mid-game: the partner receives DD within 1 s', async () => {
    const browser = await h.launchBrowser();
    try {
      const { partner, page, errors } = await pageGame(browser);
      await page.close();
      const t0 = Date.now();
      const at = await w.readUntilEnded(partner, END_MS);
      figures.tabClosedDdMs = at - t0;
      assert.ok(at - t0 <= DD_MS, `DD ${at - t0} ms after the tab closed`);
      assert.ok(await w.ended(partner, END_MS));
      assert.deepEqual(errors, []);
    } finally {
      await browser.close();
    }
    assert.equal(await h.settled(server, idle, END_MS), idle);
  });

  await t.test('the browser killed mid-game: the partner receives DD within 1 s', async () => {
    const before = new Set(descendants(process.pid));
    const browser = await h.launchBrowser();
    const { partner, page } = await pageGame(browser);
    await h.keepScreenshot(page, 'faults-before-kill');
    // Debian's chromium script execs the browser: the new child of this
    // process is the browser itself, its renderers and network service under it.
    const [main] = descendants(process.pid).filter((pid) => !before.has(pid) && /^chrom/.test(comm(pid)));
    assert.ok(main, 'no Chromium process found');
    const tree = descendants(main);
    const t0 = Date.now();
    process.kill(main, 'SIGKILL');
    const at = await w.readUntilEnded(partner, END_MS);
    figures.browserKilledDdMs = at - t0;
    assert.ok(at - t0 <= DD_MS, `DD ${at - t0} ms after the browser was killed`);
    for (const pid of tree)
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // Gone with the browser already.
      }
    await browser.close().catch(() => {});
    assert.equal(await h.settled(server, idle, END_MS), idle);
  });

  await t.test('the bridge stopped: its games end, the game beside it plays on', async () => {
    const browser = await h.launchBrowser();
    try {
      // A page and a TCP partner; two WebSockets of the bridge; two TCP
      // players straight to the server.
      const withPage = await pageGame(browser);
      const viaBridge = [await w.wsPlayer(BRIDGE_PORT), await w.wsPlayer(BRIDGE_PORT)];
      const launchedVia = await w.game(...viaBridge);
      const direct = [await w.tcpPlayer(h.SERVER_PORT), await w.tcpPlayer(h.SERVER_PORT)];
      const launchedDirect = await w.game(...direct);
      await Promise.all([launchedVia(), launchedDirect()]);
      await w.exchange(...viaBridge, 1);
      await w.exchange(...direct, 2);

      const stopped = Date.now();
      bridge.child.kill('SIGTERM');
      await bridge.done;
      const t0 = Date.now();
      figures.bridgeExitMs = t0 - stopped;
      const at = await w.readUntilEnded(withPage.partner, END_MS);
      figures.bridgeStoppedDdMs = at - t0;
      assert.ok(at - t0 <= DD_MS, `the page's partner got DD ${at - t0} ms after the bridge stopped`);
      for (const p of viaBridge) assert.ok(await w.ended(p, DD_MS), 'a WebSocket of the stopped bridge is open');
      const state = await h.waitForState(withPage.page, (s) => s.phase === 'dropped', 'the page told', END_MS);
      assert.match(state.words, /connection to the server was lost/);
      await h.keepScreenshot(withPage.page, 'faults-bridge-stopped');

      // The server holds the direct game's two connections and nothing else.
      assert.equal(await h.settled(server, idle + 2, END_MS), idle + 2, 'the server kept a stopped bridge game');
      await w.exchange(...direct, 3);
      direct[0].send(Buffer.of(TAG_LEAVE));
      await w.readUntilEnded(direct[1], END_MS);
      assert.equal(await h.settled(server, idle, END_MS), idle);
    } finally {
      await browser.close();
      // The next case needs it, whatever became of this one.
      bridge = await h.startBridge(BRIDGE_PORT);
    }
  });

  await t.test('the server stopped: the page says the connection is lost, then that it cannot be reached', async () => {
    const browser = await h.launchBrowser();
    try {
      const { page } = await pageGame(browser);
      server.child.kill('SIGINT');
      assert.equal((await server.done).code, 1);
      const lost = await h.waitForState(page, (s) => s.phase === 'dropped', 'the page told', END_MS);
      assert.match(lost.words, /connection to the server was lost/);
      const again = await h.openPage(browser, URL);
      const state = await h.waitForState(again.page, (s) => s.phase === 'unreachable', 'unreachable', END_MS);
      assert.match(state.words, /cannot be reached/);
      await again.page.waitForFunction(() => /cannot be reached/.test(document.getElementById('status').textContent));
      await h.keepScreenshot(again.page, 'faults-server-stopped');
    } finally {
      await browser.close();
    }
    // The bridge is still there, and serves a server that comes back.
    // After a refused connection lighttpd answers 503 for the
    // configuration's disable-time (1 s), then tries the server again.
    server = await h.startServer();
    const deadline = Date.now() + BACK_MS;
    let p = null;
    while (!p && Date.now() < deadline)
      p = await w.wsPlayer(BRIDGE_PORT).catch(() => h.sleep(100).then(() => null));
    assert.ok(p, `the bridge did not reach the restarted server within ${BACK_MS} ms`);
    figures.serverBackMs = Date.now() - (deadline - BACK_MS);
    assert.equal(await w.seat(p), SEAT_PLAYER1);
    assert.equal(bridge.exited, null);
  });
});
