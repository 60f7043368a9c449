// The page's automatic player (?auto=SKILL, a probability from 0 to 1): where
// its paddle goes for a ball on its way to the baseline, and how fast it
// moves there. Plain functions over the physics' flights (physics.js), no DOM.
import { positionAt, timeToBaseline, PADDLE_MIN_X, PADDLE_MAX_X, REACH } from './physics.js';

// The paddle's speed under the automatic player, in field units a second.
export const AUTO_SPEED = 5;
// How it aims: a return lands within this share of REACH from the paddle's
// centre, at a point drawn among those the paddle's range lets meet the ball
// (so that returns off a corner vary too); a planned miss stays this far
// beyond REACH, plus up to AUTO_MISS_SPREAD more.
export const AUTO_AIM = 0.9;
export const AUTO_MISS_GAP = 0.2;
export const AUTO_MISS_SPREAD = 0.4;

// The paddle's target for an incoming flight: a return with probability
// `skill`, otherwise a miss to whichever side has room. random() in [0, 1)
// is drawn once for the choice, then once for the point.
export function planAim(flight, skill, random = Math.random) {
  const landing = positionAt(flight, timeToBaseline(flight)).x;
  const low = PADDLE_MIN_X;
  const high = PADDLE_MAX_X;
  if (random() < skill) {
    const from = Math.max(low, landing - AUTO_AIM * REACH);
    const to = Math.min(high, landing + AUTO_AIM * REACH);
    return from < to ? from + random() * (to - from) : Math.min(high, Math.max(low, landing));
  }
  const gap = REACH + AUTO_MISS_GAP + random() * AUTO_MISS_SPREAD;
  return landing - gap >= low ? landing - gap : Math.min(high, landing + gap);
}
