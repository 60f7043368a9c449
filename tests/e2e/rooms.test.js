// Rooms: friends who share a link play each other through the room door,
// never the stranger waiting at the public door at the same time; a rematch
// in the same room; Play a friend from the public door's waiting screen and
// its Copy; links whose code the server would refuse; a room that ends
// before a friend comes. And what a screen reader and a background tab get:
// the live region, the title, a page that can be zoomed.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.js';
import { tcpPlayer, read, VERSION } from './wire.js';
import { GREETING, SEAT_PLAYER1, SEAT_PLAYER2, ENDED_NOTICE, ROOM_CODE_ALPHABET, ROOM_CODE_LEN } from '../../web/wire.js';

const BRIDGE_PORT = 8057;
const PAGE = `http://127.0.0.1:${BRIDGE_PORT}/index.html`;
const POINTS = 2;
// The room's maker returns every ball, its friend none: each match 2-0, or
// closer when a loaded machine makes the maker's page miss a ball.
const MAKER = `?friend&auto=1&points=${POINTS}`;
const FRIEND = `&auto=0&points=${POINTS}`;
const MATCH_TIMEOUT_MS = 30000;
const LINK = new RegExp(`^${PAGE.replace(/[.?]/g, '\\$&')}\\?room=[${ROOM_CODE_ALPHABET}]{${ROOM_CODE_LEN}}$`);

// Each test ends what it started (a subtest must not: see the codes' table).
after(h.stopAll);

const shown = (page, id) => page.locator(`#${id}`).isVisible();

async function startAll() {
  h.assertPrivateNetwork();
  const server = await h.startServer();
  await h.awaitListening(h.ROOM_PORT, server);
  await h.startBridge(BRIDGE_PORT);
  return server;
}

// A TCP player at the public door, seated.
async function stranger() {
  const peer = await tcpPlayer(h.SERVER_PORT);
  assert.equal((await read(peer, GREETING.length)).toString(), GREETING);
  peer.send(VERSION);
  return { peer, seat: (await read(peer, 2)).toString() };
}

// Records, in the page, each text the live region takes and each title,
// starting from what they hold now: on a loaded machine the page may have
// announced its room before the recording begins.
function recordAnnouncements(page) {
  return page.evaluate(() => {
    const region = document.getElementById('announce');
    globalThis.heard = region.textContent ? [region.textContent] : [];
    globalThis.titles = [document.title];
    new MutationObserver(() => globalThis.heard.push(region.textContent)).observe(region, {
      childList: true,
      characterData: true,
      subtree: true,
    });
    new MutationObserver(() => globalThis.titles.push(document.title)).observe(document.querySelector('title'), {
      childList: true,
      characterData: true,
      subtree: true,
    });
  });
}

// The live regions in Chromium's accessibility tree (CDP's full tree), each
// with its role and its text.
async function liveRegions(page) {
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  await cdp.detach();
  const byId = new Map(nodes.map((n) => [n.nodeId, n]));
  // A node's text: the names of the static texts under it.
  const textOf = (n) =>
    n.role?.value === 'StaticText' ? (n.name?.value ?? '') : (n.childIds ?? []).map((id) => textOf(byId.get(id))).join('');
  const live = nodes.filter((n) => n.properties?.some((p) => p.name === 'live' && p.value.value !== 'off'));
  return live.map((n) => ({ role: n.role?.value, text: textOf(n) }));
}

test('friends with one link play each other and a rematch; the stranger at the public door is left alone', { timeout: 150000 }, async () => {
  await startAll();
  const first = await stranger();
  assert.equal(first.seat, SEAT_PLAYER1);
  const browser = await h.launchBrowser();
  try {
    const maker = await h.openPage(browser, PAGE + MAKER);
    await recordAnnouncements(maker.page);
    const waiting = await h.waitForState(maker.page, (s) => s.phase === 'roomWaiting', 'the maker waiting in its room');
    assert.equal(waiting.seat, 1);
    assert.match(waiting.link, LINK);
    assert.equal(await maker.page.locator('#room-link').inputValue(), waiting.link);
    assert.equal(maker.page.url(), waiting.link, 'the address bar holds the room');
    assert.ok(await shown(maker.page, 'friend-panel'));
    assert.match(await maker.page.locator('#status').textContent(), /^Waiting for your friend… · 0:0\d$/);
    await h.keepScreenshot(maker.page, 'rooms-waiting');
    // The room door holds the maker; the public door the stranger alone.
    assert.equal(h.connections(h.ROOM_PORT), 1);
    assert.equal(h.connections(h.SERVER_PORT), 1);

    const friend = await h.openPage(browser, waiting.link + FRIEND);
    const counting = await h.waitForState(friend.page, (s) => s.phase === 'countdown', 'the friend paired');
    assert.deepEqual([counting.seat, counting.room], [2, waiting.room]);
    assert.equal(h.connections(h.SERVER_PORT), 1, 'no page at the public door');

    // The maker's outcome in its own words, each round.
    const outcomes = [];
    for (const round of ['first', 'rematch']) {
      const [made, joined] = await Promise.all(
        [maker, friend].map((p) => h.waitForState(p.page, (s) => s.phase === 'won' || s.phase === 'lost', `the ${round} match's end`, MATCH_TIMEOUT_MS)),
      );
      assert.notEqual(made.phase, joined.phase, `${round}: one wins, the other loses`);
      assert.deepEqual([made.own, made.other], [joined.other, joined.own], `${round}: both show the same score`);
      assert.equal(Math.max(made.own, made.other), POINTS, round);
      outcomes.push(`You ${made.phase} ${made.own}–${made.other}`);
      for (const p of [maker, friend]) {
        assert.equal(await p.page.locator('#again').textContent(), 'Play again');
        assert.ok(await shown(p.page, 'public'), 'the public door offered beside the rematch');
      }
      if (round === 'rematch') break;
      await h.keepScreenshot(friend.page, 'rooms-end');
      // The rematch: the first back waits in the same room, the other joins it.
      await friend.page.locator('#again').click();
      const back = await h.waitForState(friend.page, (s) => s.phase === 'roomWaiting', 'the friend back first');
      assert.deepEqual([back.seat, back.room, back.link], [1, waiting.room, waiting.link]);
      await maker.page.keyboard.press('Enter');
      await h.waitForState(maker.page, (s) => s.phase === 'countdown' && s.seat === 2, 'the maker in the rematch');
    }

    // Nothing came to the stranger while the friends played: the next at the
    // public door is its partner.
    assert.equal(first.peer.data.length, 0);
    const second = await stranger();
    assert.equal(second.seat, SEAT_PLAYER2);

    // Heard once each, in order: never the countdown's seconds or the timer.
    const heard = await maker.page.evaluate(() => globalThis.heard);
    const order = ['Waiting for your friend: send them the link', 'Your partner is here: the ball comes in a few seconds', 'The match has begun', outcomes[0]];
    let at = -1;
    for (const line of order) {
      at = heard.indexOf(line, at + 1);
      assert.ok(at >= 0, `${line}: not heard in order among ${heard.join(' | ')}`);
    }
    assert.ok(heard.some((line) => line.startsWith('Score: you ')) && heard.includes(outcomes[1]), heard.join(' | '));
    assert.ok(heard.every((line, i) => i === 0 || line !== heard[i - 1]), `a line heard twice in a row: ${heard.join(' | ')}`);
    const titles = await maker.page.evaluate(() => globalThis.titles);
    for (const title of ['Waiting for your friend · virez', 'Get ready · virez', `${outcomes[0]} · virez`, `${outcomes[1]} · virez`])
      assert.ok(titles.includes(title), `${title} not among ${titles.join(' | ')}`);
    assert.equal(await maker.page.title(), `${outcomes[1]} · virez`);
    // The tree holds one live region for the game, the status line is not
    // one, and the region says the outcome.
    const regions = await liveRegions(maker.page);
    assert.deepEqual(regions, [{ role: 'status', text: outcomes[1] }]);
    assert.equal(await maker.page.locator('#status').getAttribute('aria-live'), null);
    assert.equal(await maker.page.locator('#status').getAttribute('role'), null);
    const viewport = await maker.page.locator('meta[name=viewport]').getAttribute('content');
    assert.doesNotMatch(viewport, /user-scalable\s*=\s*(no|0)|maximum-scale/);
    for (const p of [maker, friend]) assert.deepEqual(p.errors, []);
  } finally {
    await browser.close();
    await h.stopAll();
  }
});

test('Play a friend from the public waiting screen leaves the public door; Copy gives the link', { timeout: 60000 }, async () => {
  await startAll();
  const browser = await h.launchBrowser({ permissions: ['clipboard-read', 'clipboard-write'] });
  try {
    const one = await h.openPage(browser, `${PAGE}?points=${POINTS}`);
    await h.waitForState(one.page, (s) => s.phase === 'waiting' && s.seat === 1, 'waiting at the public door');
    assert.equal(await one.page.locator('#friend').textContent(), 'Play a friend');
    await h.keepScreenshot(one.page, 'rooms-start');
    await one.page.locator('#friend').click();
    const room = await h.waitForState(one.page, (s) => s.phase === 'roomWaiting', 'waiting in a room');
    assert.match(room.link, LINK);
    assert.equal(h.connections(h.ROOM_PORT), 1);
    await one.page.locator('#copy').click();
    await one.page.waitForFunction(() => document.getElementById('copy').textContent === 'Copied');
    assert.equal(await one.page.evaluate(() => navigator.clipboard.readText()), room.link);
    await h.keepScreenshot(one.page, 'rooms-link');

    const two = await h.openPage(browser, room.link);
    await h.waitForState(two.page, (s) => s.phase === 'countdown' && s.seat === 2, 'the friend paired');
    // Player one hears nothing at the pairing: its wait ends with the first ball.
    await h.waitForState(one.page, (s) => s.phase !== 'roomWaiting', 'the maker playing', 20000);
    for (const p of [one, two]) assert.deepEqual(p.errors, []);
  } finally {
    await browser.close();
    await h.stopAll();
  }
});

// Codes as links may carry them: upper case is lower-cased and played; the
// rest are refused on the page, without a connection to either door.
const CODES = [
  { code: 'K7M2Q9XC8F4R', plays: true },
  { code: 'k7m2q9xc8f4', problem: /has 12 characters; this link’s has 11/ },
  { code: 'k7m2q9xc8f4rr', problem: /has 12 characters; this link’s has 13/ },
  { code: 'k7m2q9xc8f4i', problem: /only digits and the letters/ },
  { code: '', problem: /has 0/ },
];

test('a room link whose code the server would refuse says so and opens nothing', { timeout: 60000 }, async (t) => {
  await startAll();
  const browser = await h.launchBrowser();
  try {
    for (const c of CODES)
      await t.test(c.code || 'empty', async () => {
        const { page, errors } = await h.openPage(browser, `${PAGE}?room=${c.code}`);
        if (c.plays) {
          const s = await h.waitForState(page, (s) => s.phase === 'roomWaiting', 'waiting in the room');
          assert.equal(s.room, c.code.toLowerCase());
        } else {
          const s = await h.waitForState(page, (s) => s.phase === 'badRoom', 'the refusal');
          assert.equal(s.words, 'This room link is not valid');
          await page.waitForTimeout(300);
          assert.deepEqual([h.connections(h.SERVER_PORT), h.connections(h.ROOM_PORT)], [0, 0], 'no connection');
          assert.equal(await page.locator('#friend').textContent(), 'New room');
          assert.ok(await shown(page, 'public'));
          assert.equal(await shown(page, 'again'), false);
          const problem = await page.evaluate(() => globalThis.virezState().problem);
          assert.match(problem, c.problem);
          if (c.code === 'k7m2q9xc8f4i') await h.keepScreenshot(page, 'rooms-bad-link');
        }
        assert.deepEqual(errors, []);
        await page.close();
      });
  } finally {
    await browser.close();
    await h.stopAll();
  }
});

test('a room that ends before a friend comes says so and waits again with the same code', { timeout: 60000 }, async () => {
  h.assertPrivateNetwork();
  // The room door's part: the greeting only once the whole handshake has
  // come (the page sends it without waiting), P1, then the ended notice.
  const DOOR = 57016;
  const hellos = [];
  const door = await h.listen(DOOR, (socket) => {
    let got = Buffer.alloc(0);
    socket.on('error', () => {});
    socket.on('data', (data) => {
      got = Buffer.concat([got, data]);
      if (got.length < VERSION.length + ROOM_CODE_LEN || hellos.length > 1) return;
      hellos.push(got);
      socket.write(GREETING + SEAT_PLAYER1);
      setTimeout(() => socket.write(ENDED_NOTICE), 500);
    });
  });
  await h.startBridge(BRIDGE_PORT, h.SERVER_PORT, { roomPort: DOOR });
  const browser = await h.launchBrowser();
  try {
    const { page, errors } = await h.openPage(browser, `${PAGE}?friend`);
    const ended = await h.waitForState(page, (s) => s.phase === 'roomEnded', 'the room ended');
    assert.equal(await page.locator('#again').textContent(), 'Wait again');
    assert.ok(await shown(page, 'public'));
    await h.keepScreenshot(page, 'rooms-ended');
    await page.locator('#again').click();
    await h.waitForState(page, (s) => s.phase === 'roomEnded' && s.joins === 2, 'the second wait ended');
    const expected = Buffer.concat([VERSION, Buffer.from(ended.room)]);
    assert.deepEqual(hellos, [expected, expected]);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    door.close();
    await h.stopAll();
  }
});
