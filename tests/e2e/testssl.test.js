// The bridge over TLS as Debian's testssl.sh sees it, with the run's
// certificate: TLS 1.2 and 1.3 only, the server's own cipher order, no weak
// cipher (TLS 1.2: ECDHE with AES-GCM or ChaCha20-Poly1305 only, no CCM);
// and on the page the headers a site facing the internet sends:
// Strict-Transport-Security for a year, X-Frame-Options, nosniff, a
// Content-Security-Policy that no frame may hold, no referrer, no Server.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as h from './harness.js';

const BRIDGE_PORT = 8057;
// testssl.sh takes some 15 s here for these checks; a bound well above.
const TESTSSL_MS = 120000;
// What testssl.sh checks: protocols, cipher categories, the server's
// preference, each cipher of each protocol, the HTTP headers.
const CHECKS = ['-p', '-s', '-P', '-E', '-h'];

after(h.stopAll);

function testssl(url, json) {
  return new Promise((resolve) => {
    execFile(
      'testssl',
      ['--quiet', '--color', '0', '--warnings', 'off', '--jsonfile', json, ...CHECKS, url],
      { timeout: TESTSSL_MS, encoding: 'utf8' },
      (error, stdout, stderr) => resolve({ error, output: stdout + stderr }),
    );
  });
}

test('testssl.sh finds TLS 1.2 and 1.3 with strong ciphers and the headers', { timeout: 180000 }, async () => {
  h.assertPrivateNetwork();
  await h.startServer();
  await h.startBridge(BRIDGE_PORT, h.SERVER_PORT, { tls: true });
  const dir = mkdtempSync(path.join(os.tmpdir(), 'virez-testssl-'));
  try {
    const json = path.join(dir, 'testssl.json');
    const started = Date.now();
    const run = await testssl(`https://127.0.0.1:${BRIDGE_PORT}/`, json);
    const seconds = (Date.now() - started) / 1000;
    console.log(`testssl.sh ran for ${seconds.toFixed(1)} s`);
    h.keepText('testssl.txt', run.output);
    assert.equal(run.error, null, `testssl.sh failed:\n${run.output}`);
    const findings = JSON.parse(readFileSync(json, 'utf8'));
    h.keepText('testssl.json', JSON.stringify(findings, null, 1));
    const found = new Map(findings.map((f) => [f.id, f]));
    const finding = (id) => {
      assert.ok(found.has(id), `testssl.sh reported no ${id}:\n${run.output}`);
      return found.get(id).finding;
    };

    for (const old of ['SSLv2', 'SSLv3', 'TLS1', 'TLS1_1']) assert.equal(finding(old), 'not offered', old);
    assert.equal(finding('TLS1_2'), 'offered');
    assert.match(finding('TLS1_3'), /^offered/);
    assert.equal(finding('cipher_order'), 'server');
    for (const weak of ['NULL', 'aNULL', 'EXPORT', 'LOW', '3DES_IDEA', 'AVERAGE'])
      assert.equal(finding(`cipherlist_${weak}`), 'not offered', weak);
    assert.equal(finding('cipherlist_STRONG'), 'offered');

    // Each cipher offered, by protocol, by its OpenSSL name.
    const ciphers = findings.filter((f) => f.id.startsWith('cipher-tls'));
    const tls12 = ciphers.filter((f) => f.id.startsWith('cipher-tls1_2_'));
    const tls13 = ciphers.filter((f) => f.id.startsWith('cipher-tls1_3_'));
    assert.ok(tls12.length > 0 && tls13.length > 0, `ciphers: ${ciphers.map((f) => f.finding).join('\n')}`);
    assert.equal(tls12.length + tls13.length, ciphers.length, 'ciphers of another protocol');
    for (const f of tls12)
      assert.match(f.finding, /\sECDHE-(ECDSA|RSA)-(AES(128|256)-GCM-SHA(256|384)|CHACHA20-POLY1305)\s/, f.finding);
    for (const f of tls13)
      assert.match(f.finding, /\sTLS_(AES_(128|256)_GCM_SHA(256|384)|CHACHA20_POLY1305_SHA256)\s/, f.finding);
    assert.ok(ciphers.every((f) => !/CCM/.test(f.finding)), 'a CCM cipher is offered');

    assert.match(finding('HSTS_time'), /\(=31536000 seconds\)/);
    assert.equal(finding('HSTS_subdomains'), 'only for this domain');
    assert.equal(finding('X-Frame-Options'), 'DENY');
    assert.equal(finding('X-Content-Type-Options'), 'nosniff');
    assert.match(finding('Content-Security-Policy'), /frame-ancestors 'none'/);
    assert.match(finding('Content-Security-Policy'), /default-src 'self'/);
    assert.equal(finding('Referrer-Policy'), 'no-referrer');
    assert.equal(finding('Cache-Control'), 'no-cache');
    assert.match(finding('banner_server'), /No Server banner/);

    // Nothing it rates a weakness, whatever it is: its own lack of GOST
    // ciphers in this OpenSSL (engine_problem) is no finding on the bridge.
    const bad = findings.filter((f) => ['LOW', 'MEDIUM', 'HIGH', 'CRITICAL'].includes(f.severity));
    assert.deepEqual(
      bad.map((f) => `${f.id}: ${f.finding}`),
      [],
    );
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
