// The browser client's protocol module: framing of the server's stream however
// it is cut, the handshake, the version rejection and a peer that is not virez.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  newFramer,
  feed,
  connect,
  sendBall,
  sendTally,
  sendLeave,
  ballMessage,
  defaultUrl,
} from '../protocol.js';
import { VERSION_TEXT, FIRST_LAUNCH_HEX, FIRST_LAUNCH_ANGLE, LAUNCH_ANGLE_DIVISOR } from '../wire.js';
import { roomHello } from '../room.js';

const bytes = (...parts) =>
  Uint8Array.from(
    parts.flatMap((p) => (typeof p === 'string' ? [...p].map((c) => c.charCodeAt(0)) : [...p])),
  );
const hex = (s) => s.split(' ').map((h) => parseInt(h, 16));

// The launch of a server's first game (0.5, -FIRST_LAUNCH_ANGLE in
// millionths, 4.0), as it goes on the wire.
const LAUNCH = hex(FIRST_LAUNCH_HEX);
const LAUNCH_BALL = { entry: 0.5, heading: -FIRST_LAUNCH_ANGLE / LAUNCH_ANGLE_DIVISOR, speed: 4 };
// A ball message whose state holds every tag and text of the server's stream,
// to show that none is taken for the start of a message.
const TRICKY = bytes('B', 'VUZUEP', [0xe0, 0x3f], 'P1P2DDED', 'SDBV', [0, 0, 0x10, 0x40]);
const trickyView = new DataView(TRICKY.buffer);
const TRICKY_BALL = {
  entry: trickyView.getFloat64(1, true),
  heading: trickyView.getFloat64(9, true),
  speed: trickyView.getFloat64(17, true),
};

const STREAMS = [
  {
    name: 'player two: launch, bad-tag reply, tallies, the end',
    stream: bytes('VUZU', 'P2', LAUNCH, 'ED', 'S', [0, 1], 'S', [0x01, 0x02], 'DDDD'),
    events: [
      { type: 'greeting' },
      { type: 'seat', seat: 2 },
      { type: 'ball', ball: LAUNCH_BALL },
      { type: 'badTag' },
      { type: 'tally', count: 1 },
      { type: 'tally', count: 258 },
      { type: 'ended' },
      { type: 'ended' },
    ],
  },
  {
    name: 'player one: two balls back to back, the top count',
    stream: bytes('VUZU', 'P1', TRICKY, LAUNCH, 'S', [0xff, 0xff], 'DD'),
    events: [
      { type: 'greeting' },
      { type: 'seat', seat: 1 },
      { type: 'ball', ball: TRICKY_BALL },
      { type: 'ball', ball: LAUNCH_BALL },
      { type: 'tally', count: 65535 },
      { type: 'ended' },
    ],
  },
  {
    name: 'version rejected',
    stream: bytes('VUZU', 'EP'),
    events: [{ type: 'greeting' }, { type: 'rejected' }],
  },
  {
    name: 'an HTTP server',
    stream: bytes('HTTP/1.1 400 Bad Request\r\n'),
    events: [{ type: 'notVirez' }],
  },
  {
    name: 'a wrong greeting',
    stream: bytes('VIRZ', 'P1'),
    events: [{ type: 'notVirez' }],
  },
  {
    name: 'a seat that does not exist, and nothing after it is read',
    stream: bytes('VUZU', 'P3', 'P1'),
    events: [{ type: 'greeting' }, { type: 'notVirez' }],
  },
  {
    name: 'a seat before the greeting',
    stream: bytes('P1', 'VUZU'),
    events: [{ type: 'notVirez' }],
  },
  {
    name: 'a second greeting',
    stream: bytes('VUZU', 'P1', 'VUZU'),
    events: [{ type: 'greeting' }, { type: 'seat', seat: 1 }, { type: 'notVirez' }],
  },
  {
    name: 'a second seat, in a game',
    stream: bytes('VUZU', 'P2', LAUNCH, 'P1', 'DD'),
    events: [
      { type: 'greeting' },
      { type: 'seat', seat: 2 },
      { type: 'ball', ball: LAUNCH_BALL },
      { type: 'notVirez' },
    ],
  },
  {
    name: 'the version rejection after the seat',
    stream: bytes('VUZU', 'P1', 'EP'),
    events: [{ type: 'greeting' }, { type: 'seat', seat: 1 }, { type: 'notVirez' }],
  },
  {
    name: 'a tag the server never sends, after the seat',
    stream: bytes('VUZU', 'P1', 'X', 'DD'),
    events: [{ type: 'greeting' }, { type: 'seat', seat: 1 }, { type: 'notVirez' }],
  },
];

function feedAll(chunks) {
  const framer = newFramer();
  return chunks.flatMap((chunk) => feed(framer, chunk));
}

describe('framing of the server stream', () => {
  for (const { name, stream, events } of STREAMS) {
    test(`${name}: whole, byte by byte, and cut at every byte`, () => {
      assert.deepEqual(feedAll([stream]), events);
      assert.deepEqual(feedAll([...stream].map((b) => Uint8Array.of(b))), events, 'byte by byte');
      for (let cut = 0; cut <= stream.length; ++cut)
        assert.deepEqual(
          feedAll([stream.slice(0, cut), stream.slice(cut)]),
          events,
          `cut at byte ${cut}`,
        );
    });
  }

  test('an unfinished message is timed from the piece that began it', () => {
    const framer = newFramer();
    feed(framer, bytes('VUZU', 'P1'), 0);
    assert.equal(framer.pendingSince, null);
    feed(framer, Uint8Array.from(LAUNCH.slice(0, 11)), 100);
    feed(framer, Uint8Array.from(LAUNCH.slice(11, 20)), 300);
    assert.equal(framer.pendingSince, 100, 'a later piece of the same message');
    feed(framer, Uint8Array.from([...LAUNCH.slice(20), ...LAUNCH.slice(0, 5)]), 500);
    assert.equal(framer.pendingSince, 500, 'the next message begun in the piece that ended one');
    feed(framer, Uint8Array.from(LAUNCH.slice(5)), 700);
    assert.equal(framer.pendingSince, null);
  });

  test('an ArrayBuffer is framed like a Uint8Array', () => {
    const stream = bytes('VUZU', 'P1');
    assert.deepEqual(feedAll([stream.buffer]), STREAMS[1].events.slice(0, 2));
  });

  test('a ball state is three little-endian doubles, byte for byte both ways', () => {
    assert.deepEqual([...ballMessage(LAUNCH_BALL)], LAUNCH);
    const [event] = feed({ ...newFramer(), greeted: true }, Uint8Array.from(LAUNCH));
    assert.deepEqual(event, { type: 'ball', ball: LAUNCH_BALL });
  });
});

// A stand-in for the browser's WebSocket: records what is sent and lets the
// test play the bridge's part.
function fakeSocketClass() {
  const sockets = [];
  class FakeSocket {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      this.sent = [];
      this.closedByClient = false;
      sockets.push(this);
    }
    send(data) {
      this.sent.push(Uint8Array.from(data));
    }
    close() {
      this.closedByClient = true;
      this.closeNow();
    }
    open() {
      this.readyState = 1;
      this.onopen?.();
    }
    receive(...parts) {
      this.onmessage({ data: bytes(...parts).buffer });
    }
    closeNow() {
      if (this.readyState === 3) return;
      this.readyState = 3;
      this.onclose?.({ code: 1006 });
    }
  }
  return { FakeSocket, sockets };
}

function open(url = 'ws://bridge.test:8057/') {
  const { FakeSocket, sockets } = fakeSocketClass();
  const events = [];
  const conn = connect({ url, WebSocket: FakeSocket, onEvent: (e) => events.push(e) });
  const [socket] = sockets;
  socket.open();
  return { conn, socket, events };
}

describe('the connection', () => {
  test('handshake: the version string answers the greeting, in one frame, once', () => {
    const { conn, socket, events } = open();
    assert.equal(socket.url, 'ws://bridge.test:8057/');
    assert.equal(socket.binaryType, 'arraybuffer');
    socket.receive('VU');
    assert.deepEqual(socket.sent, [], 'nothing before the whole greeting');
    socket.receive('ZUP');
    assert.deepEqual(socket.sent, [bytes(VERSION_TEXT, [0])]);
    socket.receive('1');
    assert.deepEqual(events, [{ type: 'greeting' }, { type: 'seat', seat: 1 }]);

    assert.equal(sendBall(conn, LAUNCH_BALL), true);
    assert.equal(sendTally(conn), true);
    assert.equal(sendLeave(conn), true);
    assert.deepEqual(socket.sent.slice(1), [Uint8Array.from(LAUNCH), bytes('S'), bytes('D')]);

    socket.receive('DDDD');
    socket.closeNow();
    assert.deepEqual(events.slice(2), [
      { type: 'ended' },
      { type: 'ended' },
      { type: 'closed', heard: true },
    ]);
    assert.equal(sendTally(conn), false, 'nothing is sent after the close');
    assert.equal(socket.sent.length, 4);
  });

  test('version rejected: the rejection, then the close, and nothing unreachable', () => {
    const { socket, events } = open();
    socket.receive('VUZUEP');
    socket.closeNow();
    assert.deepEqual(events, [
      { type: 'greeting' },
      { type: 'rejected' },
      { type: 'closed', heard: true },
    ]);
  });

  test('not a virez server: reported once, the socket closed, the rest ignored', () => {
    const { socket, events } = open();
    socket.receive('SSH-2.0-OpenSSH\r\n');
    assert.equal(socket.closedByClient, true);
    assert.deepEqual(socket.sent, [], 'no version string to a stranger');
    assert.deepEqual(events, [{ type: 'notVirez' }, { type: 'closed', heard: true }]);
  });

  test('unreachable: a close before any byte, whether or not the socket opened', () => {
    const { socket, events } = open();
    socket.closeNow();
    assert.deepEqual(events, [{ type: 'unreachable' }, { type: 'closed', heard: false }]);

    const { FakeSocket, sockets } = fakeSocketClass();
    const early = [];
    const conn = connect({ url: 'ws://x/', WebSocket: FakeSocket, onEvent: (e) => early.push(e) });
    assert.equal(sendTally(conn), false, 'nothing is sent before the socket opens');
    sockets[0].closeNow();
    assert.deepEqual(early, [{ type: 'unreachable' }, { type: 'closed', heard: false }]);
  });

  test('a malformed address is reported as unreachable', async () => {
    const events = [];
    class Refusing {
      constructor() {
        throw new SyntaxError('bad address');
      }
    }
    connect({ url: 'nonsense', WebSocket: Refusing, onEvent: (e) => events.push(e) });
    await Promise.resolve();
    assert.deepEqual(events, [{ type: 'unreachable' }, { type: 'closed', heard: false }]);
  });

  test('the default bridge is the page own host and port, wss under https', () => {
    assert.equal(defaultUrl({ protocol: 'http:', host: 'game.example:8057' }), 'ws://game.example:8057/');
    assert.equal(defaultUrl({ protocol: 'https:', host: 'game.example' }), 'wss://game.example/');
  });
});

describe('connect to the room door', () => {
  test('the handshake goes in one frame as the socket opens, and the greeting is not answered', () => {
    const { FakeSocket, sockets } = fakeSocketClass();
    const events = [];
    const hello = roomHello('k7m2q9xc8f4r');
    connect({ url: 'ws://bridge.test:8057/room', hello, WebSocket: FakeSocket, onEvent: (e) => events.push(e) });
    const [socket] = sockets;
    assert.deepEqual(socket.sent, []);
    socket.open();
    assert.deepEqual(socket.sent, [hello]);
    socket.receive('VUZU', 'P1');
    assert.deepEqual(socket.sent, [hello], 'nothing more for the greeting');
    socket.receive('DD');
    assert.deepEqual(events.map((e) => e.type), ['greeting', 'seat', 'ended']);
  });
});
