// The page's physics against the table of ball paths both clients share
// (docs/ball-paths.csv), and the walls, the accepted ball states and the serve.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  FIELD_WIDTH,
  FIELD_DEPTH,
  MAX_SPEED,
  MIN_BALL_HEADING,
  MAX_BALL_HEADING,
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
  comesIn,
  serveComesIn,
  straightServe,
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

// A number's binary64 bits, as 16 hex digits.
function bits(x) {
  const v = new DataView(new ArrayBuffer(8));
  v.setFloat64(0, x);
  return v.getBigUint64(0).toString(16).padStart(16, '0');
}

// Whether the walls had turned the returned flight the other way across when
// its message was sent: the message's heading is then -h, not h - π.
function turnedAtNet(row, back) {
  return row.exit_heading === -back.heading;
}

describe('the table of ball paths', () => {
  const rows = readTable();

  test('has the rows it is meant to cover', () => {
    assert.ok(rows.length >= 60);
    assert.ok(rows.some((r) => r.returned === 0) && rows.some((r) => r.returned === 1));
    assert.ok(rows.some((r) => r.accepted === 0) && rows.some((r) => r.accepted === 1));
    assert.ok(rows.some((r) => r.entry === 0) && rows.some((r) => r.entry === 1));
    assert.ok(rows.some((r) => Object.is(r.entry, -0)) && rows.some((r) => Object.is(r.heading, -0)));
    for (const key of ['entry', 'heading', 'speed']) {
      assert.ok(rows.some((r) => Number.isNaN(r[key])), `${key} NaN`);
      assert.ok(rows.some((r) => r[key] === Infinity) && rows.some((r) => r[key] === -Infinity), `${key} infinite`);
    }
    // Each heading bound with its neighbours one ulp either side, in order
    // (a more negative double has greater bits): the bound and the one inside
    // accepted, the one outside refused.
    for (const [edge, accepted] of [
      [MIN_BALL_HEADING, [0, 1, 1]],
      [MAX_BALL_HEADING, [1, 1, 0]],
    ]) {
      const around = rows.filter((r) => Math.abs(r.heading - edge) < 1e-15).sort((a, b) => a.heading - b.heading);
      const ulps = around.map((r) => BigInt(`0x${bits(r.heading)}`) - BigInt(`0x${bits(edge)}`));
      assert.deepEqual(ulps, [1n, 0n, -1n], `the bound ${edge} and its neighbours`);
      assert.deepEqual(around.map((r) => r.accepted), accepted, `accepted around ${edge}`);
    }
    assert.ok(rows.some((r) => r.exit_speed === MAX_SPEED));
    assert.ok(rows.some((r) => r.exit_entry === 0) && rows.some((r) => r.exit_entry === 1), 'corners at the net');
    const baseline = rows.map((r) => r.baseline_x);
    assert.ok(baseline.includes(0) && baseline.includes(FIELD_WIDTH), 'corners at the baseline');
  });

  for (const r of rows) {
    test(`${r.entry}, ${r.heading}, ${r.speed} onto the paddle at ${r.paddle}`, () => {
      const state = { entry: r.entry, heading: r.heading, speed: r.speed };
      assert.equal(validBall(state) ? 1 : 0, r.accepted, 'accepted');
      const played = acceptedBall(state);
      if (r.accepted === 1) assert.equal(played, state);
      else assert.deepEqual(played, STRAIGHT);
      const flight = entering(played);
      const t = timeToBaseline(flight);
      near(t, r.baseline_time, 'baseline_time');
      const landing = positionAt(flight, t);
      near(landing.x, r.baseline_x, 'baseline_x');
      near(landing.y, 0, 'y at the baseline');
      const back = returnBall(flight, r.paddle);
      assert.equal(back === null ? 0 : 1, r.returned, 'returned');
      if (back === null) return;
      near(timeToNet(back), r.net_time, 'net_time');
      near(positionAt(back, timeToNet(back)).y, FIELD_DEPTH, 'y at the net');
      const out = exitState(back);
      near(out.entry, r.exit_entry, 'exit_entry');
      near(out.heading, r.exit_heading, 'exit_heading');
      near(out.speed, r.exit_speed, 'exit_speed');
      assert.ok(validBall(out), 'the other player accepts the return');
    });
  }

  test('has returns that the walls turn an odd and an even number of times', () => {
    const returned = rows.filter((r) => r.accepted === 1 && r.returned === 1);
    const turned = returned.filter((r) => turnedAtNet(r, returnBall(entering(r), r.paddle)));
    assert.ok(turned.length >= 5 && returned.length - turned.length >= 5, `${turned.length} of ${returned.length}`);
  });
});

describe('the heading at the net', () => {
  // Where a returned ball crosses the net and how it moves there, in the
  // sender's frame, against the receiver's ball just after, turned back by the
  // half turn: the same point, the same velocity.
  test("the receiver's ball goes on along the sender's line", () => {
    const dt = 1e-7;
    let checked = 0;
    for (let i = 0; i <= 40; i++) {
      for (let j = 0; j <= 24; j++) {
        const xb = (FIELD_WIDTH * i) / 40;
        const back = { x0: xb, y0: 0, heading: Math.PI / 2 - ((j - 12) / 12) * (Math.PI / 4), speed: 4.24 };
        const end = timeToNet(back);
        const before = positionAt(back, end - dt);
        const atNet = positionAt(back, end);
        const flight = entering(exitState(back));
        const after = positionAt(flight, dt);
        // A wall within the step bends the line there; those steps prove nothing.
        const clear = (x) => x > 1e-5 && x < FIELD_WIDTH - 1e-5;
        near(FIELD_WIDTH - atNet.x, flight.x0, `entry from ${xb}, ${j}`);
        if (!clear(atNet.x) || !clear(before.x)) continue;
        const mirrored = { x: FIELD_WIDTH - before.x, y: 2 * FIELD_DEPTH - before.y };
        assert.ok(Math.abs(after.x - flight.x0 - (flight.x0 - mirrored.x)) < 1e-9, `across from ${xb}, ${j}`);
        assert.ok(Math.abs(after.y - FIELD_DEPTH - (FIELD_DEPTH - mirrored.y)) < 1e-9, `along from ${xb}, ${j}`);
        assert.ok(validBall(exitState(back)));
        checked++;
      }
    }
    assert.ok(checked > 900, `${checked} returns`);
  });

  test('is the returned heading turned by a half turn, or its mirror after an odd number of reflections', () => {
    const back = { x0: 3, y0: 0, heading: Math.PI / 3, speed: 4 };
    assert.equal(exitState(back).heading, -back.heading, 'one reflection off the right wall');
    const straight = { x0: 1, y0: 0, heading: Math.PI / 3, speed: 4 };
    assert.equal(exitState(straight).heading, straight.heading - Math.PI, 'no reflection');
    const twice = { x0: 3.9, y0: 0, heading: Math.PI / 4, speed: 4 };
    assert.equal(exitState(twice).heading, twice.heading - Math.PI, 'two reflections');
  });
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

  test('a remainder of -0 is not negative: fold keeps it, a ball at the left wall', () => {
    assert.ok(Object.is(fold(-0), -0));
    assert.equal(1 - fold(entering({ entry: -0, heading: -Math.PI / 2, speed: 4 }).x0) / 4, 1);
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
  test('are bounded by binary64 values the doc gives bit for bit', () => {
    assert.equal(MAX_BALL_HEADING, -Math.PI / 6);
    assert.equal(MIN_BALL_HEADING, (-5 * Math.PI) / 6);
    assert.equal(bits(MAX_BALL_HEADING), 'bfe0c152382d7365');
    assert.equal(bits(MIN_BALL_HEADING), 'c004f1a6c638d03f');
    assert.equal(MAX_BALL_HEADING, Number('-0.52359877559829882'));
    assert.equal(MIN_BALL_HEADING, Number('-2.6179938779914944'));
    assert.equal(MIN_BALL_HEADING, -5 * Math.PI / 6);
    assert.equal(MIN_BALL_HEADING, -Math.PI + Math.PI / 6);
    assert.ok(-5 * (Math.PI / 6) > MIN_BALL_HEADING, 'another spelling, one ulp inside');
  });

  const accepted = [
    STRAIGHT,
    { entry: 0, heading: -Math.PI / 4, speed: 1 },
    { entry: 1, heading: (-3 * Math.PI) / 4, speed: 16 },
    { entry: -0, heading: -Math.PI / 6, speed: 4 },
    { entry: 0.5, heading: (-5 * Math.PI) / 6, speed: 4 },
    { entry: 0.5, heading: -5 * (Math.PI / 6), speed: 4 },
  ];
  // The double of these 16 hex digits of bits: NaNs of other signs and payloads.
  const nan = (hex) => {
    const v = new DataView(new ArrayBuffer(8));
    v.setBigUint64(0, BigInt(`0x${hex}`));
    return v.getFloat64(0);
  };
  const refused = [
    ['entry NaN', { entry: NaN, heading: -1.5, speed: 4 }],
    ['heading NaN', { entry: 0.5, heading: NaN, speed: 4 }],
    ['heading a negative NaN', { entry: 0.5, heading: nan('fff8000000000001'), speed: 4 }],
    ['speed a signalling NaN', { entry: 0.5, heading: -1.5, speed: nan('7ff0000000000001') }],
    ['speed infinite', { entry: 0.5, heading: -1.5, speed: Infinity }],
    ['heading infinite', { entry: 0.5, heading: -Infinity, speed: 4 }],
    ['entry below 0', { entry: -0.01, heading: -1.5, speed: 4 }],
    ['entry above 1', { entry: 1.01, heading: -1.5, speed: 4 }],
    ['too near the net', { entry: 0.5, heading: -Math.PI / 6 + 0.01, speed: 4 }],
    ['along the net', { entry: 0.5, heading: 0, speed: 4 }],
    ['towards the net', { entry: 0.5, heading: Math.PI / 2, speed: 4 }],
    ['straight down, but a turn beyond', { entry: 0.5, heading: (3 * Math.PI) / 2, speed: 4 }],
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

describe('where the ball on the partner’s side comes in', () => {
  // The whole way round: the ball this side sends, the partner's field, the
  // partner's paddle centred where it lands (a straight return), and the
  // ball message that brings it back: it comes in where comesIn said.
  test('a straight return of every ball sent comes in at the mark', () => {
    let seed = 7;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
    for (let i = 0; i < 500; ++i) {
      const sent = { entry: random(), heading: MIN_BALL_HEADING + random() * (MAX_BALL_HEADING - MIN_BALL_HEADING), speed: 1 + random() * 7 };
      const there = entering(sent);
      const paddle = positionAt(there, timeToBaseline(there)).x;
      const back = returnBall(there, paddle);
      const mark = comesIn(sent);
      assert.ok(mark >= 0 && mark <= FIELD_WIDTH, `mark ${mark}`);
      // A paddle clamped at a wall is not centred on the ball: its return turns.
      if (Math.abs(back.heading - Math.PI / 2) > 1e-12) continue;
      near(entering(exitState(back)).x0, mark, `ball ${JSON.stringify(sent)}`);
    }
  });

  test('a serve comes in at the centre; a ball the partner refuses has no mark', () => {
    near(serveComesIn(), FIELD_WIDTH / 2, 'serve');
    near(serveComesIn(), entering(straightServe()).x0, 'serve');
    assert.equal(comesIn({ entry: 0.5, heading: 0, speed: 4 }), null);
    // Straight up the middle: back down the middle.
    near(comesIn({ entry: 0.5, heading: -Math.PI / 2, speed: 4 }), FIELD_WIDTH / 2, 'straight');
    // Off the right wall of the partner's field once: its left here.
    near(comesIn({ entry: 0.25, heading: -Math.PI / 4, speed: 4 }), FIELD_WIDTH - fold(1 + FIELD_DEPTH), 'wall');
  });
});
