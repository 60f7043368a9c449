// What the page's end-to-end tests share: the real server, lighttpd serving
// the page and bridging its WebSockets, Debian's Chromium under
// playwright-core, and every child ended by its PID. Run inside a private
// network namespace (tests/system/in-netns).
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { SERVER_PORT, ROOM_PORT } from '../../web/wire.js';

export { SERVER_PORT, ROOM_PORT };
// The tree's top, and the page's files in it.
const TREE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const WEB_DIR = path.join(TREE, 'web');
// How long a child gets to start listening, and a page to reach a phase.
const START_TIMEOUT_MS = 10000;
const POLL_MS = 50;
// How long a child gets to end after SIGTERM before SIGKILL.
const STOP_GRACE_MS = 2000;

export const ARTIFACTS = process.env.WEB_ARTIFACTS ?? path.join(TREE, 'build', 'web-artifacts');

const children = [];

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the path of the binary to test)`);
  return value;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The promise's value, or null when it takes longer than `ms`.
export function within(promise, ms) {
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Starts a child and keeps its output.
export function start(name, file, args) {
  const child = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const record = { name, child, output: '', exited: null };
  children.push(record);
  const take = (data) => {
    record.output += data.toString();
  };
  child.stdout.on('data', take);
  child.stderr.on('data', take);
  record.done = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      record.exited = { code, signal };
      resolve(record.exited);
    });
    child.on('error', (error) => {
      record.output += `spawn failed: ${error.message}\n`;
      record.exited = { code: null, signal: null };
      resolve(record.exited);
    });
  });
  return record;
}

async function waitFor(check, what, record = null, timeout = START_TIMEOUT_MS) {
  const deadline = Date.now() + timeout;
  for (;;) {
    if (await check()) return;
    if (record?.exited) throw new Error(`${record.name} exited while waiting for ${what}:\n${record.output}`);
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${record ? `:\n${record.output}` : ''}`);
    await sleep(POLL_MS);
  }
}

// Whether a socket listens on the TCP port: read from the kernel's table
// rather than by connecting, which the server would take for a client.
function listening(port) {
  const out = execFileSync('ss', ['-Hltn', `sport = :${port}`], { encoding: 'utf8' });
  return out.trim() !== '';
}

// How many connections a listener on the TCP port has accepted and holds
// now (its end of each, from the kernel's table): for the server's port,
// the players the server sees, the bridge's among them.
export function connections(port) {
  const out = execFileSync('ss', ['-Htn', 'state', 'established', `sport = :${port}`], { encoding: 'utf8' });
  return out.split('\n').filter((line) => line.trim() !== '').length;
}

// Checks that this process has a network namespace of its own: nothing
// but loopback, so no test can reach the machine's own server port.
export function assertPrivateNetwork() {
  const names = Object.keys(os.networkInterfaces());
  if (names.some((n) => n !== 'lo'))
    throw new Error(`run under tests/system/in-netns: interfaces ${names.join(', ')} are visible`);
}

export async function startServer() {
  const server = start('virez', required('VIREZ'), []);
  await waitFor(() => listening(SERVER_PORT), 'virez to listen', server);
  return server;
}

// Waits until a socket listens on the TCP port (the server's room door, a
// listener of a test's own).
export const awaitListening = (port, record = null) => waitFor(() => listening(port), `a listener on port ${port}`, record);

// Whether the bridges of this run speak https and wss (WEB_TLS=1).
export const TLS = process.env.WEB_TLS === '1';
const WEB_BRIDGE = path.join(TREE, 'scripts', 'web-bridge');
// The one recipe for a test run's certificate.
const MAKE_CERT = path.join(TREE, 'tests', 'system', 'make-cert');

// The page's bridge on `port`: lighttpd with the tree's one configuration
// (scripts/web-bridge), serving the page and carrying each WebSocket to
// `target` on this host. options.tls: https and wss, with a certificate made
// for the run (certificate()); by default when WEB_TLS=1 is set.
// options.origins: the game's other origins (web-bridge --origin), whose
// pages may open this bridge's WebSocket and whose bridges its page may
// open. options.redirect: with tls, a port of plain http that redirects to
// it (web-bridge --redirect). options.roomPort: where its path /room goes on
// this host (web-bridge --room-port; by default the server's room door).
export async function startBridge(port, target = SERVER_PORT, options = {}) {
  const pair = (options.tls ?? TLS) ? certificate() : null;
  const args = pair ? ['--cert', pair.cert, '--key', pair.key] : [];
  if (options.roomPort) args.push('--room-port', String(options.roomPort));
  if (options.redirect) args.push('--redirect', String(options.redirect));
  for (const origin of options.origins ?? []) args.push('--origin', origin);
  args.push(WEB_DIR, `127.0.0.1:${port}`, `127.0.0.1:${target}`);
  const bridge = start('lighttpd', WEB_BRIDGE, args);
  await waitFor(() => listening(port), `lighttpd on port ${port}`, bridge);
  if (options.redirect) await waitFor(() => listening(options.redirect), `lighttpd on port ${options.redirect}`, bridge);
  return bridge;
}

// The usual start of a test: its network checked for privacy, the server,
// and the bridge on `port` in front of it.
export async function startServerAndBridge(port) {
  assertPrivateNetwork();
  await startServer();
  await startBridge(port);
}

// The page's address on a bridge's port: `rest` is its path and query.
export function pageUrl(port, rest = '/') {
  return `${TLS ? 'https' : 'http'}://127.0.0.1:${port}${rest}`;
}

// The run's one self-signed certificate for 127.0.0.1: cert.pem and key.pem
// in the folder VIREZ_TEST_CERT names (the CTest fixture test_certificate
// makes it). A test run by hand, without it, has one made once by
// tests/system/make-cert in a folder removed when the run ends; never one of
// the tree's files.
let made = null;
export function certificate() {
  if (made) return made;
  let dir = process.env.VIREZ_TEST_CERT;
  if (!dir) {
    dir = mkdtempSync(path.join(os.tmpdir(), 'virez-tls-'));
    process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
    execFileSync(MAKE_CERT, [dir], { stdio: ['ignore', 'ignore', 'inherit'] });
  }
  const pair = { cert: path.join(dir, 'cert.pem'), key: path.join(dir, 'key.pem') };
  for (const file of Object.values(pair))
    if (!existsSync(file)) throw new Error(`no ${file}: VIREZ_TEST_CERT names a folder without the run's certificate`);
  made = pair;
  return made;
}

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

// Debian's Chromium, headless, in a fresh profile; never a downloaded build.
// contextOptions: Playwright's own for the context, over the defaults (a
// phone: viewport, hasTouch, isMobile, deviceScaleFactor).
export async function launchBrowser(contextOptions = {}) {
  const profile = mkdtempSync(path.join(os.tmpdir(), 'virez-chromium-'));
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  // Chromium's sandbox refuses to run as root.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args,
    viewport: { width: 480, height: 720 },
    // The bridges of a TLS run show a certificate made for the run.
    ignoreHTTPSErrors: true,
    ...contextOptions,
  });
  return {
    context,
    async close() {
      try {
        await context.close();
      } finally {
        rmSync(profile, { recursive: true, force: true });
      }
    },
  };
}

// A page of the game, with its errors collected for the test to check.
export async function openPage(browser, url) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(`console: ${message.text()}`);
  });
  await page.goto(url);
  return { page, errors };
}

export const pageState = (page) => page.evaluate(() => globalThis.virezState?.() ?? null);

// Waits until the page's state satisfies `check`; returns that state.
export async function waitForState(page, check, what, timeout) {
  let state = null;
  await waitFor(
    async () => {
      state = await pageState(page);
      return state !== null && check(state);
    },
    what,
    null,
    timeout,
  ).catch((error) => {
    throw new Error(`${error.message}; last state ${JSON.stringify(state)}`);
  });
  return state;
}

// An artifact's file: a TLS run's names begin with tls-, so that it and the
// same test over http keep both.
const artifact = (name) => path.join(ARTIFACTS, TLS ? `tls-${name}` : name);

// Keeps a screenshot of the page as a test artifact.
export async function keepScreenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = artifact(`${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

export function keepText(name, text) {
  mkdirSync(ARTIFACTS, { recursive: true });
  writeFileSync(artifact(name), text);
}

// Counts the page's animation frames over `ms` of play.
export async function frameRate(page, ms) {
  const before = await pageState(page);
  const t0 = Date.now();
  await sleep(ms);
  const after = await pageState(page);
  return ((after.frames - before.frames) * 1000) / (Date.now() - t0);
}

// Ends every child still running, each by its PID: SIGTERM, then SIGKILL.
export async function stopAll() {
  await Promise.all(
    children.splice(0).map(async (record) => {
      if (record.exited) return;
      record.child.kill('SIGTERM');
      const timer = setTimeout(() => record.exited || record.child.kill('SIGKILL'), STOP_GRACE_MS);
      await record.done;
      clearTimeout(timer);
    }),
  );
}

// A listener that plays a server's part for one test: `answer` gets each
// accepted socket.
export async function listen(port, answer) {
  const server = net.createServer(answer);
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return server;
}

// One HTTP request (http: or https:, the run's certificate trusted): its
// status, headers (names in lower case) and body. options: method and
// headers.
export function request(url, options = {}) {
  const target = new URL(url);
  const secure = target.protocol === 'https:';
  return new Promise((resolve, reject) => {
    const req = (secure ? https : http).request(
      target,
      {
        method: options.method ?? 'GET',
        headers: options.headers ?? {},
        agent: false,
        ...(secure ? { ca: readFileSync(certificate().cert) } : {}),
      },
      (res) => {
        const chunks = [];
        res.on('data', (chunk) => chunks.push(chunk));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
        res.on('error', reject);
      },
    );
    req.setTimeout(START_TIMEOUT_MS, () => req.destroy(new Error(`no answer from ${url}`)));
    req.on('error', reject);
    req.end();
  });
}

// A process's count of open descriptors, from /proc.
export const descriptors = (pid) => readdirSync(`/proc/${pid}/fd`).length;

// A child's count of open descriptors once it has come down to `expected`
// (lighttpd closes a finished connection a moment after its last byte), or
// what it still is after `ms`.
export async function settled(record, expected, ms) {
  const deadline = Date.now() + ms;
  while (descriptors(record.child.pid) !== expected && Date.now() < deadline) await sleep(POLL_MS);
  return descriptors(record.child.pid);
}
