// The page's physics against the table of ball paths both clients share
// (docs/ball-paths.csv), and the walls, the accepted ball states and the serve.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  FIELD_WIDTH,
  MAX_SPEED,
  REACH,
  SERVE_SPEED,
  fold,
  validBall,
  acceptedBall,
  entering,
  positionAt,
  timeToBaseline,
  timeToNet,
  returnBall,
  exitState,
  serveState,
} from '../physics.js';

// The table's tolerance: relative or absolute.
const TOLERANCE = 1e-9;
const STRAIGHT = { entry: 0.5, heading: -Math.PI / 2, speed: SERVE_SPEED };

function near(actual, expected, what) {
  const ok = Math.abs(actual - expected) <= TOLERANCE * Math.max(1, Math.abs(expected));
  assert.ok(ok, `${what}: ${actual}, expected ${expected}`);
}

// The rows of docs/ball-paths.csv as objects of numbers (null for an empty cell).
function readTable() {
  const text = readFileSync(new URL('../../docs/ball-paths.csv', import.meta.url), 'utf8');
  const lines = text.split('\n').filter((l) => l.trim() !== '' && !l.startsWith('#'));
  const header = lines[0].split(',');
  return lines.slice(1).map((line) => {
    const cells = line.split(',');
    assert.equal(cells.length, header.length, `row "${line}"`);
    return Object.fromEntries(header.map((h, i) => [h, cells[i] === '' ? null : Number(cells[i])]));
  });
}

describe('the table of ball paths', () => {
  const rows = readTable();

  test('has the rows it is meant to cover', () => {
    assert.ok(rows.length >= 20);
    assert.ok(rows.some((r) => r.returned === 0) && rows.some((r) => r.returned === 1));
    assert.ok(rows.some((r) => r.entry === 0) && rows.some((r) => r.entry === 1));
    assert.ok(rows.some((r) => r.exit_speed === MAX_SPEED));
  });

  for (const r of rows) {
    test(`${r.entry}, ${r.heading}, ${r.speed} onto the paddle at ${r.paddle}`, () => {
      const state = { entry: r.entry, heading: r.heading, speed: r.speed };
      assert.ok(validBall(state));
      const flight = entering(state);
      const t = timeToBaseline(flight);
      near(t, r.baseline_time, 'baseline_time');
      const landing = positionAt(flight, t);
      near(landing.x, r.baseline_x, 'baseline_x');
      near(landing.y, 0, 'y at the baseline');
      const back = returnBall(flight, r.paddle);
      assert.equal(back === null ? 0 : 1, r.returned, 'returned');
      if (back === null) return;
      near(timeToNet(back), r.net_time, 'net_time');
      near(positionAt(back, timeToNet(back)).y, 5, 'y at the net');
      const out = exitState(back);
      near(out.entry, r.exit_entry, 'exit_entry');
      near(out.heading, r.exit_heading, 'exit_heading');
      near(out.speed, r.exit_speed, 'exit_speed');
      assert.ok(validBall(out), 'the other player accepts the return');
    });
  }
});

describe('the side walls', () => {
  test('fold reflects a line into the field', () => {
    const cases = [
      [0, 0],
      [1.5, 1.5],
      [4, 4],
      [4.5, 3.5],
      [8, 0],
      [9.25, 1.25],
      [12, 4],
      [-0.5, 0.5],
      [-4, 4],
      [-8.5, 0.5],
      [-1e-20, 1e-20],
    ];
    for (const [u, x] of cases) near(fold(u), x, `fold(${u})`);
  });

  test('a ball stays on the field all the way down, however it bounces', () => {
    for (const heading of [-Math.PI / 6 - 0.01, -1, -Math.PI / 2, -2.5, (-5 * Math.PI) / 6 + 0.01]) {
      const flight = entering({ entry: 0.3, heading, speed: 16 });
      const end = timeToBaseline(flight);
      for (let i = 0; i <= 100; i++) {
        const { x, y } = positionAt(flight, (end * i) / 100);
        assert.ok(x >= 0 && x <= FIELD_WIDTH && y >= -1e-9 && y <= 5, `heading ${heading}: ${x}, ${y}`);
      }
    }
  });

  test('a ball flies away from where it is going without end', () => {
    const up = { x0: 1, y0: 0, heading: Math.PI / 2, speed: 4 };
    assert.equal(timeToBaseline(up), Infinity);
    assert.equal(timeToNet(entering(STRAIGHT)), Infinity);
  });
});

describe('the paddle', () => {
  test('is taken within the field', () => {
    const flight = entering({ entry: 0, heading: -Math.PI / 2, speed: 4 });
    assert.deepEqual(returnBall(flight, -3), returnBall(flight, REACH - 0.08));
    const right = entering({ entry: 1, heading: -Math.PI / 2, speed: 4 });
    assert.deepEqual(returnBall(right, 10), returnBall(right, FIELD_WIDTH - 0.4));
  });

  test('sends a ball off its right half to the right, off its left half to the left', () => {
    const flight = entering(STRAIGHT);
    const right = returnBall(flight, 1.8);
    const left = returnBall(flight, 2.2);
    assert.ok(Math.cos(right.heading) > 0 && Math.cos(left.heading) < 0);
    near(right.heading + left.heading, Math.PI, 'symmetric headings');
  });
});

describe('the ball states a client accepts', () => {
  const accepted = [
    STRAIGHT,
    { entry: 0, heading: -Math.PI / 4, speed: 1 },
    { entry: 1, heading: (-3 * Math.PI) / 4, speed: 16 },
    { entry: 0.5, heading: -Math.PI / 6 - 1e-9, speed: 4 },
    { entry: 0.5, heading: (-5 * Math.PI) / 6 + 1e-9, speed: 4 },
    { entry: 0.5, heading: (3 * Math.PI) / 2, speed: 4 },
  ];
  const refused = [
    ['entry NaN', { entry: NaN, heading: -1.5, speed: 4 }],
    ['heading NaN', { entry: 0.5, heading: NaN, speed: 4 }],
    ['speed infinite', { entry: 0.5, heading: -1.5, speed: Infinity }],
    ['heading infinite', { entry: 0.5, heading: -Infinity, speed: 4 }],
    ['entry below 0', { entry: -0.01, heading: -1.5, speed: 4 }],
    ['entry above 1', { entry: 1.01, heading: -1.5, speed: 4 }],
    ['too near the net', { entry: 0.5, heading: -Math.PI / 6 + 0.01, speed: 4 }],
    ['along the net', { entry: 0.5, heading: 0, speed: 4 }],
    ['towards the net', { entry: 0.5, heading: Math.PI / 2, speed: 4 }],
    ['too slow', { entry: 0.5, heading: -1.5, speed: 0.99 }],
    ['too fast', { entry: 0.5, heading: -1.5, speed: 16.01 }],
    ['standing still', { entry: 0.5, heading: -1.5, speed: 0 }],
    ['not numbers', { entry: '0.5', heading: -1.5, speed: 4 }],
    ['a value missing', { entry: 0.5, heading: -1.5 }],
    ['no state', null],
  ];

  test('plays the states in range as they are', () => {
    for (const s of accepted) {
      assert.ok(validBall(s), JSON.stringify(s));
      assert.equal(acceptedBall(s), s);
    }
  });

  test('replaces any other by the straight serve', () => {
    for (const [why, s] of refused) {
      assert.equal(validBall(s), false, why);
      assert.deepEqual(acceptedBall(s), STRAIGHT, why);
    }
  });

  // A ball message that reached the server in two pieces is relayed short, and
  // the receiver's framing takes the next message's first bytes as its rest.
  test('replaces a state cut short and run into the next message', () => {
    const state = (entry, heading, speed) => {
      const b = new Uint8Array(24);
      const v = new DataView(b.buffer);
      [entry, heading, speed].forEach((x, i) => v.setFloat64(8 * i, x, true));
      return [...b];
    };
    const first = state(0.3, -2.0, 4.24);
    const next = [0x42, ...state(0.7, -1.2, 4.4944)];
    const tally = [0x53, 0x00, 0x02];
    for (const [cut, following] of [
      [0, next],
      [5, next],
      [8, next],
      [13, tally.concat(next)],
      [16, next],
      [20, tally.concat(next)],
    ]) {
      const got = Uint8Array.from(first.slice(0, cut).concat(following).slice(0, 24));
      const v = new DataView(got.buffer);
      const s = { entry: v.getFloat64(0, true), heading: v.getFloat64(8, true), speed: v.getFloat64(16, true) };
      assert.deepEqual(acceptedBall(s), STRAIGHT, `cut after ${cut} bytes: ${JSON.stringify(s)}`);
    }
  });
});

describe('the serve', () => {
  test('comes from the centre of the net at the serve speed, within the launch range', () => {
    const ends = [
      [0, -Math.PI / 4],
      [0.5, -Math.PI / 2],
      [1 - 2 ** -53, (-3 * Math.PI) / 4],
    ];
    for (const [draw, heading] of ends) {
      const s = serveState(() => draw);
      assert.equal(s.entry, 0.5);
      assert.equal(s.speed, SERVE_SPEED);
      near(s.heading, heading, `draw ${draw}`);
      assert.ok(validBall(s));
    }
  });

  test('draws from Math.random by default', () => {
    let low = 0;
    let high = -Math.PI;
    for (let i = 0; i < 1000; i++) {
      const { heading } = serveState();
      assert.ok(heading <= -Math.PI / 4 && heading >= (-3 * Math.PI) / 4, `heading ${heading}`);
      low = Math.min(low, heading);
      high = Math.max(high, heading);
    }
    assert.ok(low < -2.2 && high > -0.95, 'spread over the range');
  });
});
