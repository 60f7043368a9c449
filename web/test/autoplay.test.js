// The page's automatic player: a planned return meets the ball within its aim,
// a planned miss misses it, the skill chooses between them, and the paddle's
// range bounds every target.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { planAim, AUTO_AIM, AUTO_MISS_GAP, AUTO_MISS_SPREAD } from '../autoplay.js';
import {
  FIELD_WIDTH,
  PADDLE_MIN_X,
  PADDLE_MAX_X,
  REACH,
  entering,
  positionAt,
  timeToBaseline,
  returnBall,
  serveState,
} from '../physics.js';

// A random() that gives these draws in turn, and counts them.
function draws(...values) {
  const next = () => {
    assert.ok(next.taken < values.length, 'drew more than expected');
    return values[next.taken++];
  };
  next.taken = 0;
  return next;
}

// A flight straight down onto the baseline at x.
const straightAt = (x) => entering({ entry: x / FIELD_WIDTH, heading: -Math.PI / 2, speed: 4 });
const landingOf = (flight) => positionAt(flight, timeToBaseline(flight)).x;
// Within rounding of where a ball straight down lands.
function near(actual, expected) {
  assert.ok(Math.abs(actual - expected) < 1e-12, `${actual}, expected ${expected}`);
}

// Flights of every kind a game brings: serves, from 0 to many wall reflections.
function flights(count) {
  let seed = 1;
  const random = () => {
    seed = (seed * 48271) % 2147483647;
    return (seed - 1) / 2147483646;
  };
  return Array.from({ length: count }, () => {
    const serve = serveState(random);
    return entering({ ...serve, entry: random(), speed: 1 + random() * 15 });
  });
}

describe('a planned return', () => {
  test('in mid-field: the drawn point within AUTO_AIM of REACH either side', () => {
    const flight = straightAt(2);
    near(planAim(flight, 1, draws(0.5, 0)), 2 - AUTO_AIM * REACH);
    near(planAim(flight, 1, draws(0.5, 0.5)), 2);
    near(planAim(flight, 1, draws(0.5, 1 - 2 ** -53)), 2 + AUTO_AIM * REACH);
  });

  test('off a corner: drawn among the points the paddle can reach', () => {
    const low = planAim(straightAt(0), 1, draws(0, 0));
    assert.equal(low, PADDLE_MIN_X);
    const high = planAim(straightAt(FIELD_WIDTH), 1, draws(0, 0.999999));
    assert.ok(high <= PADDLE_MAX_X && high > PADDLE_MAX_X - 0.01, `${high}`);
    assert.notEqual(returnBall(straightAt(0), low), null);
    assert.notEqual(returnBall(straightAt(FIELD_WIDTH), high), null);
  });

  test('every one meets its ball', () => {
    for (const flight of flights(2000)) {
      const aim = planAim(flight, 1);
      assert.ok(aim >= PADDLE_MIN_X && aim <= PADDLE_MAX_X, `${aim}`);
      assert.ok(Math.abs(aim - landingOf(flight)) <= AUTO_AIM * REACH + 1e-12);
      assert.notEqual(returnBall(flight, aim), null, JSON.stringify(flight));
    }
  });
});

describe('a planned miss', () => {
  test('to the left where there is room, else to the right', () => {
    const gap = REACH + AUTO_MISS_GAP;
    near(planAim(straightAt(3), 0, draws(0.5, 0)), 3 - gap);
    near(planAim(straightAt(1), 0, draws(0.5, 0)), 1 + gap);
    near(planAim(straightAt(3), 0, draws(0.5, 0.5)), 3 - (gap + 0.5 * AUTO_MISS_SPREAD));
    near(planAim(straightAt(FIELD_WIDTH), 0, draws(0.5, 0)), FIELD_WIDTH - gap);
  });

  test('every one misses its ball', () => {
    for (const flight of flights(2000)) {
      const aim = planAim(flight, 0);
      assert.ok(aim >= PADDLE_MIN_X && aim <= PADDLE_MAX_X, `${aim}`);
      assert.ok(Math.abs(aim - landingOf(flight)) >= REACH + AUTO_MISS_GAP - 1e-12);
      assert.equal(returnBall(flight, aim), null, JSON.stringify(flight));
    }
  });
});

describe('the skill', () => {
  test('a return when the first draw is below it, a miss otherwise; two draws each', () => {
    const flight = straightAt(2);
    const returning = draws(0.49, 0.5);
    assert.equal(returnBall(flight, planAim(flight, 0.5, returning)) !== null, true);
    assert.equal(returning.taken, 2);
    const missing = draws(0.5, 0.5);
    assert.equal(returnBall(flight, planAim(flight, 0.5, missing)), null);
    assert.equal(missing.taken, 2);
  });

  test('returns as often as it says', () => {
    const all = flights(4000);
    const returned = all.filter((flight) => returnBall(flight, planAim(flight, 0.7)) !== null).length;
    assert.ok(Math.abs(returned / all.length - 0.7) < 0.05, `${returned} of ${all.length}`);
  });
});
