// The virez wire protocol for browser clients: a WebSocket to a bridge that
// carries the server's TCP byte stream, the handshake, and the server's
// messages framed and decoded into events. No DOM, no drawing.
//
// Use:
//
//   import { connect, sendBall, sendTally, sendLeave, disconnect } from './protocol.js';
//   const conn = connect({ onEvent: (event) => { ... } });
//   sendBall(conn, { entry: 0.5, heading: -Math.PI / 2, speed: 4 });
//
// connect() opens a WebSocket (binary frames, binaryType 'arraybuffer',
// subprotocol 'binary') to `url`, by default the page's own host and port
// (ws: or wss: after the page's scheme), where a bridge such as lighttpd
// passes the bytes on to the server's TCP port. Each frame's
// bytes are one piece of the server's stream: a message may be split across
// frames and several may share one, so the stream is framed by each message's
// first byte (the texts, tags and lengths are the wire's facts in wire.js):
//
//   'V' 4 bytes "VUZU"   the greeting: answered at once with VERSION_STRING
//   'E' 2 bytes "EP"     the server rejected the version   -> rejected
//               "ED"     the server's bad-tag reply        -> badTag
//   'P' 2 bytes "P1"/"P2"  the seat                        -> seat {seat: 1|2}
//   'B' 25 bytes         a ball: 3 little-endian doubles   -> ball {ball: {entry, heading, speed}}
//   'S' 3 bytes          a tally: big-endian 16-bit count  -> tally {count}
//   'D' 2 bytes "DD"     the game's ended notice           -> ended
//
// Any other byte, any other text, a stream that does not open with the
// greeting, or a text of the handshake out of its place (the greeting again,
// "EP", "P1" or "P2" after the seat) means the peer is not a virez server:
// notVirez, and the socket is closed. onEvent receives plain objects {type, ...}; besides the above:
//   closed {heard}   the WebSocket closed; heard: whether any byte had come
//   unreachable      the WebSocket closed before a single byte came: the
//                    bridge or the server behind it cannot be reached (sent
//                    before closed)
// Sends: sendBall (25 bytes in one frame), sendTally ("S"), sendLeave ("D").
//
// The room door (docs/protocol.md) takes its handshake first: connect() with
// `hello` (room.js's roomHello: the version string and the code, 20 bytes)
// sends it in one frame as soon as the WebSocket opens, before the greeting
// comes, and then does not answer the greeting again. The server's stream is
// framed the same way; an ended notice while player one waits is the room's
// end (no friend came, or the server gave the room up).

import {
  GREETING,
  VERSION_TEXT,
  VERSION_REJECTION,
  SEAT_PLAYER1,
  SEAT_PLAYER2,
  ENDED_NOTICE,
  BAD_TAG_REPLY,
  TAG_BALL,
  TAG_TALLY,
  TAG_LEAVE,
  BALL_MSG_LEN,
  TALLY_MSG_LEN,
} from './wire.js';

export { GREETING };
// The version string as it goes on the wire, its NUL included.
export const VERSION_STRING = `${VERSION_TEXT}\0`;
export const BALL_MESSAGE_LENGTH = BALL_MSG_LEN;
// The WebSocket subprotocol the page offers. lighttpd's mod_wstunnel answers
// with it even when none was offered, and a browser refuses an answer to a
// question it did not ask; other bridges (websockify) accept it too.
export const SUBPROTOCOL = 'binary';

const BALL_TAG = String.fromCharCode(TAG_BALL);
const TALLY_TAG = String.fromCharCode(TAG_TALLY);

// Length of each server message, by its first byte.
const MESSAGE_LENGTHS = {
  [GREETING[0]]: GREETING.length,
  [VERSION_REJECTION[0]]: VERSION_REJECTION.length,
  [SEAT_PLAYER1[0]]: SEAT_PLAYER1.length,
  [BALL_TAG]: BALL_MSG_LEN,
  [TALLY_TAG]: TALLY_MSG_LEN,
  [ENDED_NOTICE[0]]: ENDED_NOTICE.length,
};

const TEXTS = {
  [GREETING]: { type: 'greeting' },
  [VERSION_REJECTION]: { type: 'rejected' },
  [BAD_TAG_REPLY]: { type: 'badTag' },
  [SEAT_PLAYER1]: { type: 'seat', seat: 1 },
  [SEAT_PLAYER2]: { type: 'seat', seat: 2 },
  [ENDED_NOTICE]: { type: 'ended' },
};

// A framer of the server's stream: bytes not yet a whole message and when the
// piece that began them came (ms), whether the greeting and the seat (or the
// rejection) have come, and whether the stream has been judged not virez.
export function newFramer() {
  return { pending: new Uint8Array(0), pendingSince: null, greeted: false, seated: false, broken: false };
}

// The texts a virez server sends once, in the handshake, before the game.
const HANDSHAKE_ANSWERS = new Set(['seat', 'rejected']);

function text(bytes) {
  return String.fromCharCode(...bytes);
}

function decode(message) {
  const tag = String.fromCharCode(message[0]);
  const view = new DataView(message.buffer, message.byteOffset, message.byteLength);
  if (tag === BALL_TAG)
    return {
      type: 'ball',
      ball: {
        entry: view.getFloat64(1, true),
        heading: view.getFloat64(9, true),
        speed: view.getFloat64(17, true),
      },
    };
  if (tag === TALLY_TAG) return { type: 'tally', count: view.getUint16(1, false) };
  const known = TEXTS[text(message)];
  return known ? { ...known } : { type: 'notVirez' };
}

// Feeds one piece of the stream (a Uint8Array or ArrayBuffer), come at `now`
// (ms), and returns the events of the messages it completes, in order. After
// notVirez it returns nothing more: the stream can no longer be framed.
export function feed(framer, chunk, now = performance.now()) {
  const bytes = chunk instanceof Uint8Array ? chunk : new Uint8Array(chunk);
  const events = [];
  if (framer.broken) return events;
  const all = new Uint8Array(framer.pending.length + bytes.length);
  all.set(framer.pending);
  all.set(bytes, framer.pending.length);
  let at = 0;
  while (at < all.length) {
    const length = MESSAGE_LENGTHS[String.fromCharCode(all[at])];
    if (length === undefined) {
      framer.broken = true;
      events.push({ type: 'notVirez' });
      break;
    }
    if (all.length - at < length) break;
    const event = decode(all.slice(at, at + length));
    at += length;
    const again = framer.seated && HANDSHAKE_ANSWERS.has(event.type);
    const outOfPlace = event.type === 'greeting' ? framer.greeted : !framer.greeted || again;
    if (outOfPlace) {
      framer.broken = true;
      events.push({ type: 'notVirez' });
      break;
    }
    if (event.type === 'greeting') framer.greeted = true;
    if (HANDSHAKE_ANSWERS.has(event.type)) framer.seated = true;
    events.push(event);
    if (event.type === 'notVirez') {
      framer.broken = true;
      break;
    }
  }
  const before = framer.pending.length;
  framer.pending = framer.broken ? new Uint8Array(0) : all.slice(at);
  // A message left unfinished is timed from the piece that began it.
  if (framer.pending.length === 0) framer.pendingSince = null;
  else if (at > 0 || before === 0) framer.pendingSince = now;
  return events;
}

// The bridge at the page's own host and port.
export function defaultUrl(location = globalThis.location) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/`;
}

function bytesOf(string) {
  return Uint8Array.from(string, (c) => c.charCodeAt(0));
}

// Opens the connection. options: onEvent (required), url (default: the
// page's own host), hello (the room door's handshake, sent on open in place
// of the answer to the greeting), WebSocket (the constructor; default the global one, so
// tests can pass a stand-in). Returns the connection record that the send
// procedures take.
export function connect(options) {
  const WebSocketImpl = options.WebSocket ?? globalThis.WebSocket;
  const conn = {
    socket: null,
    framer: newFramer(),
    heard: false,
    closed: false,
    onEvent: options.onEvent,
    hello: options.hello ?? null,
  };
  const emit = (event) => conn.onEvent(event);
  const finish = () => {
    if (conn.closed) return;
    conn.closed = true;
    if (!conn.heard) emit({ type: 'unreachable' });
    emit({ type: 'closed', heard: conn.heard });
  };
  let socket;
  try {
    socket = new WebSocketImpl(options.url ?? defaultUrl(), SUBPROTOCOL);
  } catch {
    // A malformed address: as good as a bridge that is not there.
    queueMicrotask(finish);
    return conn;
  }
  conn.socket = socket;
  socket.binaryType = 'arraybuffer';
  if (conn.hello) socket.onopen = () => send(conn, conn.hello);
  socket.onmessage = (message) => {
    if (conn.closed || !(message.data instanceof ArrayBuffer)) return;
    conn.heard = true;
    for (const event of feed(conn.framer, message.data)) {
      if (event.type === 'greeting' && !conn.hello) send(conn, bytesOf(VERSION_STRING));
      emit(event);
      if (event.type === 'notVirez') {
        socket.close();
        finish();
      }
    }
  };
  // An error is nearly always followed by a close, which reports it; a
  // WebSocket the page's Content-Security-Policy refuses gets the error
  // alone, already closed, and is reported at once.
  socket.onerror = () => {
    if (socket.readyState === 3) finish();
  };
  socket.onclose = finish;
  return conn;
}

function send(conn, bytes) {
  if (conn.closed || !conn.socket || conn.socket.readyState !== 1) return false;
  conn.socket.send(bytes);
  return true;
}

// The ball message for a ball state {entry, heading, speed}: 25 bytes in one
// frame, so that the bridge writes them to the server in one piece.
export function ballMessage(ball) {
  const bytes = new Uint8Array(BALL_MESSAGE_LENGTH);
  const view = new DataView(bytes.buffer);
  bytes[0] = TAG_BALL;
  view.setFloat64(1, ball.entry, true);
  view.setFloat64(9, ball.heading, true);
  view.setFloat64(17, ball.speed, true);
  return bytes;
}

// Each returns whether the bytes were handed to an open socket.
export function sendBall(conn, ball) {
  return send(conn, ballMessage(ball));
}

export function sendTally(conn) {
  return send(conn, Uint8Array.of(TAG_TALLY));
}

export function sendLeave(conn) {
  return send(conn, Uint8Array.of(TAG_LEAVE));
}

// Closes the connection; a closed event follows.
export function disconnect(conn) {
  if (conn.socket && !conn.closed) conn.socket.close();
}

// The first byte of a message begun in the server's stream whose rest has
// not come, or null. A ball message cut short in transit leaves one for good
// (docs/game.md, "Every match ends").
export function unfinished(conn) {
  const pending = conn.framer.pending;
  return pending.length > 0 ? pending[0] : null;
}

// When the piece of the stream that began the unfinished message came (ms),
// or null.
export function unfinishedSince(conn) {
  return conn.framer.pendingSince;
}

// Drops the unfinished message: the stream is framed afresh from the next
// byte that comes.
export function dropUnfinished(conn) {
  conn.framer.pending = new Uint8Array(0);
  conn.framer.pendingSince = null;
}
