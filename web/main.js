// The page's game: joins the wire (protocol.js), the physics and the match
// rules (physics.js, rules.js), the automatic player (autoplay.js), rooms
// (room.js), the title and announcements (words.js) and the screen (ui.js),
// one frame at a time.
//
// Which door: a page opened with ?room=CODE plays the friend who has the
// same link, through the room door, and never opens the public door; one
// opened with ?friend makes a room at once, likewise. Any other page joins
// the public door as it loads (whoever comes next); while it waits there, and
// after a match, Play a friend leaves the public door first (its connection
// closed before the room's is opened) and then waits in a new room: a page
// going to a friend is in no stranger's game.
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
  defaultUrl,
} from './protocol.js';
import { COUNTDOWN_SECONDS, TAG_BALL, ROOM_WAIT_SECONDS } from './wire.js';
import { newScreen, resize, render, bindInput, FLASH_MS } from './ui.js';
import { newCode, parseCode, codeProblem, roomLink, roomHello, roomUrl, ROOM_PARAM } from './room.js';
import { pageTitle, announcement } from './words.js';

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
  roomWaiting: (g) => `Waiting for your friend… · ${waitedText(g)}`,
  countdown: (g) => `Get ready: the ball comes in ${countdownSeconds(g)}`,
  playing: () => 'Playing',
  waitServe: () => 'Your point! Waiting for the serve',
  serving: () => 'Serving…',
  won: (g) => `You won ${scoreText(g)}`,
  lost: (g) => `You lost ${scoreText(g)}`,
  left: (g) => `Your partner left the game at ${scoreText(g)}`,
  stalled: () => 'The other player stopped responding',
  stopped: () => 'You stopped waiting',
  roomEnded: () => `Your friend did not come within ${ROOM_WAIT_SECONDS / 60} minutes`,
  badRoom: () => 'This room link is not valid',
  dropped: () => 'The connection to the server was lost',
  rejected: () => 'The server rejected this version of the game',
  unreachable: () => 'The server cannot be reached',
  notVirez: () => 'That is not a virez server',
};
// Phases after which nothing more happens on this connection; each offers
// to join the lobby again, with these words on the button.
const FINAL = new Set([
  'won',
  'lost',
  'left',
  'stalled',
  'stopped',
  'roomEnded',
  'badRoom',
  'dropped',
  'rejected',
  'unreachable',
  'notVirez',
]);
const AGAIN_WORDS = {
  stopped: 'Join again',
  roomEnded: 'Wait again',
  rejected: 'Try again',
  unreachable: 'Try again',
  notVirez: 'Try again',
};
// In a room, Play again is a rematch: the same code, the first back waits.
const ROOM_AGAIN_WORDS = { ...AGAIN_WORDS, stopped: 'Wait again' };
// Phases in which one may stop waiting.
const STOPPABLE = new Set(['connecting', 'waiting', 'roomWaiting']);
// A finger rather than a mouse and keys: hints for it, not for keys.
const TOUCH = globalThis.matchMedia?.('(pointer: coarse)').matches || 'ontouchstart' in globalThis;

// ?room=CODE: {code}, or {error} for a code the server would refuse
// (room.js); null without it. ?friend: a new room.
function settings(search) {
  const params = new URLSearchParams(search);
  let room = params.has(ROOM_PARAM) ? parseCode(params.get(ROOM_PARAM)) : null;
  if (room === null && params.has('friend')) room = { code: newCode(), made: true };
  const auto = params.has('auto') ? Number(params.get('auto')) : null;
  const points = Number(params.get('points'));
  return {
    auto: auto !== null && Number.isFinite(auto) ? Math.min(1, Math.max(0, auto)) : null,
    points: Number.isInteger(points) && points > 0 && points <= MAX_POINTS ? points : physics.MATCH_POINTS,
    url: params.get('ws') ?? undefined,
    room,
  };
}

function scoreText(g) {
  const { own, other } = scores(g);
  return `${own}–${other}`;
}

// What Play again does after the end, in words below the banner.
function againDetail() {
  if (game.room) return TOUCH ? 'Play again for a rematch with your friend' : 'Play again (or Enter): a rematch, same room';
  return TOUCH ? 'Tap Play again for a new match' : 'Play again (or Enter) for a new match';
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
  // The room's code while this page plays a friend (null: the public door),
  // and where the ball on the partner's side will come in (field x, or null).
  room: null,
  comingIn: null,
  // The title and the announcement as last set.
  title: null,
  said: null,
};

const screen = newScreen(document.getElementById('field'), document.getElementById('stage'));
const input = bindInput(screen, () => wake());
const buttons = {
  again: document.getElementById('again'),
  stop: document.getElementById('stop'),
  friend: document.getElementById('friend'),
  public: document.getElementById('public'),
  copy: document.getElementById('copy'),
};
const friendPanel = {
  panel: document.getElementById('friend-panel'),
  link: document.getElementById('room-link'),
  note: document.getElementById('copy-note'),
};
document.getElementById('help').textContent = TOUCH
  ? 'Move your paddle with a finger: slide anywhere on the screen.'
  : 'Move with ← → or A D, or the mouse.';
const text = {
  status: document.getElementById('status'),
  seat: document.getElementById('seat'),
  points: document.getElementById('points'),
  own: document.getElementById('own-score'),
  other: document.getElementById('other-score'),
  announce: document.getElementById('announce'),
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
  game.comingIn = null;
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
  game.comingIn = physics.comesIn(state);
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
      } else setPhase(game.room ? 'roomWaiting' : 'waiting');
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
        game.comingIn = null;
        setPhase('won');
      } else {
        // The partner serves next, from the net's centre.
        game.comingIn = physics.serveComesIn();
        setPhase('waitServe');
      }
      break;
    case 'ended':
      // Player two ended before it has played: its partner had gone while it
      // waited, which the server notices only once the game runs. Rather
      // than a game never played, the page joins the lobby again.
      // Player one of a room hears DD only when its room has ended: no
      // friend came within ROOM_WAIT_SECONDS, or the server gave it up.
      if (game.seat === 2 && !game.sent && game.match.own === 0 && !FINAL.has(game.phase)) join();
      else if (game.phase === 'roomWaiting') setPhase('roomEnded');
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
  game.comingIn = null;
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
    case 'roomWaiting':
      return {
        title: 'Waiting for your friend…',
        detail: `Waited ${waitedText(g)} · the room stays open ${ROOM_WAIT_SECONDS / 60} minutes`,
      };
    case 'roomEnded':
      return { title: 'Your friend did not come', detail: 'The room closed after 10 minutes: wait again, same link' };
    case 'badRoom':
      return { title: 'This room link is not valid', detail: codeProblem(game.settings.room) };
    case 'countdown':
      return { title: String(countdownSeconds(g)), detail: 'You receive the first ball', big: true };
    case 'waitServe':
      return { title: 'Your point!', detail: 'Your partner serves next' };
    case 'serving':
      return { title: 'Your serve', detail: 'The ball goes over in a moment' };
    case 'won':
      return { title: `You won ${scoreText(g)}`, tone: 'won', detail: againDetail() };
    case 'lost':
      return { title: `You lost ${scoreText(g)}`, tone: 'lost', detail: againDetail() };
    case 'left':
      return { title: 'Your partner left', detail: `The match ended at ${scoreText(g)}` };
    case 'stalled':
      return {
        title: 'Partner not responding',
        detail: `Nothing came for ${rules.STALL_TIMEOUT_MS / 1000} s: the match ended at ${scoreText(g)}`,
      };
    case 'stopped':
      return { title: 'You stopped waiting', detail: g.room ? 'Wait again for your friend, same link' : 'Join again whenever you like' };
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
// The buttons that belong to the phase: Play again (or its like) after the
// end, in a room a rematch there, beside Play whoever is next; Play a friend
// while waiting at the public door and after its match; Stop waiting before
// a partner comes; the friend's link while waiting in a room.
function showButtons() {
  const phase = game.phase;
  const again = FINAL.has(phase) && phase !== 'badRoom';
  const words = (game.room ? ROOM_AGAIN_WORDS : AGAIN_WORDS)[phase] ?? 'Play again';
  show(buttons.again, again, words);
  show(buttons.stop, STOPPABLE.has(phase));
  show(buttons.public, phase === 'badRoom' || (game.room !== null && FINAL.has(phase)), 'Play whoever is next');
  const friend = phase === 'badRoom' || (game.room === null && (FINAL.has(phase) || STOPPABLE.has(phase)));
  show(buttons.friend, friend, phase === 'badRoom' ? 'New room' : 'Play a friend');
  const link = phase === 'roomWaiting';
  if (friendPanel.panel.hidden === link) friendPanel.panel.hidden = !link;
}

function show(button, shown, words = null) {
  if (button.hidden === shown) button.hidden = !shown;
  if (shown && words !== null && button.textContent !== words) button.textContent = words;
}

function showText() {
  const seat = game.seat === null ? '\u00a0' : `player ${game.seat === 1 ? 'one' : 'two'}`;
  const words = WORDS[game.phase](game);
  const { own, other } = scores(game);
  if (text.status.textContent !== words) text.status.textContent = words;
  if (text.seat.textContent !== seat) text.seat.textContent = seat;
  if (text.own.textContent !== String(own)) text.own.textContent = String(own);
  if (text.other.textContent !== String(other)) text.other.textContent = String(other);
  // Set only when they differ: a live region announces each change once.
  const title = pageTitle(game.phase, { own, other });
  if (title !== game.title) document.title = game.title = title;
  const said = announcement(game.phase, { own, other });
  if (said !== game.said) text.announce.textContent = game.said = said;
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
    comingIn: position === null && game.ball === null && !FINAL.has(game.phase) ? game.comingIn : null,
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
  room: game.room,
  link: game.room ? roomLink(location.href, game.room) : null,
  comingIn: game.comingIn,
  problem: game.phase === 'badRoom' ? codeProblem(game.settings.room) : null,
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
  if (game.phase === 'waiting' || game.phase === 'roomWaiting') {
    const shown = waitedText(game);
    if (shown !== game.shownWait) {
      game.shownWait = shown;
      wake();
    }
  }
}

// Joins on a new connection, with a new match, leaving any connection before
// it: the page's first game and each Play again. At the room door when the
// page plays a friend (game.room), else at the public door.
function join() {
  if (game.conn) disconnect(game.conn);
  game.conn = null;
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
    comingIn: null,
    joins: game.joins + 1,
  });
  // Events of a connection left behind are not this game's.
  const onConnEvent = (event) => game.conn === conn && onEvent(event);
  const conn = game.room
    ? connect({ url: roomUrl(game.settings.url ?? defaultUrl()), hello: roomHello(game.room), onEvent: onConnEvent })
    : connect({ url: game.settings.url, onEvent: onConnEvent });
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

// Plays a friend in a room: a new code, or the one given. The link goes in
// the address bar too, so that a reload comes back to the same room.
function playFriend(code = newCode()) {
  game.room = code;
  history.replaceState(null, '', roomLink(location.href, code));
  friendPanel.link.value = roomLink(location.href, code);
  friendPanel.note.textContent = '';
  buttons.copy.textContent = 'Copy';
  join();
}

// Leaves the room for the public door, the address bar along with it.
function playPublic() {
  game.room = null;
  const url = new URL(location.href);
  url.searchParams.delete(ROOM_PARAM);
  url.searchParams.delete('friend');
  history.replaceState(null, '', url.href);
  join();
}

// Copies the friend's link: the clipboard where the browser gives it (a
// secure context), else the link's field selected for the player to copy.
async function copyLink() {
  const link = friendPanel.link.value;
  try {
    await navigator.clipboard.writeText(link);
    buttons.copy.textContent = 'Copied';
    friendPanel.note.textContent = 'Link copied: send it to your friend';
  } catch {
    friendPanel.link.focus();
    friendPanel.link.select();
    friendPanel.note.textContent = TOUCH ? 'The link is selected: copy it from the menu' : 'The link is selected: press Ctrl+C to copy it';
  }
}

buttons.again.addEventListener('click', () => FINAL.has(game.phase) && game.phase !== 'badRoom' && join());
buttons.stop.addEventListener('click', stopWaiting);
buttons.friend.addEventListener('click', () => playFriend());
buttons.public.addEventListener('click', playPublic);
buttons.copy.addEventListener('click', copyLink);
friendPanel.link.addEventListener('focus', () => friendPanel.link.select());
// Enter plays again after the end (a focused button takes Enter itself);
// Escape stops waiting.
globalThis.addEventListener('keydown', (event) => {
  const focused = document.activeElement;
  if (event.key === 'Enter' && FINAL.has(game.phase) && game.phase !== 'badRoom' && !(focused instanceof HTMLButtonElement)) {
    event.preventDefault();
    join();
  } else if (event.key === 'Escape' && STOPPABLE.has(game.phase)) {
    event.preventDefault();
    stopWaiting();
  }
});

setInterval(watchClocks, CLOCK_STEP_MS);
// The first game: the room of the link, a room made for ?friend, or the
// public door; a link whose code the server would refuse opens nothing.
const room = game.settings.room;
if (room?.code) playFriend(room.code);
else if (room) {
  game.match = rules.newMatch(game.settings.points);
  setPhase('badRoom');
} else join();
