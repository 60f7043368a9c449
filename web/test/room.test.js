// Rooms for the page: codes made and checked, the link, the room door's
// handshake and the connection that sends it; the title and the
// announcements.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { newCode, parseCode, codeProblem, roomLink, roomHello, roomUrl } from '../room.js';
import { pageTitle, announcement } from '../words.js';
import { ROOM_CODE_ALPHABET, ROOM_CODE_LEN, ROOM_HELLO_LEN } from '../wire.js';

test('a new code is 12 characters of the alphabet, each byte’s low 5 bits', () => {
  // Every byte value once in turn: each character comes from exactly 8 of
  // the 256 values, so no character is likelier than another.
  const counts = new Map();
  for (let start = 0; start < 256; start += ROOM_CODE_LEN) {
    const code = newCode((bytes) => bytes.forEach((_, i) => (bytes[i] = (start + i) % 256)));
    assert.equal(code.length, ROOM_CODE_LEN);
    for (const c of code) counts.set(c, (counts.get(c) ?? 0) + 1);
  }
  assert.deepEqual([...counts.keys()].sort().join(''), [...ROOM_CODE_ALPHABET].sort().join(''));
  assert.equal(newCode((b) => b.fill(0)), '0'.repeat(ROOM_CODE_LEN));
  assert.equal(newCode((b) => b.fill(255)), 'z'.repeat(ROOM_CODE_LEN));
  assert.equal(newCode((b) => b.fill(32 + 10)), 'a'.repeat(ROOM_CODE_LEN));
  // The real source: codes that pass the page's own check, all different.
  const codes = new Set(Array.from({ length: 200 }, () => newCode()));
  assert.equal(codes.size, 200);
  for (const code of codes) assert.deepEqual(parseCode(code), { code });
});

const CODES = [
  { value: 'k7m2q9xc8f4r', code: 'k7m2q9xc8f4r' },
  { value: 'K7M2Q9XC8F4R', code: 'k7m2q9xc8f4r' },
  { value: ' k7m2q9xc8f4r ', code: 'k7m2q9xc8f4r' },
  { value: 'k7m2q9xc8f4', error: 'length', problem: /12 characters; this link’s has 11/ },
  { value: 'k7m2q9xc8f4rr', error: 'length', problem: /has 13/ },
  { value: '', error: 'length', problem: /has 0/ },
  { value: 'k7m2q9xc8f4i', error: 'characters', problem: /without i, l, o and u/ },
  { value: 'k7m2q9xc8f4u', error: 'characters' },
  { value: 'k7m2q9xc8f4-', error: 'characters' },
  { value: 'k7m2q9xc8f4é', error: 'characters' },
];

test('codes as a link may carry them: lower-cased, else refused with a reason', () => {
  for (const c of CODES) {
    const parsed = parseCode(c.value);
    if (c.code) assert.deepEqual(parsed, { code: c.code }, c.value);
    else {
      assert.equal(parsed.error, c.error, c.value);
      if (c.problem) assert.match(codeProblem(parsed), c.problem);
    }
  }
});

test('the link is the page with ?room=CODE alone; the door is /room beside /', () => {
  const cases = [
    ['http://127.0.0.1:8057/index.html?auto=1&points=2#x', 'http://127.0.0.1:8057/index.html?room=k7m2q9xc8f4r'],
    ['https://game.example.org/', 'https://game.example.org/?room=k7m2q9xc8f4r'],
    ['https://game.example.org/play/?room=zzzzzzzzzzzz', 'https://game.example.org/play/?room=k7m2q9xc8f4r'],
  ];
  for (const [page, link] of cases) assert.equal(roomLink(page, 'k7m2q9xc8f4r'), link);
  assert.equal(roomUrl('ws://127.0.0.1:8057/'), 'ws://127.0.0.1:8057/room');
  assert.equal(roomUrl('wss://game.example.org/'), 'wss://game.example.org/room');
});

test('the room door’s handshake: the version string, its NUL and the code, 20 bytes', () => {
  const hello = roomHello('k7m2q9xc8f4r');
  assert.equal(hello.length, ROOM_HELLO_LEN);
  // docs/protocol.md's session, byte for byte.
  const hex = '56 30 2e 37 2d 72 32 00 6b 37 6d 32 71 39 78 63 38 66 34 72';
  assert.equal(Buffer.from(hello).toString('hex').match(/../g).join(' '), hex);
  assert.throws(() => roomHello('short'));
});

const SCORE = { own: 3, other: 7 };
test('the title tells the phase and the score, as the page writes it', () => {
  const cases = [
    ['serving', 'Your serve 3–7 · virez'],
    ['won', 'You won 3–7 · virez'],
    ['lost', 'You lost 3–7 · virez'],
    ['roomWaiting', 'Waiting for your friend · virez'],
    ['waiting', 'Waiting for a partner · virez'],
    ['playing', 'Playing 3–7 · virez'],
    ['badRoom', 'Room link not valid · virez'],
    ['roomEnded', 'Your friend did not come · virez'],
  ];
  for (const [phase, title] of cases) assert.equal(pageTitle(phase, SCORE), title);
});

test('the announcement changes with the score and the phase, never within a phase', () => {
  // The moves of a match under way say only the score.
  for (const phase of ['playing', 'waitServe', 'serving'])
    assert.equal(announcement(phase, SCORE), 'Score: you 3, partner 7');
  assert.equal(announcement('playing', { own: 0, other: 0 }), 'The match has begun');
  assert.equal(announcement('won', { own: 7, other: 3 }), 'You won 7–3');
  // A phase with a clock (the countdown, a wait) has no number in its line.
  for (const phase of ['countdown', 'waiting', 'roomWaiting']) assert.doesNotMatch(announcement(phase, SCORE), /\d/);
});
