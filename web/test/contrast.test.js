// Every text of the page at least 4.5:1 against what it is drawn on (WCAG
// 2.x, 1.4.3): the canvas's texts from ui.js's own colours, the page's from
// style.css's own custom properties.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { COLOURS, TEXT_ON, PAGE_BEHIND } from '../ui.js';

const MIN_CONTRAST = 4.5;

// '#rrggbb' or 'rgba(r, g, b, a)' into [r, g, b, a].
function parse(colour) {
  const hex = /^#([0-9a-f]{6})$/i.exec(colour);
  if (hex) return [0, 2, 4].map((i) => parseInt(hex[1].slice(i, i + 2), 16)).concat(1);
  const rgba = /^rgba?\(([^)]+)\)$/.exec(colour);
  assert.ok(rgba, `colour ${colour}`);
  const [r, g, b, a = 1] = rgba[1].split(',').map(Number);
  return [r, g, b, a];
}

// Layers, bottom first, each laid over the one below by its alpha.
function composite(layers) {
  return layers.map(parse).reduce((below, [r, g, b, a]) => [r, g, b].map((v, i) => a * v + (1 - a) * below[i]), [0, 0, 0]);
}

function luminance(rgb) {
  const [r, g, b] = rgb.map((v) => {
    const c = v / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(text, on) {
  const [a, b] = [luminance(composite([...on, text])), luminance(composite(on))].sort((x, y) => y - x);
  return (a + 0.05) / (b + 0.05);
}

test('the canvas’s texts', () => {
  assert.ok(TEXT_ON.length >= 5);
  for (const t of TEXT_ON) {
    const ratio = contrast(t.colour, t.on);
    assert.ok(ratio >= MIN_CONTRAST, `${t.text}: ${ratio.toFixed(2)}:1`);
  }
});

// The page's colours as style.css declares them.
const css = readFileSync(new URL('../style.css', import.meta.url), 'utf8');
const vars = Object.fromEntries([...css.matchAll(/--([a-z]+):\s*(#[0-9a-f]{6})/gi)].map((m) => [m[1], m[2]]));
const top = /radial-gradient\(ellipse at top, (#[0-9a-f]{6}) 0%, var\(--bg\)/.exec(css)?.[1];

test('the page’s texts, on its background where it is lightest and darkest', () => {
  assert.equal(top, PAGE_BEHIND, 'ui.js names the background behind the canvas');
  const pairs = [
    // The score bar, the status line, the help.
    ...['ink', 'dim', 'you', 'partner', 'accent'].flatMap((text) => [
      [`--${text} on the page`, vars[text], [top]],
      [`--${text} on the page's dark end`, vars[text], [vars.bg]],
    ]),
    // The buttons, the friend's panel and its link's field.
    ['a primary button', vars.bg, [vars.you]],
    ['a secondary button', vars.ink, [vars.panel]],
    ['the friend panel’s title', vars.accent, [vars.panel]],
    ['the friend panel’s text', vars.ink, [vars.panel]],
    ['the copy note', vars.you, [vars.panel]],
    ['the link', vars.ink, [vars.bg]],
  ];
  for (const [what, text, on] of pairs) {
    assert.ok(text && on.every(Boolean), `${what}: a colour style.css does not declare`);
    const ratio = contrast(text, on);
    assert.ok(ratio >= MIN_CONTRAST, `${what}: ${ratio.toFixed(2)}:1`);
  }
});

test('the check itself: the old partner label failed it', () => {
  const old = contrast('rgba(255, 138, 92, 0.55)', [PAGE_BEHIND, COLOURS.partner]);
  assert.ok(old < MIN_CONTRAST && old > 2.5, old.toFixed(2));
  assert.equal(contrast('#ffffff', ['#000000']).toFixed(0), '21');
});
