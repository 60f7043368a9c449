// A page of another site cannot make its visitors play: it frames the game's
// page, invisibly, and Chromium loads nothing into the frame (the bridge's
// Content-Security-Policy: frame-ancestors 'none', and X-Frame-Options), so
// no WebSocket with the game's own Origin is opened and the server never
// sees a connection; the same page opened directly plays. Every answer of
// the bridge, over http and https, a 404 and a refused upgrade too, carries
// the page's security headers; the page opens no bridge its own does not
// list; and a port of plain http beside https sends browsers on to it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import * as h from './harness.js';

const PAGE_PORT = 8057; // the game's page and its bridge, over http
const TLS_PORT = 8443; // the same over https, with the run's certificate
const REDIRECT_PORT = 8080; // plain http beside it, sent on to https
const UNLISTED_PORT = 8058; // another bridge, which the page's does not list
const HEADERS_PORT = 8059; // a bridge over http that lists two more origins
// The other site: another address, so another origin.
const FOREIGN_HOST = '127.0.0.2';
const FOREIGN_PORT = 8000;
const GAME = `http://127.0.0.1:${PAGE_PORT}/?auto=1`;
// How long a framed page is watched for a connection, once it has loaded:
// a page that runs opens its WebSocket at once.
const WATCH_MS = 3000;
const POLL_MS = 50;

after(h.stopAll);

// The other site's page: the game, framed in one invisible pixel.
function foreignSite() {
  const page = `<!doctype html><title>elsewhere</title><p>Nothing to see.</p>
<iframe src="${GAME}" width="1" height="1" style="border:0;opacity:0"></iframe>`;
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(page);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(FOREIGN_PORT, FOREIGN_HOST, () => resolve(server));
  });
}

// The most connections the server held at once over `ms`.
async function mostConnections(ms) {
  let most = 0;
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    most = Math.max(most, h.connections(h.SERVER_PORT));
    await h.sleep(POLL_MS);
  }
  return most;
}

// Waits until the server holds no connection (a closed page's is gone).
async function serverIdle() {
  const deadline = Date.now() + 10000;
  while (h.connections(h.SERVER_PORT) !== 0) {
    if (Date.now() > deadline) throw new Error('the server still holds a connection');
    await h.sleep(POLL_MS);
  }
}

// A server's part behind a bridge, counting its connections.
function counting() {
  const seen = { connections: 0 };
  seen.answer = (socket) => {
    seen.connections += 1;
    socket.on('error', () => {});
  };
  return seen;
}

// The headers every answer carries: `listed` the connect-src sources beyond
// 'self', `tls` whether Strict-Transport-Security is there.
function assertHeaders(res, what, { listed = [], tls = false } = {}) {
  const csp = res.headers['content-security-policy'];
  assert.ok(csp, `${what}: no Content-Security-Policy`);
  const directives = new Map(
    csp.split(';').map((d) => {
      const [name, ...sources] = d.trim().split(/\s+/);
      return [name, sources];
    }),
  );
  assert.deepEqual(directives.get('default-src'), ["'self'"], `${what}: ${csp}`);
  assert.deepEqual(directives.get('frame-ancestors'), ["'none'"], `${what}: ${csp}`);
  assert.deepEqual(directives.get('connect-src'), ["'self'", ...listed], `${what}: ${csp}`);
  assert.deepEqual(directives.get('object-src'), ["'none'"], `${what}: ${csp}`);
  assert.deepEqual(directives.get('base-uri'), ["'none'"], `${what}: ${csp}`);
  // Neither inline script nor inline style is allowed anywhere.
  assert.equal(directives.get('script-src'), undefined, `${what}: ${csp}`);
  assert.equal(directives.get('style-src'), undefined, `${what}: ${csp}`);
  assert.equal(res.headers['x-frame-options'], 'DENY', what);
  assert.equal(res.headers['x-content-type-options'], 'nosniff', what);
  assert.equal(res.headers['referrer-policy'], 'no-referrer', what);
  assert.equal(res.headers['cache-control'], 'no-cache', what);
  assert.equal(res.headers.server, undefined, `${what}: Server: ${res.headers.server}`);
  assert.equal(res.headers['strict-transport-security'], tls ? 'max-age=31536000' : undefined, what);
}

// An upgrade as a browser sends it, from `origin`, over a raw socket: the
// bridge's whole answer, up to its blank line.
function upgrade(port, origin, host = `127.0.0.1:${port}`) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () =>
      socket.write(
        `GET / HTTP/1.1\r\nHost: ${host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
          `Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: ${origin}\r\n\r\n`,
      ),
    );
    let got = '';
    socket.setEncoding('latin1');
    socket.setTimeout(5000, () => socket.destroy(new Error(`no answer on port ${port}`)));
    socket.on('data', (data) => {
      got += data;
      if (got.includes('\r\n\r\n')) {
        socket.destroy();
        resolve(got);
      }
    });
    socket.on('error', reject);
    socket.on('close', () => resolve(got));
  });
}

// A request of HTTP/1.0 without Host, over a raw socket: the whole answer.
function hostless(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.write('GET / HTTP/1.0\r\n\r\n'));
    let got = '';
    socket.setEncoding('latin1');
    socket.setTimeout(5000, () => socket.destroy(new Error(`no answer on port ${port}`)));
    socket.on('data', (data) => {
      got += data;
    });
    socket.on('error', reject);
    socket.on('close', () => resolve(got));
  });
}

test('a page of another site frames the game and gets no game', { timeout: 120000 }, async (t) => {
  h.assertPrivateNetwork();
  const server = await h.startServer();
  await h.startBridge(PAGE_PORT, h.SERVER_PORT, { tls: false });
  const foreign = await foreignSite();
  const browser = await h.launchBrowser();
  try {
    await t.test('the frame stays empty and the server sees no one', async () => {
      const page = await browser.context.newPage();
      const messages = [];
      page.on('console', (message) => messages.push(message.text()));
      const errors = [];
      page.on('pageerror', (error) => errors.push(error.message));
      // The load event waits for the frame, loaded or refused.
      await page.goto(`http://${FOREIGN_HOST}:${FOREIGN_PORT}/`);
      const most = await mostConnections(WATCH_MS);
      assert.equal(most, 0, 'connections the server held while the framed page was open');
      assert.doesNotMatch(server.output, /Got a player one/);
      // Chromium says why, and the frame holds no page of the game.
      assert.ok(
        messages.some((m) => /frame-ancestors 'none'/.test(m) || /X-Frame-Options.*deny/i.test(m)),
        `no refusal on the console: ${JSON.stringify(messages)}`,
      );
      const frames = page.frames().filter((f) => f !== page.mainFrame());
      assert.equal(frames.length, 1);
      const ran = await frames[0].evaluate(() => typeof globalThis.virezState).catch(() => 'undefined');
      assert.equal(ran, 'undefined', 'the game ran in the frame');
      assert.deepEqual(errors, []);
      await h.keepScreenshot(page, 'framing-foreign');
      await page.close();
    });

    await t.test('the same page opened directly plays', async () => {
      const one = await h.openPage(browser, GAME);
      await h.waitForState(one.page, (s) => s.phase === 'waiting' && s.seat === 1, 'player one waiting');
      assert.equal(h.connections(h.SERVER_PORT), 1);
      const two = await h.openPage(browser, GAME);
      await h.waitForState(two.page, (s) => s.phase === 'countdown' && s.seat === 2, 'player two counting down');
      // The launch reaches player two, and its return player one.
      await h.waitForState(one.page, (s) => s.phase !== 'waiting', 'player one to get the ball', 30000);
      await h.keepScreenshot(one.page, 'framing-direct');
      assert.match(server.output, /Got a player one/);
      for (const p of [one, two]) {
        assert.deepEqual(p.errors, []);
        await p.page.close();
      }
      await serverIdle();
    });

    await t.test("the page opens no bridge its own does not list", async () => {
      // A bridge that would take the page's WebSocket (it lists the page's
      // origin), with a listener behind it: the page's own policy stops it.
      const behind = counting();
      const listener = await h.listen(UNLISTED_PORT + 1000, behind.answer);
      try {
        await h.startBridge(UNLISTED_PORT, UNLISTED_PORT + 1000, { tls: false, origins: [`http://127.0.0.1:${PAGE_PORT}`] });
        const ws = encodeURIComponent(`ws://127.0.0.1:${UNLISTED_PORT}/`);
        const { page, errors } = await h.openPage(browser, `http://127.0.0.1:${PAGE_PORT}/index.html?ws=${ws}`);
        // Chromium reports the refusal as the WebSocket's error, with no
        // close after it, so the page is left connecting: watched as long
        // as a framed page is.
        await h.sleep(WATCH_MS);
        assert.equal(behind.connections, 0, 'connections behind the unlisted bridge');
        assert.ok(
          errors.some((e) => /Content Security Policy/.test(e) && /connect-src 'self'/.test(e)),
          `no refusal by the page's policy: ${JSON.stringify(errors)}`,
        );
        const state = await h.pageState(page);
        assert.equal(state.seat, null);
        assert.notEqual(state.phase, 'waiting');
        await page.close();
      } finally {
        listener.close();
      }
    });
  } finally {
    await browser.close();
    foreign.close();
  }
});

test('every answer carries the headers, over http and https', { timeout: 60000 }, async (t) => {
  h.assertPrivateNetwork();
  const listed = ['http://game.example.org:8057', 'https://example.org'];
  const sources = ['ws://game.example.org:8057', 'wss://example.org'];
  await h.startBridge(HEADERS_PORT, h.SERVER_PORT, { tls: false, origins: listed });
  await h.startBridge(TLS_PORT, h.SERVER_PORT, { tls: true, redirect: REDIRECT_PORT, origins: listed });
  const cases = [
    ['/', 200, 'text/html; charset=utf-8'],
    ['/index.html', 200, 'text/html; charset=utf-8'],
    ['/main.js', 200, 'text/javascript; charset=utf-8'],
    ['/style.css', 200, 'text/css; charset=utf-8'],
    ['/no-such-file', 404, null],
    ['/no-such-module.js', 404, null],
  ];
  for (const [scheme, port] of [
    ['http', HEADERS_PORT],
    ['https', TLS_PORT],
  ])
    await t.test(scheme, async () => {
      const tls = scheme === 'https';
      for (const [path, status, type] of cases) {
        const res = await h.request(`${scheme}://127.0.0.1:${port}${path}`);
        assert.equal(res.status, status, `${scheme} ${path}`);
        if (type) assert.equal(res.headers['content-type'], type, `${scheme} ${path}`);
        assertHeaders(res, `${scheme} ${path}`, { listed: sources, tls });
      }
      // A HEAD, and an upgrade from another site's page, refused: the same.
      assertHeaders(await h.request(`${scheme}://127.0.0.1:${port}/`, { method: 'HEAD' }), `${scheme} HEAD`, { listed: sources, tls });
      if (!tls) {
        const refused = await upgrade(port, 'https://evil.example');
        assert.match(refused, /^HTTP\/1\.1 403 /);
        assert.match(refused, /\r\nContent-Security-Policy: default-src 'self';/);
        assert.match(refused, /\r\nX-Frame-Options: DENY\r\n/);
        assert.doesNotMatch(refused, /\r\nServer:/i);
      }
    });
});

test('plain http beside https sends every request on to it', { timeout: 60000 }, async (t) => {
  h.assertPrivateNetwork();
  // The bridges of the test before, still running: https on TLS_PORT with
  // its port of plain http, in front of the real server.
  await t.test('a request to the same path and query on https', async () => {
    for (const [host, to] of [
      [`127.0.0.1:${REDIRECT_PORT}`, `https://127.0.0.1:${TLS_PORT}`],
      [`[::1]:${REDIRECT_PORT}`, `https://[::1]:${TLS_PORT}`],
      ['game.example.org', `https://game.example.org:${TLS_PORT}`],
    ]) {
      const res = await h.request(`http://127.0.0.1:${REDIRECT_PORT}/index.html?auto=1&points=3`, { headers: { Host: host } });
      assert.equal(res.status, 301, host);
      assert.equal(res.headers.location, `${to}/index.html?auto=1&points=3`, host);
      assert.equal(res.body.length, 0);
      // Over plain http a browser ignores Strict-Transport-Security: none.
      assertHeaders(res, `redirect for ${host}`, { listed: ['ws://game.example.org:8057', 'wss://example.org'] });
    }
  });
  await t.test('never the page over plain http, nor a WebSocket', async () => {
    const bare = await hostless(REDIRECT_PORT);
    assert.match(bare, /^HTTP\/1\.0 403 /, 'a request without Host');
    const before = h.connections(h.SERVER_PORT);
    const up = await upgrade(REDIRECT_PORT, `http://127.0.0.1:${REDIRECT_PORT}`);
    assert.match(up, /^HTTP\/1\.1 301 /);
    assert.match(up, new RegExp(`\\r\\nLocation: https://127\\.0\\.0\\.1:${TLS_PORT}/\\r\\n`));
    assert.equal(await mostConnections(500), before, 'connections the server holds');
  });
  await t.test('a browser sent there plays over https', async () => {
    const browser = await h.launchBrowser();
    try {
      const { page, errors } = await h.openPage(browser, `http://127.0.0.1:${REDIRECT_PORT}/index.html?auto=1`);
      assert.equal(page.url(), `https://127.0.0.1:${TLS_PORT}/index.html?auto=1`);
      await h.waitForState(page, (s) => s.phase === 'waiting' && s.seat === 1, 'the page seated as player one over wss');
      assert.deepEqual(errors, []);
      await page.close();
    } finally {
      await browser.close();
    }
    await serverIdle();
  });
});
