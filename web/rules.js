// The match's score and serve rules for the page (docs/game.md): plain
// functions over a plain match object {own, other, points}, no DOM. own is
// this player's score, the last count the server sent; other is the partner's,
// this player's own count of its misses; points win the match.
import { MATCH_POINTS, SERVE_DELAY_MS } from './physics.js';

export function newMatch(points = MATCH_POINTS) {
  return { own: 0, other: 0, points };
}

export function over(match) {
  return match.own >= match.points || match.other >= match.points;
}

// This player missed the ball: a point for the partner. Says what to do: send
// the tally; then leave (the point ended the match) or serve after
// serveAfterMs. A miss after the end counts for nothing and asks for nothing.
export function ownMiss(match) {
  if (over(match)) return { tally: false, leave: false, serveAfterMs: null };
  match.other += 1;
  const leave = over(match);
  return { tally: true, leave, serveAfterMs: leave ? null : SERVE_DELAY_MS };
}

// The server's count of this player's points.
export function tallyReceived(match, count) {
  match.own = count;
}

// The scores and how the match stands: outcome 'won', 'lost' or null while
// it is being played.
export function result(match) {
  let outcome = null;
  if (match.own >= match.points) outcome = 'won';
  else if (match.other >= match.points) outcome = 'lost';
  return { own: match.own, other: match.other, points: match.points, over: outcome !== null, outcome };
}

// How every match ends (docs/game.md, "Every match ends"), in ms: the
// winner's wait for the ended notice after its winning tally, after which it
// leaves; how long a message begun in the server's stream may stay
// unfinished before it is dropped (a ball cut short in transit, played as the
// straight serve when this side waits); how long a wait for the partner may
// last without a ball or a tally before this side leaves.
export const END_NOTICE_TIMEOUT_MS = 2000;
export const CUT_BALL_TIMEOUT_MS = 2000;
export const STALL_TIMEOUT_MS = 20000;

// The clocks of one side's match, each a moment in ms or null: progress, the
// last ball or tally sent or received, from which a wait is timed (null while
// player one waits for a partner, a wait without a bound); unfinished, when
// the message that stands unfinished in the stream began; wonAt, when the
// winning tally came.
export function newClocks() {
  return { progress: null, unfinished: null, wonAt: null };
}

// Which clock has run out at `now` for a side that is `waiting` (no ball in
// its field or on its way out, no serve due): 'drop', drop the unfinished
// message, and play the straight serve in its place when it was a ball and
// the side waits; 'finish', the winner leaves; 'stalled', the side leaves, the
// other player having stopped responding; null while none has.
export function expired(clocks, now, waiting) {
  if (clocks.unfinished !== null && now - clocks.unfinished >= CUT_BALL_TIMEOUT_MS) return 'drop';
  if (clocks.wonAt !== null) return now - clocks.wonAt >= END_NOTICE_TIMEOUT_MS ? 'finish' : null;
  if (waiting && clocks.progress !== null && now - clocks.progress >= STALL_TIMEOUT_MS) return 'stalled';
  return null;
}
