// The game's physics for the page (docs/game.md): plain functions over plain
// objects, no DOM. A ball state is {entry, heading, speed} in the receiver's
// frame; a flight is {x0, y0, heading, speed}, a ball moving in a straight line
// from (x0, y0) at time 0, its x folded into the field by the side walls.
// Lengths in field units, times in seconds, angles in radians.

// The field as each player sees its own: x from its left (0) to its right,
// y from its baseline (0) to the net.
export const FIELD_WIDTH = 4;
export const FIELD_DEPTH = 5;
export const PADDLE_WIDTH = 0.8;
export const BALL_RADIUS = 0.08;
// The farthest a ball's centre may be from the paddle's centre and be returned.
export const REACH = PADDLE_WIDTH / 2 + BALL_RADIUS;
// The paddle's centre stays where the whole paddle is on the field.
export const PADDLE_MIN_X = PADDLE_WIDTH / 2;
export const PADDLE_MAX_X = FIELD_WIDTH - PADDLE_WIDTH / 2;
// A ball at exactly REACH is a hit; this much slack keeps it one whether the
// last bit of a cosine rounds up or down (implementations differ there).
export const HIT_TOLERANCE = 1e-9;
// Each return multiplies the speed, up to the cap (units per second).
export const SPEEDUP = 1.06;
export const MAX_SPEED = 8;
// The farthest a return turns the ball from straight up: off the paddle's end.
export const MAX_DEFLECTION = Math.PI / 4;
// A serve: its speed, the pause after the tally, its entry, and its headings
// -a with a drawn from [SERVE_MIN_ANGLE, SERVE_MAX_ANGLE], as the launch's.
export const SERVE_SPEED = 4;
export const SERVE_DELAY_MS = 1000;
export const SERVE_ENTRY = 0.5;
export const SERVE_MIN_ANGLE = Math.PI / 4;
export const SERVE_MAX_ANGLE = (3 * Math.PI) / 4;
// Points that win a match, unless the players set another count.
export const MATCH_POINTS = 7;
// Ball states a client accepts: an entry within [0, 1], a heading within
// these bounds, at least 30 degrees from the net, and a speed within these.
// The headings are compared as sent, never reduced by turns of 2π; the bounds
// are the binary64 values of the expressions, -0x1.4f1a6c638d03fp+1 and
// -0x1.0c152382d7365p-1 (docs/game.md), so that -Math.PI / 6 itself is in.
export const MIN_BALL_HEADING = (-5 * Math.PI) / 6;
export const MAX_BALL_HEADING = -Math.PI / 6;
export const MIN_BALL_SPEED = 1;
export const MAX_BALL_SPEED = 16;

// The walls fold a straight line into the field with this period: there and back.
const FOLD_PERIOD = 2 * FIELD_WIDTH;

// u taken into [0, FOLD_PERIOD]: where on the there-and-back a line at u is.
function wrap(u) {
  const m = u % FOLD_PERIOD;
  return m < 0 ? m + FOLD_PERIOD : m;
}

// u folded into [0, FIELD_WIDTH] by the side walls, which reflect the ball.
export function fold(u) {
  const m = wrap(u);
  return m <= FIELD_WIDTH ? m : FOLD_PERIOD - m;
}

// Whether the walls have turned a ball at u on a line moving across as dx
// does the other way: an odd number of reflections. At a wall (fold(u) is 0
// or FIELD_WIDTH) the ball has just met it and heads back into the field.
function turned(u, dx) {
  const x = fold(u);
  if (x === 0) return dx < 0;
  if (x === FIELD_WIDTH) return dx > 0;
  return wrap(u) > FIELD_WIDTH;
}

// Whether a received ball state is one a client plays; any other is replaced
// by the straight serve. Every comparison is false for a NaN, so a NaN fails;
// an infinity is beyond every bound; -0 compares equal to 0, so an entry of -0
// is played as 0 and a heading or speed of -0 refused as 0 is.
export function validBall(state) {
  if (state === null || typeof state !== 'object') return false;
  const { entry, heading, speed } = state;
  if (![entry, heading, speed].every((v) => typeof v === 'number')) return false;
  return (
    entry >= 0 &&
    entry <= 1 &&
    heading >= MIN_BALL_HEADING &&
    heading <= MAX_BALL_HEADING &&
    speed >= MIN_BALL_SPEED &&
    speed <= MAX_BALL_SPEED
  );
}

export function straightServe() {
  return { entry: SERVE_ENTRY, heading: -Math.PI / 2, speed: SERVE_SPEED };
}

// The state itself when valid, else the straight serve.
export function acceptedBall(state) {
  return validBall(state) ? state : straightServe();
}

// The flight of a received ball from where it crosses the net.
export function entering(state) {
  return { x0: state.entry * FIELD_WIDTH, y0: FIELD_DEPTH, heading: state.heading, speed: state.speed };
}

// Where a flight's straight line is across at time t, before the walls fold it.
function across(flight, t) {
  return flight.x0 + flight.speed * Math.cos(flight.heading) * t;
}

export function positionAt(flight, t) {
  return {
    x: fold(across(flight, t)),
    y: flight.y0 + flight.speed * Math.sin(flight.heading) * t,
  };
}

// Seconds until a flight heading for the baseline reaches it; Infinity for
// one going the other way.
export function timeToBaseline(flight) {
  const down = -flight.speed * Math.sin(flight.heading);
  return down > 0 ? flight.y0 / down : Infinity;
}

// Seconds until a flight heading for the net reaches it; Infinity for one
// going the other way.
export function timeToNet(flight) {
  const up = flight.speed * Math.sin(flight.heading);
  return up > 0 ? (FIELD_DEPTH - flight.y0) / up : Infinity;
}

// The return off a paddle centred at paddleX (taken within PADDLE_MIN_X ..
// PADDLE_MAX_X) when the flight reaches the baseline; null on a miss.
export function returnBall(flight, paddleX) {
  const x = positionAt(flight, timeToBaseline(flight)).x;
  const p = Math.min(PADDLE_MAX_X, Math.max(PADDLE_MIN_X, paddleX));
  if (!(Math.abs(x - p) <= REACH + HIT_TOLERANCE)) return null;
  const offset = Math.min(1, Math.max(-1, (x - p) / REACH));
  return {
    x0: x,
    y0: 0,
    heading: Math.PI / 2 - offset * MAX_DEFLECTION,
    speed: Math.min(flight.speed * SPEEDUP, MAX_SPEED),
  };
}

// The ball message, in the other player's frame, of a flight reaching the net:
// where it crosses and the heading it has there, both turned by a half turn.
// After an odd number of wall reflections the ball heads π - h, not h, so the
// message's heading is (π - h) - π = -h, else h - π.
export function exitState(flight) {
  const u = across(flight, timeToNet(flight));
  const x = fold(u);
  const heading = turned(u, Math.cos(flight.heading)) ? -flight.heading : flight.heading - Math.PI;
  return { entry: 1 - x / FIELD_WIDTH, heading, speed: flight.speed };
}

// A serve's ball message: from the centre of the net, a heading drawn
// uniformly from the launch's range (random() in [0, 1)), at SERVE_SPEED.
export function serveState(random = Math.random) {
  const a = SERVE_MIN_ANGLE + random() * (SERVE_MAX_ANGLE - SERVE_MIN_ANGLE);
  return { entry: SERVE_ENTRY, heading: -a, speed: SERVE_SPEED };
}

// Where a ball now on the partner's side will come into this field, across
// the net: `sent` is the ball message this side sent (the partner's frame).
// The partner's paddle meets it where it reaches the partner's baseline, and
// a straight return (the paddle's centre) crosses back over the net at that
// same x, which is FIELD_WIDTH - x here; a return off the paddle's side
// turns it by up to MAX_DEFLECTION. null for a state the partner would not
// play as it is (it plays the straight serve: see serveComesIn).
export function comesIn(sent) {
  if (!validBall(sent)) return null;
  const flight = entering(sent);
  return FIELD_WIDTH - positionAt(flight, timeToBaseline(flight)).x;
}

// Where the partner's serve comes in: every serve crosses the net's centre.
export function serveComesIn() {
  return entering(straightServe()).x0;
}
