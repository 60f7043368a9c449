// The page says in words what went wrong: a server that rejects its version,
// a bridge with nothing behind it, no bridge at all, a peer that is not virez.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.js';
import { VERSION } from './wire.js';
import { GREETING, VERSION_REJECTION } from '../../web/wire.js';

// Each case has a port of its own for its bridge and for what stands behind.
const REJECTING_PORT = 57006;
const SILENT_PORT = 57007; // nothing ever listens here
const STRANGER_PORT = 57008;
const NO_BRIDGE_PORT = 8060; // nor here

after(h.stopAll);

// A server's part that greets, reads the version string and rejects it.
const versionsSeen = [];
function rejecting(socket) {
  let got = Buffer.alloc(0);
  socket.write(GREETING);
  socket.on('data', (data) => {
    got = Buffer.concat([got, data]);
    if (got.length >= VERSION.length) {
      versionsSeen.push(got);
      socket.end(VERSION_REJECTION);
    }
  });
  socket.on('error', () => {});
}

function stranger(socket) {
  socket.end('HTTP/1.0 400 Bad Request\r\n\r\n');
  socket.on('error', () => {});
}

const CASES = [
  { name: 'version rejected', bridge: 8057, target: REJECTING_PORT, phase: 'rejected', words: /rejected this version/ },
  { name: 'nothing behind the bridge', bridge: 8058, target: SILENT_PORT, phase: 'unreachable', words: /cannot be reached/ },
  { name: 'no bridge', bridge: 8058, ws: `ws://127.0.0.1:${NO_BRIDGE_PORT}/`, phase: 'unreachable', words: /cannot be reached/ },
  { name: 'not a virez server', bridge: 8059, target: STRANGER_PORT, phase: 'notVirez', words: /not a virez server/ },
  // Refused by the page's own Content-Security-Policy: the browser gives no
  // close after the error.
  {
    name: 'a bridge its own does not list',
    bridge: 8059,
    ws: `ws://127.0.0.1:${NO_BRIDGE_PORT}/`,
    unlisted: true,
    phase: 'unreachable',
    words: /cannot be reached/,
  },
];

test('each failure shown in words', { timeout: 60000 }, async (t) => {
  h.assertPrivateNetwork();
  const listeners = [await h.listen(REJECTING_PORT, rejecting), await h.listen(STRANGER_PORT, stranger)];
  // A page opens a WebSocket elsewhere (?ws=) only where its bridge lists
  // that origin (its Content-Security-Policy's connect-src).
  const listed = (port) =>
    CASES.filter((c) => c.bridge === port && c.ws && !c.unlisted).map((c) => new URL(c.ws).origin.replace(/^ws/, 'http'));
  await Promise.all(
    [...new Map(CASES.filter((c) => c.target).map((c) => [c.bridge, c.target]))].map(([port, target]) =>
      h.startBridge(port, target, { origins: listed(port) }),
    ),
  );
  const browser = await h.launchBrowser();
  try {
    for (const c of CASES)
      await t.test(c.name, async () => {
        const query = c.ws ? `?ws=${encodeURIComponent(c.ws)}` : '';
        const { page, errors } = await h.openPage(browser, `http://127.0.0.1:${c.bridge}/index.html${query}`);
        const state = await h.waitForState(page, (s) => s.phase === c.phase, c.phase, 10000);
        assert.match(state.words, c.words);
        await page.waitForFunction(
          (words) => new RegExp(words).test(document.getElementById('status').textContent),
          c.words.source,
        );
        assert.equal(state.seat, null);
        await h.keepScreenshot(page, `errors-${c.name.replaceAll(" ", "-")}`);
        // The page's own failures only: the browser reports a refused
        // WebSocket, and a connection its policy refuses, by itself.
        assert.deepEqual(errors.filter((e) => !/WebSocket|Content Security Policy/.test(e)), []);
        await page.close();
      });
    assert.deepEqual(versionsSeen, [VERSION], 'the page sent the version string, once');
  } finally {
    await browser.close();
    for (const l of listeners) l.close();
  }
});
