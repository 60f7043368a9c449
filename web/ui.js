// The screen: draws one player's field on the canvas and reads the paddle's
// input (keys, mouse, touch). Knows nothing of the wire or the rules.
import { FIELD_WIDTH, FIELD_DEPTH, PADDLE_WIDTH, BALL_RADIUS } from './physics.js';

// Room around the field, in field units: above the net for the partner's
// side, below the baseline for the paddle, beside the walls for their lines
// and the paddle's glow.
const MARGIN_TOP = 0.35;
const MARGIN_BOTTOM = 0.3;
export const MARGIN_SIDE = 0.2;
// The paddle's drawn thickness and how far its face sits above the baseline.
const PADDLE_THICKNESS = 0.11;
// The ball drawn a little larger than its radius in the rules, so that at
// small sizes it stays visible; the hit test is the physics' REACH either way.
const BALL_DRAWN_RADIUS = BALL_RADIUS * 1.25;
// Never let a phone's 3x screen cost more than twice the pixels' work.
const MAX_PIXEL_RATIO = 2;
// How long a hit's ring and a miss's burst stay on the baseline, in ms, and
// how wide they grow, in field units.
export const FLASH_MS = 450;
const FLASH_RADIUS = 0.45;

// Every colour the canvas draws with. Text is opaque, or sits on an opaque
// panel, so that its contrast is known: TEXT_ON lists each text colour with
// what it is drawn on (web/test/contrast.test.js checks every pair against
// WCAG's 4.5:1).
export const COLOURS = {
  field: ['#12305a', '#0d2140'],
  lines: 'rgba(200, 220, 255, 0.55)',
  faint: 'rgba(200, 220, 255, 0.12)',
  net: '#e8eefc',
  paddle: '#4fd8ff',
  ball: '#ffd34d',
  hit: '79, 216, 255',
  miss: '255, 92, 92',
  partner: 'rgba(255, 138, 92, 0.10)',
  partnerText: '#ff8a5c',
  // The mark at the net where the ball will come back in.
  comingIn: '#ffd34d',
  overlay: 'rgba(8, 12, 28, 0.72)',
  title: '#ffffff',
  detail: '#c6d2ee',
  // The end's titles.
  won: '#7dffb0',
  lost: '#ff8a5c',
};

// What is behind the canvas where it is lightest: the top of the page's
// background gradient (style.css), seen through the canvas's clear pixels.
export const PAGE_BEHIND = '#1a2446';

// Each text the canvas draws, its colour and what it is drawn on, bottom
// layer first (a colour with alpha is laid over the one before it).
export const TEXT_ON = [
  { text: 'the partner’s side label', colour: COLOURS.partnerText, on: [PAGE_BEHIND, COLOURS.partner] },
  ...['title', 'detail', 'won', 'lost'].map((name) => ({
    text: `the banner's ${name}`,
    colour: COLOURS[name],
    on: [COLOURS.field[0], COLOURS.overlay],
  })),
];

// The screen's record: the canvas, its 2-D context and the current scale.
export function newScreen(canvas, stage) {
  const screen = {
    canvas,
    stage,
    context: canvas.getContext('2d'),
    unit: 1,
    ratio: 1,
    cssWidth: 0,
    cssHeight: 0,
  };
  resize(screen);
  return screen;
}

export const TOTAL_WIDTH = FIELD_WIDTH + 2 * MARGIN_SIDE;
const TOTAL_HEIGHT = FIELD_DEPTH + MARGIN_TOP + MARGIN_BOTTOM;

// Fits the canvas into its stage at the field's proportions, at the device's
// pixel density. Returns whether anything changed.
export function resize(screen) {
  const room = screen.stage.getBoundingClientRect();
  const unit = Math.max(20, Math.min(room.width / TOTAL_WIDTH, room.height / TOTAL_HEIGHT));
  const cssWidth = Math.floor(unit * TOTAL_WIDTH);
  const cssHeight = Math.floor(unit * TOTAL_HEIGHT);
  const ratio = Math.min(globalThis.devicePixelRatio || 1, MAX_PIXEL_RATIO);
  if (cssWidth === screen.cssWidth && cssHeight === screen.cssHeight && ratio === screen.ratio)
    return false;
  Object.assign(screen, { unit, ratio, cssWidth, cssHeight });
  screen.canvas.style.width = `${cssWidth}px`;
  screen.canvas.style.height = `${cssHeight}px`;
  screen.canvas.width = Math.round(cssWidth * ratio);
  screen.canvas.height = Math.round(cssHeight * ratio);
  return true;
}

// Field coordinates to CSS pixels: x from the left wall, y up from the
// baseline (the net at the top).
function px(screen, x) {
  return (MARGIN_SIDE + x) * screen.unit;
}
function py(screen, y) {
  return (MARGIN_TOP + FIELD_DEPTH - y) * screen.unit;
}

// The field x under a CSS-pixel offset from the canvas's left edge.
export function fieldX(screen, offsetX) {
  return offsetX / screen.unit - MARGIN_SIDE;
}

function roundedRect(c, x, y, w, h, r) {
  c.beginPath();
  c.moveTo(x + r, y);
  c.arcTo(x + w, y, x + w, y + h, r);
  c.arcTo(x + w, y + h, x, y + h, r);
  c.arcTo(x, y + h, x, y, r);
  c.arcTo(x, y, x + w, y, r);
  c.closePath();
}

function drawField(screen) {
  const c = screen.context;
  const u = screen.unit;
  const left = px(screen, 0);
  const right = px(screen, FIELD_WIDTH);
  const net = py(screen, FIELD_DEPTH);
  const base = py(screen, 0);

  // The partner's side beyond the net.
  c.fillStyle = COLOURS.partner;
  c.fillRect(left, 0, right - left, net);
  c.fillStyle = COLOURS.partnerText;
  c.font = `700 ${Math.max(9, u * 0.085)}px system-ui, 'DejaVu Sans', sans-serif`;
  c.textAlign = 'center';
  c.textBaseline = 'middle';
  c.fillText('PARTNER’S SIDE', (left + right) / 2, net * 0.42);

  const gradient = c.createLinearGradient(0, net, 0, base);
  gradient.addColorStop(0, COLOURS.field[0]);
  gradient.addColorStop(1, COLOURS.field[1]);
  c.fillStyle = gradient;
  c.fillRect(left, net, right - left, base - net);

  // Faint lengthwise lanes and the centre line, for a sense of depth.
  c.strokeStyle = COLOURS.faint;
  c.lineWidth = 1;
  c.beginPath();
  for (let x = 1; x < FIELD_WIDTH; ++x) {
    c.moveTo(px(screen, x), net);
    c.lineTo(px(screen, x), base);
  }
  for (let y = 1; y < FIELD_DEPTH; ++y) {
    c.moveTo(left, py(screen, y));
    c.lineTo(right, py(screen, y));
  }
  c.stroke();

  // The walls and the baseline.
  c.strokeStyle = COLOURS.lines;
  c.lineWidth = Math.max(2, u * 0.025);
  c.beginPath();
  c.moveTo(left, net);
  c.lineTo(left, base);
  c.lineTo(right, base);
  c.lineTo(right, net);
  c.stroke();

  // The net: a band of mesh between two posts.
  const band = u * 0.09;
  c.save();
  c.strokeStyle = 'rgba(232, 238, 252, 0.35)';
  c.lineWidth = 1;
  c.beginPath();
  for (let x = left; x <= right; x += u * 0.08) {
    c.moveTo(x, net - band / 2);
    c.lineTo(x, net + band / 2);
  }
  c.stroke();
  c.strokeStyle = COLOURS.net;
  c.lineWidth = Math.max(2, u * 0.03);
  c.beginPath();
  c.moveTo(left, net - band / 2);
  c.lineTo(right, net - band / 2);
  c.stroke();
  c.fillStyle = COLOURS.net;
  const post = u * 0.06;
  c.fillRect(left - post / 2, net - band, post, band * 2);
  c.fillRect(right - post / 2, net - band, post, band * 2);
  c.restore();
}

function drawPaddle(screen, x, glow) {
  const c = screen.context;
  const u = screen.unit;
  const w = PADDLE_WIDTH * u;
  const h = PADDLE_THICKNESS * u;
  c.save();
  c.shadowColor = COLOURS.paddle;
  c.shadowBlur = glow ? u * 0.25 : u * 0.1;
  c.fillStyle = COLOURS.paddle;
  roundedRect(c, px(screen, x) - w / 2, py(screen, 0) - h / 2, w, h, h / 2);
  c.fill();
  c.restore();
}

function drawBall(screen, ball, trail) {
  const c = screen.context;
  const r = BALL_DRAWN_RADIUS * screen.unit;
  c.save();
  trail.forEach((point, i) => {
    const share = (i + 1) / (trail.length + 1);
    c.globalAlpha = 0.35 * share;
    c.fillStyle = COLOURS.ball;
    c.beginPath();
    c.arc(px(screen, point.x), py(screen, point.y), r * (0.4 + 0.5 * share), 0, 2 * Math.PI);
    c.fill();
  });
  c.globalAlpha = 1;
  c.shadowColor = COLOURS.ball;
  c.shadowBlur = r * 1.6;
  c.fillStyle = COLOURS.ball;
  c.beginPath();
  c.arc(px(screen, ball.x), py(screen, ball.y), r, 0, 2 * Math.PI);
  c.fill();
  c.restore();
}

// The mark where the ball will come in: a notch on the net pointing into
// the field, and a faint lane below it, at field x.
function drawComingIn(screen, x) {
  const c = screen.context;
  const u = screen.unit;
  const cx = px(screen, x);
  const net = py(screen, FIELD_DEPTH);
  const size = u * 0.14;
  c.save();
  const lane = c.createLinearGradient(0, net, 0, net + u * 1.2);
  lane.addColorStop(0, 'rgba(255, 211, 77, 0.28)');
  lane.addColorStop(1, 'rgba(255, 211, 77, 0)');
  c.fillStyle = lane;
  c.fillRect(cx - BALL_DRAWN_RADIUS * u * 1.5, net, BALL_DRAWN_RADIUS * u * 3, u * 1.2);
  c.fillStyle = COLOURS.comingIn;
  c.beginPath();
  c.moveTo(cx - size, net + u * 0.06);
  c.lineTo(cx + size, net + u * 0.06);
  c.lineTo(cx, net + u * 0.06 + size * 1.2);
  c.closePath();
  c.fill();
  c.restore();
}

// A centred panel with a large title and a line of detail.
function drawBanner(screen, banner) {
  const c = screen.context;
  const u = screen.unit;
  const cx = px(screen, FIELD_WIDTH / 2);
  const cy = py(screen, FIELD_DEPTH * 0.55);
  const titleSize = banner.big ? u * 0.9 : u * 0.3;
  const detailSize = Math.max(12, u * 0.13);
  const width = FIELD_WIDTH * u * 0.86;
  const height = titleSize * 1.3 + (banner.detail ? detailSize * 2.2 : 0) + u * 0.25;
  c.save();
  c.fillStyle = COLOURS.overlay;
  roundedRect(c, cx - width / 2, cy - height / 2, width, height, u * 0.12);
  c.fill();
  c.textAlign = 'center';
  c.textBaseline = 'middle';
  c.fillStyle = COLOURS[banner.tone] ?? COLOURS.title;
  const titleY = banner.detail ? cy - detailSize * 0.9 : cy;
  fitText(c, banner.title, cx, titleY, 800, titleSize, width * 0.9);
  if (banner.detail) {
    c.fillStyle = COLOURS.detail;
    fitText(c, banner.detail, cx, titleY + titleSize * 0.55 + detailSize * 0.9, 500, detailSize, width * 0.9);
  }
  c.restore();
}

// Text at its size, or smaller where it would be wider than `room`: a
// smaller font rather than squeezed letters.
function fitText(c, text, x, y, weight, size, room) {
  const font = (px) => `${weight} ${px}px system-ui, 'DejaVu Sans', sans-serif`;
  c.font = font(size);
  const wide = c.measureText(text).width;
  if (wide > room) c.font = font(Math.floor((size * room) / wide));
  c.fillText(text, x, y);
}

// A ring where the paddle returned the ball, a burst where the ball got past.
function drawFlash(screen, flash) {
  const share = flash.age / FLASH_MS;
  if (share < 0 || share >= 1) return;
  const c = screen.context;
  const x = px(screen, flash.x);
  const y = py(screen, 0);
  const r = (0.1 + FLASH_RADIUS * share) * screen.unit;
  c.save();
  c.strokeStyle = `rgba(${flash.kind === 'hit' ? COLOURS.hit : COLOURS.miss}, ${1 - share})`;
  c.lineWidth = Math.max(2, screen.unit * 0.04 * (1 - share));
  c.beginPath();
  c.arc(x, y, r, Math.PI, 2 * Math.PI);
  c.stroke();
  if (flash.kind === 'miss') {
    const glow = c.createLinearGradient(0, y, 0, y - screen.unit * 0.6);
    glow.addColorStop(0, `rgba(${COLOURS.miss}, ${0.45 * (1 - share)})`);
    glow.addColorStop(1, `rgba(${COLOURS.miss}, 0)`);
    c.fillStyle = glow;
    c.fillRect(px(screen, 0), y - screen.unit * 0.6, FIELD_WIDTH * screen.unit, screen.unit * 0.6);
  }
  c.restore();
}

// Draws one frame. view: paddle (x), ball ({x, y} or null), trail (earlier
// positions, oldest first), flash ({kind: 'hit' | 'miss', x, age in ms} or
// null), comingIn (the field x where the ball on the partner's side will come
// in, or null), banner ({title, detail, big, tone: 'won' | 'lost' or none} or null).
export function render(screen, view) {
  const c = screen.context;
  c.setTransform(screen.ratio, 0, 0, screen.ratio, 0, 0);
  c.clearRect(0, 0, screen.cssWidth, screen.cssHeight);
  drawField(screen);
  if (view.flash) drawFlash(screen, view.flash);
  if (view.comingIn !== null && view.comingIn !== undefined) drawComingIn(screen, view.comingIn);
  if (view.ball) drawBall(screen, view.ball, view.trail);
  drawPaddle(screen, view.paddle, view.active);
  if (view.banner) drawBanner(screen, view.banner);
}

const LEFT_KEYS = new Set(['ArrowLeft', 'a', 'A']);
const RIGHT_KEYS = new Set(['ArrowRight', 'd', 'D']);

// Reads the paddle's input into a plain record: keys held, and the field x
// under the mouse or finger (null until one moves). onChange runs after each
// change, so an idle page can draw again only then.
export function bindInput(screen, onChange) {
  const input = { left: false, right: false, pointerX: null };
  const key = (down) => (event) => {
    if (LEFT_KEYS.has(event.key)) input.left = down;
    else if (RIGHT_KEYS.has(event.key)) input.right = down;
    else return;
    if (down) input.pointerX = null;
    event.preventDefault();
    onChange();
  };
  globalThis.addEventListener('keydown', key(true));
  globalThis.addEventListener('keyup', key(false));
  globalThis.addEventListener('blur', () => {
    input.left = input.right = false;
    onChange();
  });
  const point = (event) => {
    const box = screen.canvas.getBoundingClientRect();
    input.pointerX = fieldX(screen, event.clientX - box.left);
    onChange();
  };
  // Anywhere on the page: a finger need not stay on the canvas.
  globalThis.addEventListener('pointermove', point);
  globalThis.addEventListener('pointerdown', point);
  return input;
}
