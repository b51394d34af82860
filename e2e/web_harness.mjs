// Shared pieces of the web page tests: a tarno-server on a free port serving web/,
// headless Debian Chromium with fake capture devices, pages whose console errors and
// CSP violations fail the test, and screenshots kept as artifacts.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    if (!argv[i].startsWith('--')) continue;
    const next = argv[i + 1];
    out[argv[i].slice(2)] = next !== undefined && !next.startsWith('--') ? next : true;
  }
  return out;
}

export const DESKTOP = { width: 1280, height: 800 };
export const PHONE = { width: 390, height: 844 };

async function freePort(host = '127.0.0.1') {
  const s = createServer();
  await new Promise((r) => s.listen(0, host, r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// Starts tarno-server and waits until /healthz answers. host and port default to
// loopback and a free port; a restart passes the port the first run had.
// originHost names the listen address in the origin (a host name that resolves to it).
export async function startServer({ program, web, extra = [], host = '127.0.0.1', port = 0, originHost = host }) {
  if (!port) port = await freePort(host);
  const origin = `http://${originHost}:${port}`;
  const args = ['--listen', `${host}:${port}`, '--web', web, ...extra];
  const proc = spawn(program, args, { stdio: ['ignore', 'inherit', 'inherit'] });
  let exited = null;
  proc.on('exit', (code, sig) => { exited = sig || code; });
  // Never leave a server behind, also when this test is killed or times out.
  const reap = () => { if (exited === null) proc.kill('SIGKILL'); };
  process.on('exit', reap);
  for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => { reap(); process.exit(1); });
  const deadline = Date.now() + 20000;
  for (;;) {
    if (exited !== null) throw new Error(`tarno-server exited (${exited}) before it served ${origin}`);
    try {
      const res = await fetch(origin + '/healthz');
      if (res.ok) break;
    } catch { /* not listening yet */ }
    if (Date.now() > deadline) throw new Error('tarno-server did not answer /healthz in 20 s');
    await new Promise((r) => setTimeout(r, 100));
  }
  const end = async (sig) => {
    if (exited !== null) return;
    const gone = new Promise((r) => proc.once('exit', r));
    proc.kill(sig);
    const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
    await gone;
    clearTimeout(t);
  };
  return {
    origin,
    host,
    originHost,
    port,
    stop: () => end('SIGTERM'),
    // Ends it the way a crash does: nobody is told.
    kill: () => end('SIGKILL'),
  };
}

// Test-side instruments, injected before any page script: every WebSocket and peer
// connection the page makes is kept where the test can reach it, with the messages
// each socket sent and received. Violations of the content security policy are
// collected too (they also show as console errors).
function instruments() {
  window.__sockets = [];
  window.__pcs = [];
  window.__csp = [];
  const NativeWS = window.WebSocket;
  window.WebSocket = class extends NativeWS {
    constructor(...a) {
      super(...a);
      this.__sent = [];
      this.__received = [];
      this.addEventListener('message', (ev) => {
        try { this.__received.push(JSON.parse(ev.data)); } catch { /* not JSON */ }
      });
      window.__sockets.push(this);
    }
    send(data) {
      try { this.__sent.push(JSON.parse(data)); } catch { /* not JSON */ }
      return super.send(data);
    }
  };
  const NativePC = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends NativePC {
    constructor(...a) {
      super(...a);
      window.__pcs.push(this);
    }
  };
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
}

export async function launch() {
  const userData = mkdtempSync(join(tmpdir(), 'tarno-web-e2e-'));
  const context = await chromium.launchPersistentContext(userData, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: DESKTOP,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
  await context.addInitScript(instruments);
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      rmSync(userData, { recursive: true, force: true });
    },
  };
}

// A page whose console errors, uncaught exceptions and CSP violations are recorded;
// allowed lists patterns of console errors a test expects (a 404 it provoked).
// Chromium's fake screen source is a fake camera underneath: sharing it trips the
// server's camera=() permissions policy in the log although the capture works.
export const FAKE_SCREEN_NOISE = /Permissions policy violation: camera is not allowed/;

export async function openPage(browser, url, { viewport = DESKTOP, allowed = [], name = 'page' } = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize(viewport);
  page.problems = [];
  page.on('console', (m) => {
    if (m.type() !== 'error' && m.type() !== 'warning') return;
    const text = m.text();
    if (m.type() === 'warning' && !/Content Security Policy|Refused/i.test(text)) return;
    if (allowed.some((re) => re.test(text))) return;
    page.problems.push(`${name} console ${m.type()}: ${text}`);
  });
  page.on('pageerror', (e) => page.problems.push(`${name} exception: ${e.message}`));
  if (url) await page.goto(url);
  return page;
}

// Fails with everything a page complained about, CSP violations included.
export async function checkClean(page) {
  const csp = await page.evaluate(() => window.__csp).catch(() => []);
  const all = page.problems.concat(csp.map((v) => `CSP violation: ${v}`));
  if (all.length) throw new Error(all.join('\n'));
}

export function screenshotter(dir) {
  mkdirSync(dir, { recursive: true });
  return async (page, name) => {
    const file = join(dir, `${name}.png`);
    await page.screenshot({ path: file });
    console.log('screenshot', file);
  };
}

// Runs named steps in order and reports each; the first failure ends the run.
export async function run(name, body) {
  const started = Date.now();
  let cleanup = [];
  const defer = (f) => cleanup.push(f);
  let ok = false;
  try {
    await body(defer);
    ok = true;
  } catch (e) {
    console.error(`[${name}] FAIL:`, e && e.stack ? e.stack : e);
  }
  for (const f of cleanup.reverse()) {
    try { await f(); } catch (e) { console.error(`[${name}] cleanup:`, e.message); }
  }
  console.log(`[${name}] ${ok ? 'PASS' : 'FAIL'} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  process.exit(ok ? 0 : 1);
}

export function step(text) {
  console.log('--', text);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn every everyMs until it returns a truthy value; fails with what() after timeoutMs.
export async function until(fn, timeoutMs, what, everyMs = 200) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out: ${typeof what === 'function' ? await what() : what}`);
    await sleep(everyMs);
  }
}

// Decoded video frames, received audio packets and the selected candidate pair of the
// page's newest peer connection (the pages keep theirs in window.__pcs).
export function viewerStats(page) {
  return page.evaluate(async () => {
    const pc = window.__pcs[window.__pcs.length - 1];
    const out = { frames: 0, audioPackets: 0, pair: null, pcs: window.__pcs.length };
    if (!pc) return out;
    const stats = await pc.getStats();
    const byId = new Map();
    stats.forEach((s) => byId.set(s.id, s));
    stats.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') out.frames += s.framesDecoded || 0;
      if (s.type === 'inbound-rtp' && s.kind === 'audio') out.audioPackets += s.packetsReceived || 0;
      if (s.type === 'transport' && s.selectedCandidatePairId) {
        const p = byId.get(s.selectedCandidatePairId);
        const r = p && byId.get(p.remoteCandidateId);
        if (r) out.pair = { address: r.address, port: r.port, protocol: r.protocol, type: r.candidateType };
      }
    });
    return out;
  });
}

// Waits until the page decoded `more` frames beyond what it had, with audio arriving.
export async function decodesMore(page, more, what) {
  const base = (await viewerStats(page)).frames;
  let last;
  await until(async () => {
    last = await viewerStats(page);
    return last.frames >= base + more && last.audioPackets > 0;
  }, 30000, () => `${what}: frames ${last.frames} from ${base}, audio packets ${last.audioPackets}`);
  return last;
}

// The clock strip tarno-desktop-clock draws, read from the newest decoded frame: its
// markers, its value and this machine's clock at the moment of reading.
export function readClock(page) {
  return page.evaluate(() => {
    const v = document.getElementById('video');
    if (!v || !v.videoWidth) return null;
    const c = document.createElement('canvas');
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    const g = c.getContext('2d', { willReadFrequently: true });
    g.drawImage(v, 0, 0);
    const now = Date.now();
    const block = (24 * v.videoHeight) / 1080; // the strip was drawn on a 1080-line desktop
    const lum = (i) => {
      const p = g.getImageData(Math.round(block * (i + 1.5)), Math.round(block * 1.5), 1, 1).data;
      return (p[0] + p[1] + p[2]) / 3;
    };
    let value = 0;
    for (let i = 0; i < 32; i++) value = value * 2 + (lum(i + 2) > 128 ? 1 : 0);
    return { width: v.videoWidth, height: v.videoHeight, white: lum(0), black: lum(1), value, now };
  });
}
