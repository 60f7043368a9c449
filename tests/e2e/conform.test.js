// The page, playing by itself (?auto), passes virez-conform's cases: the kit
// stands where the server does, behind lighttpd as the page's bridge
// (scripts/web-bridge), and the page is loaded anew for each case, as a
// client author would start a client by hand for the kit's --serve.
//   VIREZ_CONFORM  the kit's binary
//   CONFORM_CASES  its --cases
//   CONFORM_AUTO   the page's ?auto: 1 returns every ball it can, 0 misses each
import { execFileSync } from 'node:child_process';
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import * as h from './harness.js';

const BRIDGE_PORT = 8059;
const AUTO = process.env.CONFORM_AUTO ?? '1';
const CASES = process.env.CONFORM_CASES ?? '*';
const URL = h.pageUrl(BRIDGE_PORT, `/index.html?auto=${AUTO}`);
// The phases after which the page's connection is over (web/main.js).
const FINAL = new Set(['won', 'lost', 'left', 'stalled', 'stopped', 'dropped', 'rejected', 'unreachable', 'notVirez']);
// After a case, how long the page may take to see its connection end; and
// how long its game may stay over within a case before it is loaded again
// (it lost its match, and the kit waits for a new client to go on).
const SETTLE_MS = 3000;
const OVER_MS = 5000;
const RUN_TIMEOUT_MS = 170000;

after(h.stopAll);

// The kit's report lines so far: [result, name].
function reported(output) {
  return [...output.matchAll(/^(passed|failed|not exercised) {2}(\S+)/gm)].map((m) => [m[1], m[2]]);
}

test(`the page with ?auto=${AUTO} passes the kit's cases ${CASES}`, { timeout: RUN_TIMEOUT_MS + 10000 }, async () => {
  h.assertPrivateNetwork();
  const binary = process.env.VIREZ_CONFORM;
  assert.ok(binary, 'VIREZ_CONFORM is not set (the path of virez-conform)');
  // The cases to come, one unindented line each in the kit's --list: after
  // the last the page is not loaded again.
  const listed = execFileSync(binary, ['--list', '--cases', CASES], { encoding: 'utf8' });
  const total = listed.split('\n').filter((line) => /^\S/.test(line)).length;
  const kit = h.start('virez-conform', binary, [
    '--serve', '--fast', '--port', String(h.SERVER_PORT), '--cases', CASES,
  ]);
  const deadline = Date.now() + RUN_TIMEOUT_MS;
  while (!kit.output.includes('listening on')) {
    assert.ok(!kit.exited && Date.now() < deadline, `the kit did not listen:\n${kit.output}`);
    await h.sleep(50);
  }
  await h.startBridge(BRIDGE_PORT);
  const browser = await h.launchBrowser();
  try {
    const { page, errors } = await h.openPage(browser, URL);
    let seen = 0;
    let joins = (await h.pageState(page))?.joins ?? 0;
    let overSince = null;
    while (!kit.exited) {
      assert.ok(Date.now() < deadline, `the kit's run took too long:\n${kit.output}`);
      const done = reported(kit.output).length;
      const now = await h.pageState(page);
      overSince = now && FINAL.has(now.phase) ? (overSince ?? Date.now()) : null;
      if (done === seen && overSince !== null && Date.now() - overSince > OVER_MS) {
        await page.goto(URL);
        joins = (await h.pageState(page))?.joins ?? joins;
        overSince = null;
      }
      if (done > seen && done < total) {
        seen = done;
        // The case is over and its connection closed: once the page has seen
        // that, or has joined again by itself, the next case takes its next
        // connection.
        const settle = Date.now() + SETTLE_MS;
        for (;;) {
          const state = await h.pageState(page);
          if (state && state.joins > joins) {
            joins = state.joins;
            break;
          }
          if (!state || FINAL.has(state.phase) || Date.now() > settle) {
            await page.goto(URL);
            joins = (await h.pageState(page))?.joins ?? joins;
            break;
          }
          await h.sleep(50);
        }
      }
      await h.sleep(50);
    }
    // Each case's connection was asked for by name, as a client author
    // starting the client by hand reads it.
    const asked = [...kit.output.matchAll(/^virez-conform: case (\S+) \(\d+ of \d+\): waiting up to \d+ s for a client/gm)];
    assert.ok(asked.length >= total, `the kit did not ask for a client for each case:\n${kit.output}`);
    h.keepText(`conform-${AUTO}-${CASES.split(',')[0].replace(/[^a-z0-9]+/gi, '')}.txt`, kit.output);
    const results = reported(kit.output);
    assert.ok(results.length > 0, kit.output);
    for (const [result, name] of results) {
      assert.equal(result, 'passed', `${name}: ${result}\n${kit.output}`);
    }
    // The browser's own line for a WebSocket refused by the bridge when the
    // page joins again by itself after the kit's last case is no error of
    // the page's.
    assert.deepEqual(
      errors.filter((e) => !/WebSocket connection to .* failed/.test(e)),
      [],
    );
  } finally {
    await browser.close();
  }
});
