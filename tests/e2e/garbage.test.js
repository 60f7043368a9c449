// Garbage on the bridge's port, each kind on a connection of its own beside
// two running games (one through the bridge, one straight to the server):
// that connection alone ends, both games play on, and neither lighttpd nor
// the server keeps anything of it. Then upgrades from other sites' pages,
// refused before the server sees a connection, beside the page's own.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import * as h from './harness.js';
import * as w from './wire.js';
import { GREETING, VERSION_REJECTION, SEAT_PLAYER1, SEAT_PLAYER2, TAG_LEAVE } from '../../web/wire.js';

const BRIDGE_PORT = 8057;
// A connection that never finishes its request is dropped after the
// configuration's server.max-read-idle (10 s); the bound leaves room.
const SILENT_END_MS = 15000;
// Every other kind ends at once, or after the server's 5 s handshake limit.
const END_MS = 8000;
const INDEX = readFileSync(path.join(h.WEB_DIR, 'index.html'));

after(h.stopAll);

// Each case: what it sends once connected, and what must come back before the
// connection ends. Measured with lighttpd 1.4.69: mod_wstunnel passes a text
// frame's payload on like a binary frame's, and streams a frame of any
// declared length (even 2^63 and more) to the server as it comes, so the
// server judges those bytes as it would over TCP: in place of the version
// string they get its rejection EP, at once or after its 5 s handshake limit,
// and its close ends the WebSocket. A frame without the client's mask makes
// lighttpd close at once, before the server has a byte. Its close frames
// carry their status code as four ASCII digits ("1000", "1001"), not as the
// two bytes of RFC 6455: a browser reads them as an abnormal close, which the
// page treats like any other.
const CASES = [
  {
    name: 'a text frame in place of the version string',
    send: async (p) => {
      await w.read(p, GREETING.length);
      p.send(Buffer.from('hello, server'), 0x1);
    },
    expect: { stream: VERSION_REJECTION },
  },
  {
    name: 'a frame declaring 2^40 bytes, then 64 KiB of them',
    send: async (p) => {
      await w.read(p, GREETING.length);
      p.write(w.frame(0x2, Buffer.alloc(65536, 0x78), { length: 2 ** 40 }));
    },
    expect: { stream: VERSION_REJECTION },
  },
  {
    name: 'a frame declaring 2^63 bytes',
    send: async (p) => {
      await w.read(p, GREETING.length);
      // Its head alone: the 64-bit length with its top bit set, the mask.
      p.write(w.frame(0x2, Buffer.alloc(0), { length: 2 ** 63 }));
    },
    expect: { stream: VERSION_REJECTION },
  },
  {
    name: 'the version string in a frame without the client mask',
    send: async (p) => {
      await w.read(p, GREETING.length);
      p.write(w.frame(0x2, w.VERSION, { mask: false }));
    },
    expect: { stream: '', closeFrame: true },
  },
  {
    name: 'a plain HTTP request for the WebSocket path',
    upgrade: false,
    send: async (p) => p.write('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n'),
    expect: { status: 'HTTP/1.1 200 OK', body: INDEX },
  },
  {
    name: 'half an upgrade, then silence',
    upgrade: false,
    send: async (p) => p.write('GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'),
    expect: { nothing: true },
    endMs: SILENT_END_MS,
  },
  {
    name: 'bytes that are not HTTP',
    upgrade: false,
    send: async (p) => p.write(Buffer.from([0x16, 0x03, 0x01, 0x00, 0xff, 0x00, 0x0d, 0x0a, 0x0d, 0x0a])),
    expect: { status: 'HTTP/1.0 400 Bad Request' },
  },
];

// Whose pages may open a WebSocket: the page's own origin, by any of the
// loopback names it is served under, and a program that sends no Origin;
// any other origin, however near, gets 403 and the server no connection.
const OWN = `http://127.0.0.1:${BRIDGE_PORT}`;
const ORIGINS = [
  { origin: OWN, status: 101, seat: SEAT_PLAYER1 },
  { origin: `http://localhost:${BRIDGE_PORT}`, status: 101 },
  { origin: `http://[::1]:${BRIDGE_PORT}`, status: 101 },
  { origin: null, status: 101 },
  { origin: 'https://evil.example', status: 403 },
  { origin: `http://127.0.0.1:${BRIDGE_PORT + 1}`, status: 403 },
  { origin: `https://127.0.0.1:${BRIDGE_PORT}`, status: 403 },
  { origin: `http://127.0.0.1.evil.example:${BRIDGE_PORT}`, status: 403 },
  { origin: 'null', status: 403 },
];

// TCP connections accepted in this network namespace so far: a refused
// upgrade adds one (its own, to the bridge), one carried to the server two.
function accepted() {
  const [names, values] = readFileSync('/proc/net/snmp', 'latin1')
    .split('\n')
    .filter((line) => line.startsWith('Tcp:'))
    .map((line) => line.split(/\s+/));
  return Number(values[names.indexOf('PassiveOpens')]);
}

// A WebSocket upgrade with `origin` in its Origin header (none when null);
// returns the peer once the bridge has answered, whatever it answered.
async function upgrade(origin) {
  const p = await w.wsPlayer(BRIDGE_PORT, { upgrade: false });
  await w.askUpgrade(p, BRIDGE_PORT, { origin, ms: END_MS });
  return p;
}

test('garbage on the WebSocket port ends that connection alone', { timeout: 120000 }, async (t) => {
  h.assertPrivateNetwork();
  const server = await h.startServer();
  const bridge = await h.startBridge(BRIDGE_PORT);
  const idle = { server: h.descriptors(server.child.pid), bridge: h.descriptors(bridge.child.pid) };

  // A game through the bridge and one straight to the server, both running.
  const viaBridge = [await w.wsPlayer(BRIDGE_PORT), await w.wsPlayer(BRIDGE_PORT)];
  const launchedVia = await w.game(...viaBridge);
  const direct = [await w.tcpPlayer(h.SERVER_PORT), await w.tcpPlayer(h.SERVER_PORT)];
  const launchedDirect = await w.game(...direct);
  await Promise.all([launchedVia(), launchedDirect()]);
  const playing = { server: h.descriptors(server.child.pid), bridge: h.descriptors(bridge.child.pid) };
  let n = 0;
  await w.exchange(...viaBridge, ++n);
  await w.exchange(...direct, ++n);

  const seen = [];
  for (const c of CASES)
    await t.test(c.name, async () => {
      const p = await w.wsPlayer(BRIDGE_PORT, { upgrade: c.upgrade ?? true });
      const t0 = Date.now();
      await c.send(p);
      const end = await w.ended(p, c.endMs ?? END_MS);
      const what = {
        case: c.name,
        ended: end ? `${p.endedAt - t0} ms` : 'no',
        response: p.response?.split('\r\n')[0] ?? null,
        close: p.close?.toString('hex') ?? null,
        stream: p.data.subarray(0, 16).toString('latin1'),
      };
      seen.push(what);
      assert.ok(end, `the connection was not closed: ${JSON.stringify(what)}`);
      if (c.expect.stream !== undefined) assert.equal(what.stream, c.expect.stream, JSON.stringify(what));
      if (c.expect.closeFrame) assert.notEqual(what.close, null, JSON.stringify(what));
      if (c.expect.status) assert.equal(what.response, c.expect.status, JSON.stringify(what));
      if (c.expect.body) assert.ok(p.data.equals(c.expect.body), 'the page came back changed');
      if (c.expect.nothing) assert.deepEqual([p.response, p.data.length], [null, 0], JSON.stringify(what));
      // Both games play on.
      await w.exchange(...viaBridge, ++n);
      await w.exchange(...direct, ++n);
      // Nothing of the connection is left at either end.
      assert.equal(await h.settled(server, playing.server, END_MS), playing.server, 'the server kept a descriptor');
      assert.equal(await h.settled(bridge, playing.bridge, END_MS), playing.bridge, 'lighttpd kept a descriptor');
    });
  h.keepText('garbage.json', `${JSON.stringify(seen, null, 2)}\n`);

  for (const c of ORIGINS)
    await t.test(`Origin ${c.origin ?? '(none)'}: ${c.status}`, async () => {
      const before = accepted();
      const p = await upgrade(c.origin);
      assert.equal(p.response?.split('\r\n')[0].split(' ')[1], String(c.status), p.response ?? 'no answer');
      if (c.status === 101) {
        // The server greets it, and seats it if it answers.
        if (c.seat) assert.equal(await w.seat(p), c.seat);
        else assert.equal((await w.read(p, GREETING.length)).toString('latin1'), GREETING);
      } else await h.sleep(200); // time for a connection to the server, had there been one
      assert.equal(accepted() - before, c.status === 101 ? 2 : 1, 'connections accepted: the bridge\'s and the server\'s');
      // A player one left waiting would hold its seat until a partner came:
      // it gets one, and the server ends their game once it finds it gone.
      const partner = c.seat ? await w.tcpPlayer(h.SERVER_PORT) : null;
      if (partner) assert.equal(await w.seat(partner), SEAT_PLAYER2);
      p.socket.destroy();
      partner?.socket.destroy();
      await w.exchange(...viaBridge, ++n);
      await w.exchange(...direct, ++n);
      assert.equal(await h.settled(server, playing.server, END_MS), playing.server, 'the server kept a descriptor');
      assert.equal(await h.settled(bridge, playing.bridge, END_MS), playing.bridge, 'lighttpd kept a descriptor');
    });

  // The games end as games do, and everything they held is given back.
  viaBridge[0].send(Buffer.of(TAG_LEAVE));
  direct[0].send(Buffer.of(TAG_LEAVE));
  await w.readUntilEnded(viaBridge[1], END_MS);
  await w.readUntilEnded(direct[1], END_MS);
  for (const p of [...viaBridge, ...direct]) assert.ok(await w.ended(p, END_MS));
  assert.equal(await h.settled(server, idle.server, END_MS), idle.server, 'the server kept descriptors');
  assert.equal(await h.settled(bridge, idle.bridge, END_MS), idle.bridge, 'lighttpd kept descriptors');
});
