// The page's game: joins the wire (protocol.js), the physics and the match
// rules (physics.js, rules.js), the automatic player (autoplay.js) and the
// screen (ui.js), one frame at a time.
import * as physics from './physics.js';
import * as rules from './rules.js';
import { planAim, AUTO_SPEED } from './autoplay.js';
import {
  connect,
  disconnect,
  sendBall,
  sendTally,
  sendLeave,
  unfinished,
  unfinishedSince,
  dropUnfinished,
} from './protocol.js';
import { COUNTDOWN_SECONDS, TAG_BALL } from './wire.js';
import { newScreen, resize, render, bindInput, FLASH_MS } from './ui.js';

// The server's countdown between player two's seat and its launch.
const COUNTDOWN_MS = COUNTDOWN_SECONDS * 1000;
// The paddle's speed under keys, in field units a second (under ?auto:
// autoplay.js).
const KEY_SPEED = 4.5;
// Earlier ball positions drawn as its trail.
const TRAIL_LENGTH = 8;
// A hidden tab gets no animation frames, but its game must go on (a ball
// returned or missed, sent on at the net, a serve): it steps on a timer, which
// the browser may slow down further.
const HIDDEN_STEP_MS = 100;
// ?points=N: the most a match can be played to, the tally count's 16 bits.
const MAX_POINTS = 65535;
// How often the match's clocks (rules.expired) and the waiting screen's timer
// are looked at: a timer rather than the frames, which stop while nothing
// moves and in a hidden tab.
const CLOCK_STEP_MS = 200;

// Phases the page can be in, and the words each shows.
const WORDS = {
  connecting: () => 'Connecting…',
  waiting: (g) => `Waiting for a partner · ${waitedText(g)}`,
  countdown: (g) => `Get ready: the ball comes in ${countdownSeconds(g)}`,
  playing: () => 'Playing',
  waitServe: () => 'Your point! Waiting for the serve',
  serving: () => 'Serving…',
  won: (g) => `You won ${scoreText(g)}`,
  lost: (g) => `You lost ${scoreText(g)}`,
  left: (g) => `Your partner left the game at ${scoreText(g)}`,
  stalled: () => 'The other player stopped responding',
  stopped: () => 'You stopped waiting',
  dropped: () => 'The connection to the server was lost',
  rejected: () => 'The server rejected this version of the game',
  unreachable: () => 'The server cannot be reached',
  notVirez: () => 'That is not a virez server',
};
// Phases after which nothing more happens on this connection; each offers
// to join the lobby again, with these words on the button.
const FINAL = new Set(['won', 'lost', 'left', 'stalled', 'stopped', 'dropped', 'rejected', 'unreachable', 'notVirez']);
const AGAIN_WORDS = { stopped: 'Join again', rejected: 'Try again', unreachable: 'Try again', notVirez: 'Try again' };
const AGAIN_DETAIL = 'Play again (or Enter) for a new match';
// Phases in which one may stop waiting.
const STOPPABLE = new Set(['connecting', 'waiting']);

function settings(search) {
  const params = new URLSearchParams(search);
  const auto = params.has('auto') ? Number(params.get('auto')) : null;
  const points = Number(params.get('points'));
  return {
    auto: auto !== null && Number.isFinite(auto) ? Math.min(1, Math.max(0, auto)) : null,
    points: Number.isInteger(points) && points > 0 && points <= MAX_POINTS ? points : physics.MATCH_POINTS,
    url: params.get('ws') ?? undefined,
  };
}

function scoreText(g) {
  const { own, other } = scores(g);
  return `${own}–${other}`;
}

function scores(g) {
  const r = rules.result(g.match);
  return { own: r.own, other: r.other };
}

// How long this page has waited for a partner, as m:ss.
function waitedText(g) {
  const seconds = Math.max(0, Math.floor((performance.now() - g.joinedAt) / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

function countdownSeconds(g) {
  return Math.max(1, Math.ceil((g.countdownEnd - performance.now()) / 1000));
}

const game = {
  settings: settings(location.search),
  phase: 'connecting',
  seat: null,
  match: null,
  conn: null,
  // The ball in this field: its flight, when it started (ms), and whether it
  // is on its way out after a return.
  ball: null,
  trail: [],
  paddle: physics.FIELD_WIDTH / 2,
  aim: null,
  countdownEnd: 0,
  serveAt: 0,
  lastFrame: null,
  frames: 0,
  // Where the ball was drawn in the last frame (null: not in this field).
  drawn: null,
  // The last hit or miss at the baseline: {kind, x, at (ms)}.
  flash: null,
  // Whether a frame is asked for, and the turn of the latest request.
  scheduled: false,
  turn: 0,
  // The clocks that end every match (rules.newClocks), when this page joined
  // the lobby, whether it has sent a ball or a tally in this game, and the
  // waiting screen's timer as last drawn.
  clocks: null,
  joinedAt: 0,
  sent: false,
  shownWait: null,
  returns: 0,
  // Connections opened: the first game's and each join after it.
  joins: 0,
};

const screen = newScreen(document.getElementById('field'), document.getElementById('stage'));
const input = bindInput(screen, () => wake());
const buttons = {
  again: document.getElementById('again'),
  stop: document.getElementById('stop'),
};
const text = {
  status: document.getElementById('status'),
  seat: document.getElementById('seat'),
  points: document.getElementById('points'),
  own: document.getElementById('own-score'),
  other: document.getElementById('other-score'),
};
text.points.textContent = `first to ${game.settings.points}`;

// The page animates while a match is live; before a partner comes and after
// the end it draws only when something changes.
function live() {
  return !FINAL.has(game.phase) && !STOPPABLE.has(game.phase);
}

// Whether this side waits for its partner (docs/game.md): no ball in its
// field or on its way out, no serve due, the match not over.
function waitingForPartner() {
  return ['countdown', 'playing', 'waitServe'].includes(game.phase) && game.ball === null;
}

// Asks for one frame. Each request has its turn; one overtaken by a newer
// request does nothing, so there is never more than one chain of frames.
function wake() {
  if (game.scheduled) return;
  game.scheduled = true;
  game.turn += 1;
  const turn = game.turn;
  const run = (now) => {
    if (turn === game.turn) frame(now);
  };
  if (document.hidden) setTimeout(() => run(performance.now()), HIDDEN_STEP_MS);
  else requestAnimationFrame(run);
}

// A frame asked for just before the tab was hidden would wait until it shows
// again: ask anew, by the other means.
document.addEventListener('visibilitychange', () => {
  game.scheduled = false;
  wake();
});

function setPhase(phase) {
  game.phase = phase;
  showButtons();
  wake();
}

// A ball in this field from `at` (ms): when its message came, or when the
// straight serve took the place of a cut-short one.
function receive(ball, at = performance.now()) {
  game.clocks.progress = at;
  const flight = physics.entering(physics.acceptedBall(ball));
  game.ball = { flight, start: at, outgoing: false };
  game.trail = [];
  game.aim = game.settings.auto === null ? null : planAim(flight, game.settings.auto);
  setPhase('playing');
}

// Each ball and tally sent is progress: the partner's answer is timed from it.
function messageSent() {
  game.clocks.progress = performance.now();
  game.sent = true;
}

function sendBallNow(state) {
  sendBall(game.conn, state);
  messageSent();
}

function onEvent(event) {
  switch (event.type) {
    case 'seat':
      game.seat = event.seat;
      if (event.seat === 2) {
        game.countdownEnd = performance.now() + COUNTDOWN_MS;
        // Player two waits from its seat: the launch comes after the countdown.
        game.clocks.progress = performance.now();
        setPhase('countdown');
      } else setPhase('waiting');
      break;
    case 'ball':
      if (!FINAL.has(game.phase)) receive(event.ball);
      break;
    case 'tally':
      if (FINAL.has(game.phase)) break;
      rules.tallyReceived(game.match, event.count);
      game.clocks.progress = performance.now();
      if (rules.over(game.match)) {
        // The loser's leave should follow; the clock bounds the wait for it.
        game.clocks.wonAt = game.clocks.progress;
        game.ball = null;
        setPhase('won');
      } else setPhase('waitServe');
      break;
    case 'ended':
      // Player two ended before it has played: its partner had gone while it
      // waited, which the server notices only once the game runs. Rather
      // than a game never played, the page joins the lobby again.
      if (game.seat === 2 && !game.sent && game.match.own === 0 && !FINAL.has(game.phase)) join();
      else if (!FINAL.has(game.phase)) setPhase('left');
      break;
    case 'closed':
      if (!FINAL.has(game.phase)) setPhase('dropped');
      break;
    case 'rejected':
    case 'unreachable':
    case 'notVirez':
      if (!FINAL.has(game.phase)) setPhase(event.type);
      break;
    default:
      break;
  }
}

// This side missed: the tally, then the leave or the serve to come.
function miss() {
  game.ball = null;
  sendTally(game.conn);
  messageSent();
  const outcome = rules.ownMiss(game.match);
  if (outcome.leave) {
    sendLeave(game.conn);
    setPhase('lost');
  } else {
    game.serveAt = performance.now() + outcome.serveAfterMs;
    setPhase('serving');
  }
}

// Moves the ball on to `now`: the return or the miss at the baseline, the
// ball message at the net.
function advanceBall(now) {
  const ball = game.ball;
  const t = (now - ball.start) / 1000;
  if (!ball.outgoing) {
    const arrival = physics.timeToBaseline(ball.flight);
    if (t < arrival) return physics.positionAt(ball.flight, t);
    const back = physics.returnBall(ball.flight, game.paddle);
    const landing = physics.positionAt(ball.flight, arrival).x;
    game.flash = { kind: back ? 'hit' : 'miss', x: landing, at: ball.start + arrival * 1000 };
    if (!back) {
      miss();
      return null;
    }
    game.ball = { flight: back, start: ball.start + arrival * 1000, outgoing: true };
    game.returns += 1;
    game.aim = null;
    return advanceBall(now);
  }
  if (t < physics.timeToNet(ball.flight)) return physics.positionAt(ball.flight, t);
  sendBallNow(physics.exitState(ball.flight));
  game.ball = null;
  return null;
}

function movePaddle(dt) {
  const low = physics.PADDLE_MIN_X;
  const high = physics.PADDLE_MAX_X;
  let target = null;
  let speed = KEY_SPEED;
  if (game.settings.auto !== null) {
    target = game.aim ?? physics.FIELD_WIDTH / 2;
    speed = AUTO_SPEED;
  } else if (input.left !== input.right) target = input.left ? low : high;
  else if (input.pointerX !== null) {
    game.paddle = Math.min(high, Math.max(low, input.pointerX));
    return;
  }
  if (target === null) return;
  const step = speed * dt;
  const gap = target - game.paddle;
  game.paddle = Math.abs(gap) <= step ? target : game.paddle + Math.sign(gap) * step;
  game.paddle = Math.min(high, Math.max(low, game.paddle));
}

function banner() {
  const g = game;
  switch (g.phase) {
    case 'connecting':
      return { title: 'Connecting…' };
    case 'waiting':
      return { title: 'Waiting for a partner', detail: `Waited ${waitedText(g)} · they serve first` };
    case 'countdown':
      return { title: String(countdownSeconds(g)), detail: 'You receive the first ball', big: true };
    case 'waitServe':
      return { title: 'Your point!', detail: 'Your partner serves next' };
    case 'serving':
      return { title: 'Your serve', detail: 'The ball goes over in a moment' };
    case 'won':
      return { title: `You won ${scoreText(g)}`, colour: '#7dffb0', detail: AGAIN_DETAIL };
    case 'lost':
      return { title: `You lost ${scoreText(g)}`, colour: '#ff8a5c', detail: AGAIN_DETAIL };
    case 'left':
      return { title: 'Your partner left', detail: `The match ended at ${scoreText(g)}` };
    case 'stalled':
      return {
        title: 'Partner not responding',
        detail: `Nothing came for ${rules.STALL_TIMEOUT_MS / 1000} s: the match ended at ${scoreText(g)}`,
      };
    case 'stopped':
      return { title: 'You stopped waiting', detail: 'Join again whenever you like' };
    case 'dropped':
      // A close from the server and the bridge's own end look alike here:
      // the bridge closes the WebSocket either way.
      return { title: 'Connection lost', detail: 'The server, or the bridge to it, closed the connection' };
    case 'rejected':
      return { title: 'Version rejected', detail: 'The server does not speak this version of the game' };
    case 'unreachable':
      return { title: 'Cannot reach the server', detail: 'Nothing answers at the game’s address' };
    case 'notVirez':
      return { title: 'Not a virez server', detail: 'Something else answered at the game’s address' };
    default:
      return null;
  }
}

// The buttons that belong to the phase: Play again (or its like) after the
// end, Stop waiting before a partner comes.
function showButtons() {
  const again = FINAL.has(game.phase);
  if (buttons.again.hidden === again) buttons.again.hidden = !again;
  const words = AGAIN_WORDS[game.phase] ?? 'Play again';
  if (again && buttons.again.textContent !== words) buttons.again.textContent = words;
  const stop = STOPPABLE.has(game.phase);
  if (buttons.stop.hidden === stop) buttons.stop.hidden = !stop;
}

function showText() {
  const seat = game.seat === null ? '\u00a0' : `player ${game.seat === 1 ? 'one' : 'two'}`;
  const words = WORDS[game.phase](game);
  const { own, other } = scores(game);
  if (text.status.textContent !== words) text.status.textContent = words;
  if (text.seat.textContent !== seat) text.seat.textContent = seat;
  if (text.own.textContent !== String(own)) text.own.textContent = String(own);
  if (text.other.textContent !== String(other)) text.other.textContent = String(other);
}

function frame(now) {
  game.scheduled = false;
  game.frames += 1;
  const dt = game.lastFrame === null ? 0 : Math.min(0.1, (now - game.lastFrame) / 1000);
  game.lastFrame = now;
  if (game.phase === 'countdown' && now >= game.countdownEnd) game.phase = 'playing';
  if (game.phase === 'serving' && now >= game.serveAt) {
    sendBallNow(physics.serveState());
    game.phase = 'playing';
  }
  movePaddle(dt);
  const position = game.ball ? advanceBall(now) : null;
  game.drawn = position;
  if (position) {
    game.trail.push(position);
    if (game.trail.length > TRAIL_LENGTH) game.trail.shift();
  } else game.trail = [];
  showText();
  showButtons();
  render(screen, {
    paddle: game.paddle,
    ball: position,
    trail: position ? game.trail.slice(0, -1) : [],
    banner: banner(),
    active: position !== null,
    flash: game.flash && now - game.flash.at < FLASH_MS ? { ...game.flash, age: now - game.flash.at } : null,
  });
  if (live() || input.left !== input.right) wake();
  else game.lastFrame = null;
}

globalThis.addEventListener('resize', () => {
  if (resize(screen)) wake();
});

// Where the ball in this field will reach the baseline, or null when none
// is on its way there.
function landing() {
  const ball = game.ball;
  if (!ball || ball.outgoing) return null;
  return physics.positionAt(ball.flight, physics.timeToBaseline(ball.flight)).x;
}

// What the page's tests read: the phase, the seat, the scores, the words
// shown, the number of frames drawn, where the ball was last drawn, the
// paddle, where the incoming ball lands, the returns made and the joins.
globalThis.virezState = () => ({
  phase: game.phase,
  seat: game.seat,
  ...scores(game),
  frames: game.frames,
  ball: game.drawn,
  paddle: game.paddle,
  landing: landing(),
  returns: game.returns,
  joins: game.joins,
  words: WORDS[game.phase](game),
});

// Looks at the match's clocks: a message left unfinished is dropped (a
// cut-short ball played as the straight serve), the winner leaves when no
// ended notice came, a side left waiting leaves its partner. The waiting
// screen's timer is drawn anew each second.
function watchClocks() {
  const now = performance.now();
  const clocks = game.clocks;
  if (game.conn && !FINAL.has(game.phase)) {
    clocks.unfinished = unfinishedSince(game.conn);
    // Player one's match starts with the first byte of its game, whole or
    // not: its clock runs from that byte.
    if (clocks.unfinished !== null) clocks.progress ??= clocks.unfinished;
  }
  switch (FINAL.has(game.phase) && game.phase !== 'won' ? null : rules.expired(clocks, now, waitingForPartner())) {
    case 'drop': {
      const ball = unfinished(game.conn) === TAG_BALL;
      const due = clocks.unfinished + rules.CUT_BALL_TIMEOUT_MS;
      dropUnfinished(game.conn);
      clocks.unfinished = null;
      // Player one waiting for a partner has had the first byte of its game:
      // its first ball, cut short, is replaced too. The straight serve flies
      // from the moment the bound ran out, not from this look at the clocks.
      if (ball && (waitingForPartner() || game.phase === 'waiting')) receive(physics.straightServe(), due);
      break;
    }
    case 'finish':
      clocks.wonAt = null;
      sendLeave(game.conn);
      break;
    case 'stalled':
      sendLeave(game.conn);
      setPhase('stalled');
      break;
    default:
      break;
  }
  if (game.phase === 'waiting') {
    const shown = waitedText(game);
    if (shown !== game.shownWait) {
      game.shownWait = shown;
      wake();
    }
  }
}

// Joins the lobby on a new connection, with a new match, leaving any
// connection before it: the page's first game and each Play again.
function join() {
  if (game.conn) disconnect(game.conn);
  Object.assign(game, {
    phase: 'connecting',
    seat: null,
    match: rules.newMatch(game.settings.points),
    clocks: rules.newClocks(),
    ball: null,
    trail: [],
    paddle: physics.FIELD_WIDTH / 2,
    aim: null,
    flash: null,
    sent: false,
    joinedAt: performance.now(),
    shownWait: null,
    joins: game.joins + 1,
  });
  // Events of a connection left behind are not this game's.
  const conn = connect({ url: game.settings.url, onEvent: (event) => game.conn === conn && onEvent(event) });
  game.conn = conn;
  wake();
}

// Stops waiting for a partner: the connection closes, and the page can join
// again. (The server notices a player one gone only when a partner comes.)
function stopWaiting() {
  if (!STOPPABLE.has(game.phase)) return;
  setPhase('stopped');
  disconnect(game.conn);
}

buttons.again.addEventListener('click', () => FINAL.has(game.phase) && join());
buttons.stop.addEventListener('click', stopWaiting);
// Enter plays again after the end (a focused button takes Enter itself);
// Escape stops waiting.
globalThis.addEventListener('keydown', (event) => {
  if (event.key === 'Enter' && FINAL.has(game.phase) && document.activeElement !== buttons.again) {
    event.preventDefault();
    join();
  } else if (event.key === 'Escape' && STOPPABLE.has(game.phase)) {
    event.preventDefault();
    stopWaiting();
  }
});

setInterval(watchClocks, CLOCK_STEP_MS);
join();
