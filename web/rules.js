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
