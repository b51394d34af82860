// The real program end to end: scripts/run (what `make run` starts: a local tarno-server,
// a private Xvfb with tarno-desktop-clock on it, PulseAudio's null sink when no sound
// server runs, and `tarno-broadcast --headless` with its tarno-capture worker: X11
// capture, x264), watched in Chromium through the share link it prints.
//
//   node broadcast_run.mjs --build <build dir> --case live|worker-dies|throttle [--shots <dir>]
//
// live: two viewers decode the desktop straight from the broadcaster's direct TCP port
//   (the clock strip read back from a decoded frame is the wall clock of this machine);
//   SIGINT to the broadcaster ends both pages with "直播已结束" and the run exits 0.
// worker-dies: the worker is killed (SIGKILL) mid-broadcast: the status line shows
//   "采集进程已退出", the viewer's page ends, the broadcaster and the run exit 1.
// throttle: in a network namespace of its own (unshare), two direct viewers; one viewer's
//   connection is rate-limited on the way to it (tc htb on lo, matched by its port): the
//   encoder target drops below that rate within seconds while the other viewer keeps
//   decoding and its own estimate stays above the target; lifting the limit brings the
//   target back up. The figures (time to follow, to recover) are printed.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { checkClean, launch, openPage, parseArgs, readClock, run, screenshotter, sleep, step, until, viewerStats } from './web_harness.mjs';

const args = parseArgs(process.argv.slice(2));
const self = fileURLToPath(import.meta.url);
const repo = resolve(dirname(self), '..');
const ENDED = '直播已结束';
const WORKER_EXITED = '采集进程已退出';

async function freePort() {
  const s = createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

function sh(cmd, ...a) {
  const r = spawnSync(cmd, a, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${cmd} ${a.join(' ')}: ${r.stderr || r.error}`);
  return r.stdout;
}

function childPid(parent, comm) {
  const out = spawnSync('ps', ['-o', 'pid=,comm=', '--ppid', String(parent)], { encoding: 'utf8' }).stdout || '';
  const line = out.split('\n').map((l) => l.trim().split(/\s+/)).find((f) => f[1] === comm);
  return line ? Number(line[0]) : 0;
}

const mbps = (s) => Math.round(Number(s) * 1e6);

// scripts/run with no display and the given listen address; every line it prints is kept
// and the broadcaster's status, share link, direct port and rate lines are parsed.
function startRun(build, listen) {
  // The broadcaster's TCP preflight stays on this machine: no UPnP discovery on its
  // networks, a closed loopback port instead of the public TCP STUN servers.
  const env = { ...process.env, TARNO_LISTEN: listen, TARNO_RUN_BROADCAST_FLAGS: '--no-upnp --tcp-stun 127.0.0.1:9' };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const proc = spawn('bash', [join(repo, 'scripts/run'), build], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const r = { proc, lines: [], statuses: [], rates: [], link: '', port: 0, display: '', exit: null };
  r.exited = new Promise((res) => proc.on('exit', (code, sig) => { r.exit = sig || code; res(r.exit); }));
  // Also when this test fails hard or is stopped: the script then stops what it started.
  const reap = () => { if (r.exit === null) proc.kill('SIGTERM'); };
  process.on('exit', reap);
  for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => { reap(); process.exit(1); });
  createInterface({ input: proc.stdout }).on('line', (l) => {
    r.lines.push(l);
    console.log('[run]', l);
    let m;
    if ((m = / status: (\w+) \/ (.*)$/.exec(l))) r.statuses.push({ state: m[1], text: m[2] });
    else if ((m = / share link: (\S+)$/.exec(l))) r.link = m[1];
    else if ((m = / direct TCP port: (\d+)$/.exec(l))) r.port = Number(m[1]);
    else if ((m = /starting Xvfb (:\d+)/.exec(l))) r.display = m[1];
    else if ((m = / rate: target ([\d.]+) Mbps \/ ceiling [\d.]+ \/ viewer budget ([\d.]+)(.*)$/.exec(l))) {
      const peers = [...m[3].matchAll(/ \/ direct gcc ([\d.]+)(?: cap ([\d.]+))?(?: pressure (\d+))?/g)]
        .map((p) => ({ gcc: mbps(p[1]), cap: p[2] ? mbps(p[2]) : 0, pressure: Number(p[3] || 0) }));
      r.rates.push({ at: Date.now(), target: mbps(m[1]), budget: mbps(m[2]), peers });
    }
  });
  r.last = () => r.statuses[r.statuses.length - 1] || {};
  r.target = () => (r.rates.length ? r.rates[r.rates.length - 1].target : 0);
  r.broadcaster = () => childPid(proc.pid, 'tarno-broadcast');
  r.live = () => until(() => r.exit !== null || (r.last().state === 'live' && r.link && r.port), 90000,
    () => `the broadcast never went live: ${JSON.stringify(r.statuses)}`).then(() => {
    assert.equal(r.exit, null, 'scripts/run exited');
    assert.match(r.link, new RegExp(`^http://${listen.replace(/\./g, '\\.')}/\\?room=`));
  });
  // The run's own way out: TERM to the script, which stops what it started.
  r.stop = async () => {
    if (r.exit !== null) return;
    proc.kill('SIGTERM');
    const t = setTimeout(() => proc.kill('SIGKILL'), 30000);
    await r.exited;
    clearTimeout(t);
  };
  return r;
}

// Opens the share link; resolves once the page decodes frames from the direct port.
async function directViewer(browser, r, name) {
  const page = await openPage(browser, r.link, { name });
  let s = {};
  await until(async () => {
    s = await viewerStats(page).catch(() => ({}));
    return s.frames >= 10;
  }, 60000, () => `${name}: no decoded frames; ${JSON.stringify(s)}`);
  assert.ok(s.pair, `${name}: no selected candidate pair`);
  assert.equal(s.pair.port, r.port, `${name} selected ${JSON.stringify(s.pair)}`);
  assert.equal(s.pair.protocol, 'tcp');
  await page.locator('#path', { hasText: '直连' }).waitFor();
  return page;
}

// Frames decoded per second and bytes received over a window, and the video stream's
// packets received, lost and NACKed since it began.
async function rateOver(page, ms) {
  const stats = () => page.evaluate(async () => {
    const pc = window.__pcs[window.__pcs.length - 1];
    const v = { frames: 0, bytes: 0, packets: 0, lost: 0, nacks: 0 };
    (await pc.getStats()).forEach((s) => {
      if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
      Object.assign(v, { frames: s.framesDecoded || 0, bytes: s.bytesReceived || 0, packets: s.packetsReceived || 0,
        lost: s.packetsLost || 0, nacks: s.nackCount || 0 });
    });
    return v;
  });
  const a = await stats();
  await sleep(ms);
  const b = await stats();
  return { fps: ((b.frames - a.frames) * 1000) / ms, bps: ((b.bytes - a.bytes) * 8000) / ms, packets: b.packets, lost: b.lost, nacks: b.nacks };
}

// Client-side ports of the established connections to the broadcaster's direct port.
function viewerPorts(port) {
  const out = sh('ss', '-Htn', 'state', 'established', `( dport = :${port} )`);
  return new Set(out.split('\n').filter(Boolean).map((l) => Number(l.trim().split(/\s+/)[2].split(':').pop())));
}

// Rate-limits what lo carries to the given ports (the broadcaster's media to one viewer).
function throttle(ports, rate) {
  sh('tc', 'qdisc', 'add', 'dev', 'lo', 'root', 'handle', '1:', 'htb', 'default', '20');
  sh('tc', 'class', 'add', 'dev', 'lo', 'parent', '1:', 'classid', '1:20', 'htb', 'rate', '10gbit');
  sh('tc', 'class', 'add', 'dev', 'lo', 'parent', '1:', 'classid', '1:10', 'htb', 'rate', rate, 'ceil', rate);
  for (const p of ports) {
    sh('tc', 'filter', 'add', 'dev', 'lo', 'parent', '1:', 'protocol', 'ip', 'u32', 'match', 'ip', 'dport', String(p), '0xffff', 'flowid', '1:10');
    sh('tc', 'filter', 'add', 'dev', 'lo', 'parent', '1:', 'protocol', 'ipv6', 'u32', 'match', 'ip6', 'dport', String(p), '0xffff', 'flowid', '1:10');
  }
  return () => sh('tc', 'qdisc', 'del', 'dev', 'lo', 'root');
}

async function main() {
  const shot = args.shots ? screenshotter(args.shots) : async () => {};
  await run(`broadcast_run ${args.case}`, async (defer) => {
    if (args.case === 'throttle') {
      // Only lo here: an Ethernet-sized MTU, and a second interface so that Chromium,
      // which gathers no loopback candidates, has an address (local, so carried by lo).
      sh('ip', 'link', 'set', 'lo', 'up', 'mtu', '1500');
      sh('ip', 'link', 'add', 'tv0', 'type', 'veth', 'peer', 'name', 'tv1');
      sh('ip', 'addr', 'add', '10.88.0.1/24', 'dev', 'tv0');
      sh('ip', 'link', 'set', 'tv0', 'up');
      sh('ip', 'link', 'set', 'tv1', 'up');
    }
    const listen = args.case === 'throttle' ? '127.0.0.1:8080' : `127.0.0.1:${await freePort()}`;
    const r = startRun(args.build, listen);
    defer(() => r.stop());
    step('scripts/run goes live and prints the share link');
    await r.live();
    const browser = await launch();
    defer(() => browser.close());

    if (args.case === 'live') {
      step('two viewers decode the desktop from the direct port');
      const first = await directViewer(browser, r, 'first viewer');
      // The clock strip, read from the first viewer's newest decoded frame at once: the
      // picture is the desktop on the Xvfb display, and its clock is this machine's.
      let clock;
      await until(async () => {
        clock = await readClock(first);
        return clock && clock.white > 160 && clock.black < 96;
      }, 20000, async () => {
        await shot(first, 'broadcast-run-no-clock');
        return `no clock strip in the decoded frame: ${JSON.stringify(clock)}; last rate line ${JSON.stringify(r.rates.at(-1))}`;
      }, 100);
      assert.deepEqual([clock.width, clock.height], [1280, 720]);
      let behind = (clock.now % 2 ** 32) - clock.value;
      if (behind > 2 ** 31) behind -= 2 ** 32;
      if (behind < -(2 ** 31)) behind += 2 ** 32;
      console.log(`figure: decoded clock ${behind} ms behind the wall clock (one sample, ASan build)`);
      assert.ok(behind > -50 && behind < 5000, `decoded clock ${clock.value} vs now ${clock.now}: ${behind} ms`);
      const second = await directViewer(browser, r, 'second viewer');
      const s = await viewerStats(first);
      if (!r.lines.some((l) => l.includes('without sound'))) assert.ok(s.audioPackets > 0, `no audio: ${JSON.stringify(s)}`);
      await until(() => r.lines.some((l) => / metrics: 1280x720 .*直连 2 /.test(l)), 15000, 'the metrics never showed 直连 2');
      await shot(first, 'broadcast-run-direct');

      step('SIGINT to the broadcaster ends both pages; the run exits 0');
      const pid = r.broadcaster();
      assert.ok(pid > 0, 'no tarno-broadcast under scripts/run');
      process.kill(pid, 'SIGINT');
      for (const p of [first, second]) await p.locator('#overlay', { hasText: ENDED }).waitFor({ timeout: 15000 });
      assert.equal(await Promise.race([r.exited, sleep(30000).then(() => 'still running')]), 0);
      assert.equal(r.last().state, 'ended', JSON.stringify(r.statuses));
      assert.ok(r.display && !existsSync(`/tmp/.X${r.display.slice(1)}-lock`), `Xvfb ${r.display} left behind`);
      for (const p of [first, second]) await checkClean(p);
    } else if (args.case === 'worker-dies') {
      const page = await directViewer(browser, r, 'viewer');
      step('the worker is killed: the status shows its error, the session and the program end');
      const broadcaster = r.broadcaster();
      const worker = childPid(broadcaster, 'tarno-capture');
      assert.ok(worker > 0, 'no tarno-capture under tarno-broadcast');
      process.kill(worker, 'SIGKILL');
      await until(() => r.statuses.some((s) => s.state === 'error'), 15000, () => JSON.stringify(r.statuses));
      assert.deepEqual(r.last(), { state: 'error', text: WORKER_EXITED });
      await page.locator('#overlay', { hasText: ENDED }).waitFor({ timeout: 15000 });
      assert.equal(await Promise.race([r.exited, sleep(30000).then(() => 'still running')]), 1);
      await shot(page, 'broadcast-run-worker-died');
    } else if (args.case === 'throttle') {
      step('two direct viewers; the first one\'s connections are noted');
      const slow = await directViewer(browser, r, 'throttled viewer');
      const slowPorts = viewerPorts(r.port);
      const fast = await directViewer(browser, r, 'unthrottled viewer');
      const fastPorts = [...viewerPorts(r.port)].filter((p) => !slowPorts.has(p));
      assert.ok(slowPorts.size > 0 && fastPorts.length > 0, `ports ${[...slowPorts]} / ${fastPorts}`);
      await until(() => r.rates.some((x) => x.peers.length === 2), 15000, 'no rate line with both viewers');
      await sleep(3000);
      const before = r.target();
      console.log(`figure: target before the limit ${before} bit/s`);

      // 1.2 Mbit/s: the limited path's estimate settles near 1 Mbit/s, a target of about
      // 770 kbit/s. (Below about 410 kbit/s the target could not climb back: a step up
      // needs a limit 10 % above it, an estimate runs at most 1.5 times ahead of the
      // throughput (there, the target itself), and a peer's limit is 85 % of its
      // estimate less 80 kbit/s.)
      const limit = 1200000;
      // A target already under the limit would follow it trivially.
      assert.ok(before > limit, `the target sat at ${before} bit/s before any limit: ${JSON.stringify(r.rates.at(-1))}`);
      step(`the first viewer's path is limited to ${limit} bit/s`);
      const limitedAt = Date.now();
      const unthrottle = throttle(slowPorts, `${limit}bit`);
      defer(() => { try { unthrottle(); } catch { /* lifted already */ } });
      await until(() => r.target() > 0 && r.target() < limit, 15000, () => `target still ${r.target()}`);
      console.log(`figure: target below the limit after ${Date.now() - limitedAt} ms (${r.target()} bit/s)`);
      const floor = r.target();
      const fastRate = await rateOver(fast, 4000);
      const held = r.rates[r.rates.length - 1];
      console.log(`figure: while limited: ${JSON.stringify(held)}; unthrottled viewer ${fastRate.fps.toFixed(1)} fps, ${Math.round(fastRate.bps)} bit/s, packets ${fastRate.packets} lost ${fastRate.lost} nacks ${fastRate.nacks}`);
      // The unthrottled viewer gets the one encoder's stream at the lowest limit and keeps
      // playing it; its own estimate stays above that target (it is not what holds it down).
      assert.ok(fastRate.fps >= 15, `unthrottled viewer at ${fastRate.fps} fps`);
      assert.equal(held.peers.length, 2, JSON.stringify(held));
      const own = Math.max(...held.peers.map((p) => p.gcc));
      assert.ok((own * 85) / 100 - 80000 > held.target, `the unthrottled estimate ${own} fell to the target ${held.target}`);
      const slowRate = await rateOver(slow, 2000);
      console.log(`figure: throttled viewer ${slowRate.fps.toFixed(1)} fps, ${Math.round(slowRate.bps)} bit/s, packets ${slowRate.packets} lost ${slowRate.lost} nacks ${slowRate.nacks}`);

      step('the limit is lifted: the target climbs back');
      unthrottle();
      const liftedAt = Date.now();
      const back = Math.min(before, 1500000);
      await until(() => r.target() >= back, 60000, () => `target ${r.target()} not back to ${back}`, 500);
      console.log(`figure: target back to ${r.target()} bit/s ${Date.now() - liftedAt} ms after lifting (lowest ${Math.min(floor, ...r.rates.map((x) => x.target))})`);
      for (const p of [slow, fast]) await checkClean(p);
    } else {
      throw new Error(`unknown --case ${args.case}`);
    }
  });
}

// The throttle case runs in a fresh network namespace, where shaping lo touches nobody
// else: the script starts itself again under unshare and passes signals on.
if (args.case === 'throttle' && !args.inside) {
  const child = spawn('unshare', ['--net', '--', process.execPath, self, ...process.argv.slice(2), '--inside'],
    { stdio: 'inherit' });
  for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => child.kill(sig));
  child.on('exit', (code, sig) => process.exit(code ?? (sig ? 1 : 0)));
} else {
  await main();
}
