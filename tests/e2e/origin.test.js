// Only the game's own pages may open the bridge's WebSocket: Chromium names
// the page in Origin, and a bridge that does not list it answers 403 before
// it connects to what stands behind it, so the page says the server cannot
// be reached; a bridge that lists it (web-bridge --origin) carries it. (The
// page opens another bridge's WebSocket at all only when its own bridge
// lists that one: tests/e2e/framing.test.js.)
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import * as h from './harness.js';
import { VERSION } from './wire.js';
import { GREETING, VERSION_REJECTION } from '../../web/wire.js';

const PAGE_PORT = 8057; // the bridge that serves the page
const OTHER_PORT = 8058; // another bridge, its own page's origin only
const LISTING_PORT = 8059; // a bridge that lists the page's origin too
const WEB_BRIDGE = path.join(h.WEB_DIR, '..', 'scripts', 'web-bridge');

after(h.stopAll);

// A server's part behind each bridge that counts its connections, greets,
// and rejects the version string: a page that reaches it says so.
function counting() {
  const seen = { connections: 0 };
  seen.answer = (socket) => {
    seen.connections += 1;
    let got = Buffer.alloc(0);
    socket.write(GREETING);
    socket.on('data', (data) => {
      got = Buffer.concat([got, data]);
      if (got.length >= VERSION.length) socket.end(VERSION_REJECTION);
    });
    socket.on('error', () => {});
  };
  return seen;
}

async function reachable(port) {
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    const up = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => resolve(s.destroy() || true));
      s.on('error', () => resolve(false));
    });
    if (up) return;
    await h.sleep(50);
  }
  throw new Error(`no bridge on port ${port}`);
}

const CASES = [
  { name: 'a page of another origin', page: PAGE_PORT, bridge: OTHER_PORT, phase: 'unreachable', words: /cannot be reached/, reached: 0 },
  { name: 'a page of an origin the bridge lists', page: PAGE_PORT, bridge: LISTING_PORT, phase: 'rejected', words: /rejected/, reached: 1 },
  { name: "the bridge's own page", page: OTHER_PORT, bridge: OTHER_PORT, phase: 'rejected', words: /rejected/, reached: 1 },
];

test('WebSockets only from the pages a bridge lists', { timeout: 60000 }, async (t) => {
  h.assertPrivateNetwork();
  const behind = {};
  const listeners = [];
  for (const port of [PAGE_PORT, OTHER_PORT, LISTING_PORT]) {
    behind[port] = counting();
    listeners.push(await h.listen(port + 1000, behind[port].answer));
  }
  // The page's own bridge lists the other two, so that its page's policy
  // (connect-src) lets it open theirs: what answers is their Origin check.
  await h.startBridge(PAGE_PORT, PAGE_PORT + 1000, {
    tls: false,
    origins: [`http://127.0.0.1:${OTHER_PORT}`, `http://127.0.0.1:${LISTING_PORT}`],
  });
  await h.startBridge(OTHER_PORT, OTHER_PORT + 1000, { tls: false });
  h.start('lighttpd', WEB_BRIDGE, [
    '--origin',
    `http://127.0.0.1:${PAGE_PORT}`,
    h.WEB_DIR,
    `127.0.0.1:${LISTING_PORT}`,
    `127.0.0.1:${LISTING_PORT + 1000}`,
  ]);
  await reachable(LISTING_PORT);
  const browser = await h.launchBrowser();
  try {
    for (const c of CASES)
      await t.test(c.name, async () => {
        const before = behind[c.bridge].connections;
        const ws = encodeURIComponent(`ws://127.0.0.1:${c.bridge}/`);
        const { page, errors } = await h.openPage(browser, `http://127.0.0.1:${c.page}/index.html?ws=${ws}`);
        const state = await h.waitForState(page, (s) => s.phase === c.phase, c.phase, 10000);
        assert.match(state.words, c.words);
        assert.equal(behind[c.bridge].connections - before, c.reached, 'connections behind the bridge');
        // The browser reports a refused WebSocket on the console by itself.
        assert.deepEqual(errors.filter((e) => !/WebSocket/.test(e)), []);
        await page.close();
      });
  } finally {
    await browser.close();
    for (const l of listeners) l.close();
  }
});
