// Raw players for the bridge's fault tests: a TCP client of the server, and a
// WebSocket client of the bridge framed here byte by byte, so that a test can
// send what no browser would and see exactly what comes back.
import crypto from 'node:crypto';
import net from 'node:net';
import {
  VERSION_TEXT,
  GREETING,
  VERSION_REJECTION,
  SEAT_PLAYER1,
  SEAT_PLAYER2,
  ENDED_NOTICE,
  TAG_BALL,
  TAG_TALLY,
  BALL_MSG_LEN,
  TALLY_MSG_LEN,
  COUNTDOWN_SECONDS,
} from '../../web/wire.js';

// The version string as it goes on the wire, its NUL included.
export const VERSION = Buffer.from(`${VERSION_TEXT}\0`, 'latin1');
// Length of each server message, by its first byte.
const LENGTHS = {
  [GREETING[0]]: GREETING.length,
  [VERSION_REJECTION[0]]: VERSION_REJECTION.length,
  [SEAT_PLAYER1[0]]: SEAT_PLAYER1.length,
  [String.fromCharCode(TAG_BALL)]: BALL_MSG_LEN,
  [String.fromCharCode(TAG_TALLY)]: TALLY_MSG_LEN,
  [ENDED_NOTICE[0]]: ENDED_NOTICE.length,
};
// How long a read waits unless told otherwise: twice the countdown.
const READ_MS = 2 * COUNTDOWN_SECONDS * 1000;

// What came from the peer, in order, and how the connection ended: a plain
// record that the reads below consume.
function newPeer(socket) {
  const peer = { socket, data: Buffer.alloc(0), ended: false, endedAt: 0, close: null, wake: () => {} };
  socket.on('end', () => finish(peer));
  socket.on('close', () => finish(peer));
  socket.on('error', () => finish(peer));
  return peer;
}

function finish(peer) {
  if (peer.ended) return;
  peer.ended = true;
  peer.endedAt = Date.now();
  peer.wake();
}

function append(peer, bytes) {
  peer.data = Buffer.concat([peer.data, bytes]);
  peer.wake();
}

// Waits for more bytes, the end, or `until` (a Date.now() value).
function more(peer, until) {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, Math.max(0, until - Date.now()));
    peer.wake = () => {
      clearTimeout(timer);
      resolve();
    };
  });
}

// The next `n` bytes of the stream; fails on the end or after `ms`.
export async function read(peer, n, ms = READ_MS) {
  const until = Date.now() + ms;
  while (peer.data.length < n) {
    if (peer.ended) throw new Error(`the connection ended after ${JSON.stringify(peer.data.toString('latin1'))}`);
    if (Date.now() >= until) throw new Error(`no ${n} bytes within ${ms} ms, only ${peer.data.length}`);
    await more(peer, until);
  }
  const bytes = peer.data.subarray(0, n);
  peer.data = peer.data.subarray(n);
  return Buffer.from(bytes);
}

// Waits for the end of the connection, at most `ms`; returns whether it
// came, the bytes still unread then remaining in peer.data.
export async function ended(peer, ms) {
  const until = Date.now() + ms;
  while (!peer.ended && Date.now() < until) await more(peer, until);
  return peer.ended;
}

// Reads whole server messages until the ended notice DD; returns the time
// it arrived. Balls and tallies before it are skipped.
export async function readUntilEnded(peer, ms) {
  const until = Date.now() + ms;
  for (;;) {
    const tag = await read(peer, 1, until - Date.now());
    const rest = await read(peer, (LENGTHS[tag.toString('latin1')] ?? 1) - 1, until - Date.now());
    if (Buffer.concat([tag, rest]).toString('latin1') === ENDED_NOTICE) return Date.now();
  }
}

// A TCP client of the server, connected.
export async function tcpPlayer(port, host = '127.0.0.1') {
  const socket = net.connect(port, host);
  socket.setNoDelay(true);
  const peer = newPeer(socket);
  socket.on('data', (bytes) => append(peer, bytes));
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  peer.send = (bytes) => socket.write(bytes);
  return peer;
}

// One WebSocket frame from the client: masked unless told otherwise, the
// length in its shortest form unless `length` says what to declare.
export function frame(opcode, payload, { mask = true, fin = true, length = payload.length } = {}) {
  let head;
  if (length < 126) head = Buffer.from([0, length]);
  else if (length < 0x10000) {
    head = Buffer.alloc(4);
    head.writeUInt16BE(length, 2);
    head[1] = 126;
  } else {
    head = Buffer.alloc(10);
    head.writeBigUInt64BE(BigInt(length), 2);
    head[1] = 127;
  }
  head[0] = (fin ? 0x80 : 0) | opcode;
  if (!mask) return Buffer.concat([head, payload]);
  head[1] |= 0x80;
  const key = crypto.randomBytes(4);
  const body = Buffer.from(payload);
  for (let i = 0; i < body.length; ++i) body[i] ^= key[i % 4];
  return Buffer.concat([head, key, body]);
}

// Decodes the bridge's frames as they come: binary and text payloads join the
// stream, a ping is answered, a close frame's payload is kept.
function takeFrames(peer, raw) {
  let at = 0;
  for (;;) {
    if (raw.length - at < 2) break;
    let length = raw[at + 1] & 0x7f;
    let start = at + 2;
    if (length === 126) {
      if (raw.length - at < 4) break;
      length = raw.readUInt16BE(at + 2);
      start = at + 4;
    } else if (length === 127) {
      if (raw.length - at < 10) break;
      length = Number(raw.readBigUInt64BE(at + 2));
      start = at + 10;
    }
    if (raw.length < start + length) break;
    const opcode = raw[at] & 0x0f;
    const payload = raw.subarray(start, start + length);
    if (opcode === 0x0 || opcode === 0x1 || opcode === 0x2) append(peer, payload);
    else if (opcode === 0x8) peer.close = Buffer.from(payload);
    else if (opcode === 0x9 && !peer.socket.destroyed) peer.socket.write(frame(0xa, payload));
    at = start + length;
  }
  return raw.subarray(at);
}

// The request for a WebSocket on path / of the bridge on `port`, offering
// the subprotocol binary, with `key` its Sec-WebSocket-Key and `origin` in
// its Origin header (none when null, as from a program rather than a page).
export function upgradeRequest(port, key, origin = null) {
  return (
    `GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
    (origin === null ? '' : `Origin: ${origin}\r\n`) +
    `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: binary\r\n\r\n`
  );
}

// Asks a peer not yet upgraded (wsPlayer's upgrade: false) for a WebSocket
// with upgradeRequest, and waits at most `ms` for the bridge's answer, which
// peer.response holds, or the end; returns the key sent, whatever came.
export async function askUpgrade(peer, port, { origin = null, ms = READ_MS } = {}) {
  const key = crypto.randomBytes(16).toString('base64');
  peer.write(upgradeRequest(port, key, origin));
  const until = Date.now() + ms;
  while (peer.response === null && !peer.ended && Date.now() < until) await more(peer, until);
  return key;
}

// Opens a TCP connection to the bridge and, unless `upgrade` is false, makes
// it a WebSocket on path / offering the subprotocol binary (askUpgrade);
// returns the peer, with `response` the bridge's status line and headers.
export async function wsPlayer(port, { upgrade = true } = {}) {
  const socket = net.connect(port, '127.0.0.1');
  socket.setNoDelay(true);
  const peer = newPeer(socket);
  peer.response = null;
  // Bytes not yet taken: the response's head, then a frame's start.
  peer.raw = Buffer.alloc(0);
  socket.on('data', (bytes) => {
    peer.raw = Buffer.concat([peer.raw, bytes]);
    if (peer.response === null) {
      const end = peer.raw.indexOf('\r\n\r\n');
      if (end < 0) return peer.wake();
      peer.response = peer.raw.subarray(0, end).toString('latin1');
      peer.raw = peer.raw.subarray(end + 4);
      // Anything but a switch to WebSocket is HTTP: its body joins the stream.
      peer.http = !peer.response.startsWith('HTTP/1.1 101');
    }
    if (peer.http) {
      append(peer, peer.raw);
      peer.raw = Buffer.alloc(0);
    } else peer.raw = takeFrames(peer, peer.raw);
    peer.wake();
  });
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  peer.write = (bytes) => socket.write(bytes);
  peer.send = (bytes, opcode = 0x2) => socket.write(frame(opcode, Buffer.from(bytes)));
  if (!upgrade) return peer;
  const key = await askUpgrade(peer, port);
  if (peer.response === null) throw new Error('no answer to the upgrade');
  const accept = crypto.createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
  if (!peer.response.startsWith('HTTP/1.1 101') || !peer.response.includes(`Sec-WebSocket-Accept: ${accept}`))
    throw new Error(`upgrade refused: ${peer.response}`);
  return peer;
}

// The handshake as any client makes it: the greeting, the version string,
// the seat, which it returns (SEAT_PLAYER1 or SEAT_PLAYER2); each read waits at most ms
// (READ_MS when not given).
export async function seat(peer, ms) {
  const greeting = await read(peer, GREETING.length, ms);
  if (greeting.toString('latin1') !== GREETING) throw new Error(`greeting ${greeting.toString('latin1')}`);
  peer.send(VERSION);
  return (await read(peer, SEAT_PLAYER1.length, ms)).toString('latin1');
}

// Seats two players one after the other as one game and waits for the
// launch, which player two receives after the countdown.
export async function game(one, two) {
  if ((await seat(one)) !== SEAT_PLAYER1) throw new Error(`first player not seated as ${SEAT_PLAYER1}`);
  if ((await seat(two)) !== SEAT_PLAYER2) throw new Error(`second player not seated as ${SEAT_PLAYER2}`);
  return async () => {
    const launch = await read(two, BALL_MSG_LEN);
    if (launch[0] !== TAG_BALL) throw new Error(`launch ${launch.toString('hex')}`);
    one.tallies = 0;
    two.tallies = 0;
  };
}

// A ball message with recognisable bytes.
export function ball(n) {
  const bytes = Buffer.alloc(BALL_MSG_LEN);
  bytes[0] = TAG_BALL;
  bytes.writeDoubleLE(0.25 + n / 1024, 1);
  bytes.writeDoubleLE(-1.5, 9);
  bytes.writeDoubleLE(4, 17);
  return bytes;
}

// Proves a running game still plays: a tally from one reaches the other
// with its count, and a ball back arrives byte for byte.
export async function exchange(one, two, n) {
  one.send(Buffer.of(TAG_TALLY));
  one.tallies += 1;
  const tally = await read(two, TALLY_MSG_LEN);
  const expected = Buffer.from([TAG_TALLY, one.tallies >> 8, one.tallies & 0xff]);
  if (!tally.equals(expected)) throw new Error(`tally ${tally.toString('hex')}, expected ${expected.toString('hex')}`);
  two.send(ball(n));
  const relayed = await read(one, BALL_MSG_LEN);
  if (!relayed.equals(ball(n))) throw new Error(`ball ${relayed.toString('hex')}`);
}
