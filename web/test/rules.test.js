// The page's match rules: both sides of a match keep the same score through the
// server's tallies, the serve follows each point but the last, and the loser
// of the last point leaves.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { MATCH_POINTS, SERVE_DELAY_MS } from '../physics.js';
import {
  newMatch,
  ownMiss,
  tallyReceived,
  over,
  result,
  newClocks,
  expired,
  CUT_BALL_TIMEOUT_MS,
  END_NOTICE_TIMEOUT_MS,
  STALL_TIMEOUT_MS,
} from '../rules.js';

// A small seeded generator, so that every run plays the same matches.
function lcg(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

// Plays a match between two clients through a model of the server, which
// counts each player's tallies and sends the other player the new count. The
// player who misses is drawn; returns the two records and what each miss asked.
function play(points, random) {
  const side = [newMatch(points), newMatch(points)];
  const tallies = [0, 0];
  const misses = [];
  for (let i = 0; i < 4 * points; i++) {
    const loser = random() < 0.5 ? 0 : 1;
    const winner = 1 - loser;
    const action = ownMiss(side[loser]);
    misses.push({ loser, action });
    assert.ok(action.tally);
    tallies[loser] += 1;
    tallyReceived(side[winner], tallies[loser]);
    assert.equal(side[0].own, side[1].other, `after miss ${i + 1}`);
    assert.equal(side[1].own, side[0].other, `after miss ${i + 1}`);
    if (action.leave) return { side, misses };
  }
  assert.fail('the match did not end');
}

describe('a match seen from both sides', () => {
  for (const points of [1, 3, MATCH_POINTS, 21]) {
    test(`first to ${points}: both sides keep the same score and agree on the result`, () => {
      const random = lcg(points);
      for (let game = 0; game < 20; game++) {
        const { side, misses } = play(points, random);
        const last = misses.at(-1);
        const loser = side[last.loser];
        const winner = side[1 - last.loser];
        assert.deepEqual(result(loser), { own: loser.own, other: points, points, over: true, outcome: 'lost' });
        assert.deepEqual(result(winner), { own: points, other: loser.own, points, over: true, outcome: 'won' });
        assert.ok(over(winner) && over(loser));
        // Every point before the last is followed by the loser's serve.
        for (const { action } of misses.slice(0, -1)) {
          assert.deepEqual(action, { tally: true, leave: false, serveAfterMs: SERVE_DELAY_MS });
        }
        assert.deepEqual(last.action, { tally: true, leave: true, serveAfterMs: null });
      }
    });
  }
});

describe('one side', () => {
  test('a new match is first to seven unless told otherwise', () => {
    assert.deepEqual(newMatch(), { own: 0, other: 0, points: 7 });
    assert.deepEqual(result(newMatch(3)), { own: 0, other: 0, points: 3, over: false, outcome: null });
  });

  test('leaves after the last point, and a miss after the end asks for nothing', () => {
    const m = newMatch(2);
    assert.equal(ownMiss(m).serveAfterMs, SERVE_DELAY_MS);
    assert.equal(over(m), false);
    assert.deepEqual(ownMiss(m), { tally: true, leave: true, serveAfterMs: null });
    assert.deepEqual(ownMiss(m), { tally: false, leave: false, serveAfterMs: null });
    assert.equal(m.other, 2);
    assert.equal(result(m).outcome, 'lost');
  });

  test("takes the server's count as its own score, and wins at the points", () => {
    const m = newMatch(3);
    tallyReceived(m, 2);
    assert.equal(result(m).own, 2);
    assert.equal(over(m), false);
    tallyReceived(m, 3);
    assert.equal(result(m).outcome, 'won');
    assert.deepEqual(ownMiss(m), { tally: false, leave: false, serveAfterMs: null });
    assert.equal(m.other, 0);
  });
});

describe('the clocks that end every match', () => {
  const T = 100000; // a moment, in ms, from which the cases count
  const CASES = [
    { name: 'player one waiting for a partner: no bound', clocks: {}, at: T + 10 * STALL_TIMEOUT_MS, waiting: true, due: null },
    { name: 'a wait just short of the bound', clocks: { progress: T }, at: T + STALL_TIMEOUT_MS - 1, waiting: true, due: null },
    { name: 'a wait at the bound', clocks: { progress: T }, at: T + STALL_TIMEOUT_MS, waiting: true, due: 'stalled' },
    { name: 'a ball in play is no wait', clocks: { progress: T }, at: T + 2 * STALL_TIMEOUT_MS, waiting: false, due: null },
    { name: 'an unfinished message short of its bound', clocks: { progress: T, unfinished: T }, at: T + CUT_BALL_TIMEOUT_MS - 1, waiting: true, due: null },
    { name: 'an unfinished message at its bound', clocks: { progress: T, unfinished: T }, at: T + CUT_BALL_TIMEOUT_MS, waiting: true, due: 'drop' },
    { name: 'dropped before a wait that also ran out', clocks: { progress: T - STALL_TIMEOUT_MS, unfinished: T - CUT_BALL_TIMEOUT_MS }, at: T, waiting: true, due: 'drop' },
    { name: 'an unfinished message while a ball is in play', clocks: { progress: T, unfinished: T }, at: T + CUT_BALL_TIMEOUT_MS, waiting: false, due: 'drop' },
    { name: 'the winner before its bound', clocks: { progress: T, wonAt: T }, at: T + END_NOTICE_TIMEOUT_MS - 1, waiting: true, due: null },
    { name: 'the winner at its bound', clocks: { progress: T, wonAt: T }, at: T + END_NOTICE_TIMEOUT_MS, waiting: true, due: 'finish' },
    { name: 'the winner never stalls', clocks: { progress: T - STALL_TIMEOUT_MS, wonAt: T }, at: T + 1, waiting: true, due: null },
  ];
  for (const c of CASES)
    test(c.name, () => {
      assert.equal(expired({ ...newClocks(), ...c.clocks }, c.at, c.waiting), c.due);
    });

  test('the stall bound is longer than the slowest answer of a partner that follows the rules', () => {
    // The slowest ball a client sends: its return of the slowest accepted
    // ball (speed 1) at 45 degrees; it crosses the partner's field, and the
    // partner's return of it comes back to the net.
    const slowest = 1.06;
    const across = 5 / (slowest * Math.SQRT1_2);
    const back = 5 / (slowest * 1.06 * Math.SQRT1_2);
    // A cut-short ball: its bound, the straight serve down, its return up.
    const cut = CUT_BALL_TIMEOUT_MS / 1000 + 5 / 4 + 5 / (4 * 1.06 * Math.SQRT1_2);
    const longest = Math.max(across + back, cut);
    assert.ok(longest < 13.0, `${longest} s`);
    assert.ok(STALL_TIMEOUT_MS / 1000 - longest > 5, 'room for network delay and a slowed tab');
  });
});
