// What the page says beyond its field: the document's title, so that a tab
// in the background tells how the match stands, and the one line read out to
// screen readers, which changes only when the score, the outcome or the
// phase does (never with a clock). Plain functions, no DOM.

// The name after every title.
export const NAME = 'virez';

// The score as the page writes it everywhere: own first, an en dash.
export function scoreText(own, other) {
  return `${own}–${other}`;
}

// The title for a phase and the score {own, other}.
export function pageTitle(phase, { own, other }) {
  const score = scoreText(own, other);
  const words = {
    connecting: 'Connecting…',
    waiting: 'Waiting for a partner',
    roomWaiting: 'Waiting for your friend',
    countdown: 'Get ready',
    playing: `Playing ${score}`,
    waitServe: `Your point ${score}`,
    serving: `Your serve ${score}`,
    won: `You won ${score}`,
    lost: `You lost ${score}`,
    left: `Partner left at ${score}`,
    stalled: `Partner not responding at ${score}`,
    stopped: 'Stopped waiting',
    roomEnded: 'Your friend did not come',
    badRoom: 'Room link not valid',
    dropped: 'Connection lost',
    rejected: 'Version rejected',
    unreachable: 'Server not reachable',
    notVirez: 'Not a virez server',
  }[phase];
  return words ? `${words} · ${NAME}` : NAME;
}

// Phases of a match under way: the announcement is the score alone, so the
// moves between them (a ball in, a serve, a point) say nothing until the
// score itself changes.
const IN_PLAY = new Set(['playing', 'waitServe', 'serving']);

// The line for screen readers (an aria-live region), for a phase and the
// score. The same inputs give the same line, so a page that sets it only when
// it differs announces each change once.
export function announcement(phase, { own, other }) {
  const score = scoreText(own, other);
  if (IN_PLAY.has(phase)) return own + other === 0 ? 'The match has begun' : `Score: you ${own}, partner ${other}`;
  const words = {
    connecting: 'Connecting',
    waiting: 'Waiting for a partner',
    roomWaiting: 'Waiting for your friend: send them the link',
    countdown: 'Your partner is here: the ball comes in a few seconds',
    won: `You won ${score}`,
    lost: `You lost ${score}`,
    left: `Your partner left the game at ${score}`,
    stalled: `Your partner stopped responding at ${score}`,
    stopped: 'You stopped waiting',
    roomEnded: 'Your friend did not come: you can wait again',
    badRoom: 'This room link is not valid',
    dropped: 'The connection to the server was lost',
    rejected: 'The server rejected this version of the game',
    unreachable: 'The server cannot be reached',
    notVirez: 'That is not a virez server',
  }[phase];
  return words ?? '';
}
