// Figures of a live broadcast on this machine, measured in one run (an optimised build;
// nothing here is a test: it prints what it measured, with the load average beside it).
//
//   node bench/desktop_figures.mjs --mode broadcast [--build build] [--samples 300] [--seconds 15]
//        [--steps 1,10] [--block 24] [--no-audio] [--out figures.json]
//   node bench/desktop_figures.mjs --mode pattern [--build build] [--seconds 15] [--steps 1,5,10]
//
// --mode broadcast is what `make run` starts: a local tarno-server, a private Xvfb
// (1920x1080) with tarno-desktop-clock on it, PulseAudio's null sink (unless --no-audio)
// and `tarno-broadcast --headless --quality 720p60` (x264 in tarno-capture). It measures
//   1. start → live: the broadcaster's own "start to live" line (from `start` to the
//      first media packet on the session's outgoing track with the share link out),
//      and the program's launch → that line;
//   2. page open → first decoded frame of a Chromium viewer, directly from the
//      broadcaster's ICE-TCP port;
//   3. glass-to-glass latency: the clock strip the clock program draws on the display
//      (the wall clock's milliseconds, low 32 bits) read back from the frames Chromium
//      decodes (requestVideoFrameCallback, drawImage, the strip's bits) against
//      Date.now() at that callback, the same wall clock of the same machine;
//   4. CPU of the broadcaster and its worker with no viewer, with the Chromium viewer,
//      and with --steps direct viewers of our own stack (bench/direct_viewers: ICE-TCP
//      from the broadcaster's port, as Chromium's).
// --mode pattern measures the publisher session alone: desktop_publisher with the
// x264 test pattern at 1280x720, 60 fps, 2.5 Mbit/s, and CPU and resident memory per
// direct viewer of our stack for each of --steps (the marginal cost over no viewer).
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { launch, openPage, parseArgs, sleep, startServer, until, viewerStats } from '../e2e/web_harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..');
const args = parseArgs(process.argv.slice(2));
const build = resolve(root, args.build || 'build');
const mode = args.mode || 'broadcast';
const seconds = Number(args.seconds || 15);
const samples = Number(args.samples || 300);
const steps = String(args.steps || (mode === 'pattern' ? '1,5,10' : '1,10')).split(',').map(Number);
const SCREEN = { width: 1920, height: 1080 };
// Blocks of the clock strip on the 1920x1080 display (tarno-desktop-clock's default).
const BLOCK = Number(args.block || 24);
const figures = { mode, build, when: new Date().toISOString() };

const prog = (p) => {
  const f = join(build, p);
  if (!existsSync(f)) throw new Error(`${f} is not built (cmake --build ${build} --target ${p.split('/').pop()})`);
  return f;
};

// ---- processes ------------------------------------------------------------------------------

const children = [];
process.on('exit', () => { for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL'); });

function start(program, argv, opts = {}) {
  const c = spawn(program, argv, { stdio: ['pipe', 'pipe', 'inherit'], ...opts });
  children.push(c);
  c.lines = [];
  c.waiters = [];
  createInterface({ input: c.stdout }).on('line', (l) => {
    c.lines.push(l);
    if (opts.echo) console.log(`[${opts.echo}]`, l);
    for (const w of c.waiters.splice(0)) w();
  });
  return c;
}

// The next stdout line (after those already read) matching re.
async function nextLine(c, re, timeoutMs, from = 0) {
  const deadline = Date.now() + timeoutMs;
  for (let i = from; ;) {
    for (; i < c.lines.length; i++) if (re.test(c.lines[i])) return { line: c.lines[i], index: i };
    if (c.exitCode !== null || c.signalCode !== null) throw new Error(`${c.spawnfile} exited before printing ${re}`);
    if (Date.now() > deadline) throw new Error(`no line ${re} in ${timeoutMs} ms`);
    await new Promise((r) => { c.waiters.push(r); setTimeout(r, 200); });
  }
}

async function stop(c, signal = 'SIGTERM', graceMs = 10000) {
  if (!c || c.exitCode !== null || c.signalCode !== null) return;
  const gone = new Promise((r) => c.once('exit', r));
  c.kill(signal);
  const t = setTimeout(() => c.kill('SIGKILL'), graceMs);
  await gone;
  clearTimeout(t);
}

// ---- /proc ----------------------------------------------------------------------------------

const TICK = 100;  // USER_HZ on Linux
function cpuSeconds(pid) {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
    return (Number(f[11]) + Number(f[12])) / TICK;  // utime, stime
  } catch { return 0; }
}
function rssKiB(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/);
    return m ? Number(m[1]) : 0;
  } catch { return 0; }
}
function childrenOf(pid) {
  const out = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const s = readFileSync(`/proc/${d}/stat`, 'utf8');
      if (Number(s.slice(s.lastIndexOf(')') + 2).split(' ')[1]) === pid) out.push(Number(d));
    } catch { /* gone */ }
  }
  return out;
}
const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// CPU (% of one core) of each named pid over a window of `seconds`, with the load average.
async function measure(pids, label) {
  const load0 = loadavg();
  const a = Object.fromEntries(Object.entries(pids).map(([k, p]) => [k, cpuSeconds(p)]));
  const t0 = Date.now();
  await sleep(seconds * 1000);
  const wall = (Date.now() - t0) / 1000;
  const out = { label, windowS: Math.round(wall * 10) / 10, load: `${load0} → ${loadavg()}` };
  for (const [k, p] of Object.entries(pids)) out[`${k}CPU`] = Math.round((cpuSeconds(p) - a[k]) / wall * 1000) / 10;
  for (const [k, p] of Object.entries(pids)) out[`${k}RSSKiB`] = rssKiB(p);
  console.log('cpu', JSON.stringify(out));
  return out;
}

// ---- pieces of a run ------------------------------------------------------------------------

async function privateDisplay() {
  let n = 90;
  while (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) n++;
  const x = start('Xvfb', [`:${n}`, '-screen', '0', `${SCREEN.width}x${SCREEN.height}x24`, '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  await until(() => existsSync(`/tmp/.X11-unix/X${n}`), 10000, 'Xvfb did not start', 100);
  const clock = start(prog('e2e/tarno-desktop-clock'), ['--display', `:${n}`, '--block', String(BLOCK)]);
  return { display: `:${n}`, async stop() { await stop(clock); await stop(x); } };
}

// A private PulseAudio with a null sink, as `make run` starts when no sound server runs.
function privateSound() {
  const dir = mkdtempSync(join(tmpdir(), 'tarno-bench-pulse-'));
  const env = { ...process.env, XDG_RUNTIME_DIR: dir };
  const r = spawnSync('pulseaudio', ['-D', '--exit-idle-time=-1', '--system=false', '--disallow-exit', '-n',
    '--load=module-null-sink sink_name=tarno rate=48000 channels=2', '--load=module-native-protocol-unix'], { env });
  const ok = r.status === 0 && spawnSync('pactl', ['info'], { env }).status === 0;
  return {
    ok,
    env,
    stop() {
      try { process.kill(Number(readFileSync(join(dir, 'pulse', 'pid'), 'utf8')), 'SIGTERM'); } catch { /* none */ }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Our stack's direct viewers in their own process (niced, so that on this shared
// machine they yield to the process being measured).
function viewers(link) {
  const v = start('nice', ['-n', '10', prog('bench/direct_viewers'), '--link', link]);
  return {
    proc: v,
    async add(k) {
      const from = v.lines.length;
      v.stdin.write(`add ${k}\n`);
      const { line } = await nextLine(v, /^(added|fail)/, 60000, from);
      if (line.startsWith('fail')) throw new Error(`direct viewers: ${line}`);
      return line;
    },
    async stats() {
      const from = v.lines.length;
      v.stdin.write('stats\n');
      const { line } = await nextLine(v, /^stats/, 10000, from);
      const [, video, audio, silent] = line.split(' ').map(Number);
      return { video, audio, silent };
    },
    async stop() { v.stdin.end('quit\n'); await stop(v, 'SIGTERM', 3000); },
  };
}

function percentile(sorted, p) {
  if (!sorted.length) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor(p / 100 * sorted.length))];
}

// Reads the clock strip of `count` decoded frames in the page's video element: the
// luma of each block's centre, from the frame itself (WebCodecs VideoFrame of the
// video element, copied out as planar YUV: the Y plane comes first).
async function glassToGlass(page, count) {
  return page.evaluate(async ({ count, screenWidth, block }) => {
    const video = document.querySelector('video');
    const out = { ms: [], displayMs: [], unreadable: 0, width: 0, height: 0, formats: {} };
    return new Promise((resolve) => {
      const deadline = Date.now() + 120000;
      const onFrame = async (_now, meta) => {
        const at = Date.now();
        // The frame is shown at the compositor's next refresh (expectedDisplayTime).
        const shown = performance.timeOrigin + meta.expectedDisplayTime;
        const s = video.videoWidth / screenWidth;
        const sw = Math.ceil(block * 36 * s / 2) * 2, sh = Math.ceil(block * 3 * s / 2) * 2;
        out.width = video.videoWidth;
        out.height = video.videoHeight;
        let luma = null;
        try {
          const f = new VideoFrame(video);
          out.formats[f.format] = (out.formats[f.format] || 0) + 1;
          const rect = { x: 0, y: 0, width: sw, height: sh };
          const buf = new Uint8Array(f.allocationSize({ rect }));
          const layout = await f.copyTo(buf, { rect });
          f.close();
          luma = { data: buf, offset: layout[0].offset, stride: layout[0].stride };
        } catch (e) {
          out.error = String(e);
        }
        let ok = false, clock = 0;
        if (luma) {
          const y = Math.floor(block * 1.5 * s);
          const light = (i) => luma.data[luma.offset + y * luma.stride + Math.floor((block * (i + 1) + block / 2) * s)];
          ok = light(0) > 160 && light(1) < 96;
          for (let i = 0; i < 32; i++) clock = ((clock << 1) | (light(i + 2) > 128 ? 1 : 0)) >>> 0;
          if (!ok && out.unreadable < 3) {
            out.examples = out.examples || [];
            out.examples.push(Array.from({ length: 34 }, (_, i) => light(i)));
          }
        }
        const late = ((at >>> 0) - clock + 2 ** 32) % 2 ** 32;
        const lateShown = ((Math.round(shown) >>> 0) - clock + 2 ** 32) % 2 ** 32;
        if (!ok || late > 10000) out.unreadable++;
        else { out.ms.push(late); out.displayMs.push(lateShown); }
        if (out.ms.length >= count || Date.now() > deadline) resolve(out);
        else video.requestVideoFrameCallback(onFrame);
      };
      video.requestVideoFrameCallback(onFrame);
    });
  }, { count, screenWidth: SCREEN.width, block: BLOCK });
}

// ---- the broadcast run ----------------------------------------------------------------------

async function broadcastRun() {
  const server = await startServer({ program: prog('cloud/tarno-server'), web: join(root, 'web') });
  const display = await privateDisplay();
  const sound = args['no-audio'] ? { ok: false, env: process.env, stop() {} } : privateSound();
  if (!args['no-audio'] && !sound.ok) console.log('PulseAudio did not start: broadcasting without sound');
  figures.audio = sound.ok;
  let b;
  try {
    await sleep(1000);  // the clock is drawing
    const launched = Date.now();
    b = start(prog('app/tarno-broadcast'),
      // The TCP preflight stays on this machine (no UPnP discovery, no public STUN servers).
      ['--headless', '--quality', '720p60', '--screen', '0', '--no-upnp', '--tcp-stun', '127.0.0.1:9',
        ...(sound.ok ? ['--audio'] : [])],
      { env: { ...sound.env, DISPLAY: display.display, TARNO_SERVER_URL: server.origin }, echo: 'broadcast' });
    const { line } = await nextLine(b, /start to live: /, 30000);
    const startLine = Date.now();
    const m = line.match(/start to live: (\d+) ms \(first key frame (-?\d+) ms, first media packet (-?\d+) ms, share link (-?\d+) ms\)/);
    figures.startToLive = {
      liveMs: Number(m[1]), keyFrameMs: Number(m[2]), firstPacketMs: Number(m[3]), shareLinkMs: Number(m[4]),
      launchToLineMs: startLine - launched, load: loadavg(),
    };
    console.log('start → live', JSON.stringify(figures.startToLive));
    const link = (await nextLine(b, /share link: /, 10000)).line.split('share link: ')[1];
    await sleep(2000);
    const worker = childrenOf(b.pid).find((p) => {
      try { return readFileSync(`/proc/${p}/comm`, 'utf8').trim() === 'tarno-capture'; } catch { return false; }
    });
    if (!worker) throw new Error('no tarno-capture under the broadcaster');
    const pids = { broadcaster: b.pid, worker };
    figures.cpu = [await measure(pids, '0 viewers')];

    const browser = await launch();
    try {
      const opened = Date.now();
      const page = await openPage(browser, link, { name: 'viewer' });
      let last = {};
      await until(async () => { last = await viewerStats(page).catch(() => ({})); return last.frames > 0; }, 40000,
        () => `no decoded frame: ${JSON.stringify(last)}`, 50);
      figures.pageOpenToFirstFrameDirectMs = { ms: Date.now() - opened, load: loadavg() };
      if (!last.pair || last.pair.protocol !== 'tcp') throw new Error(`selected pair ${JSON.stringify(last.pair)}`);
      figures.chromiumPair = last.pair;
      await sleep(3000);
      figures.cpu.push(await measure(pids, '1 Chromium viewer'));

      const load0 = loadavg();
      const g = await glassToGlass(page, samples);
      const sorted = [...g.ms].sort((x, y) => x - y);
      const shown = [...g.displayMs].sort((x, y) => x - y);
      figures.glassToGlass = {
        frames: g.ms.length, unreadable: g.unreadable, video: `${g.width}x${g.height}`, frameFormats: g.formats,
        ...(g.error ? { error: g.error } : {}), ...(g.examples ? { unreadableExamples: g.examples } : {}),
        p50: percentile(sorted, 50), p95: percentile(sorted, 95), min: sorted[0], max: sorted[sorted.length - 1],
        toExpectedDisplay: { p50: percentile(shown, 50), p95: percentile(shown, 95) },
        load: `${load0} → ${loadavg()}`,
      };
      console.log('glass-to-glass', JSON.stringify(figures.glassToGlass));
      // What the viewer's receiver saw of the stream meanwhile (why frames may be unreadable).
      figures.chromiumVideo = await page.evaluate(async () => {
        const pc = window.__pcs[window.__pcs.length - 1];
        let out = null;
        (await pc.getStats()).forEach((s) => {
          if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
          out = {};
          for (const k of ['packetsReceived', 'packetsLost', 'nackCount', 'pliCount', 'firCount', 'framesReceived',
            'framesDecoded', 'keyFramesDecoded', 'framesDropped', 'freezeCount', 'totalFreezesDuration', 'bytesReceived',
            'frameWidth', 'frameHeight', 'framesPerSecond', 'jitterBufferDelay', 'jitterBufferEmittedCount', 'decoderImplementation'])
            out[k] = s[k];
        });
        return out;
      });
      console.log('chromium video', JSON.stringify(figures.chromiumVideo));
      await page.goto('about:blank');
      await page.close();
    } finally {
      await browser.close();
    }
    await sleep(3000);

    const crowd = viewers(link);
    try {
      for await (const { n, c } of crowdSteps(crowd, pids)) figures.cpu.push(c);
    } finally {
      await crowd.stop();
    }
  } finally {
    await stop(b, 'SIGINT', 12000);
    sound.stop();
    await display.stop();
    await server.stop();
  }
}

// Grows the crowd of our stack's viewers through `steps` and measures each size, with the
// video packets each viewer got per second in the window.
async function* crowdSteps(crowd, pids) {
  let have = 0;
  for (const n of steps) {
    await crowd.add(n - have);
    have = n;
    await sleep(3000);
    const s0 = await crowd.stats();
    const c = await measure({ ...pids, viewers: crowd.proc.pid }, `${n} direct viewers (our stack)`);
    const s1 = await crowd.stats();
    c.videoPacketsPerViewerPerS = Math.round((s1.video - s0.video) / n / c.windowS);
    c.viewersWithoutVideo = s1.silent;
    yield { n, c };
  }
}

// ---- the publisher session with the test pattern --------------------------------------------

async function patternRun() {
  const server = await startServer({ program: prog('cloud/tarno-server'), web: join(root, 'web') });
  let pub;
  try {
    pub = start(prog('e2e/desktop_publisher'),
      ['--server', server.origin, '--width', '1280', '--height', '720', '--fps', '60', '--kbps', '2500']);
    const { line } = await nextLine(pub, /"state":"live"/, 20000);
    const link = JSON.parse(line).status.watchURL;
    await sleep(2000);
    const pids = { publisher: pub.pid };
    const base = await measure(pids, '0 viewers');
    figures.cpu = [base];
    const crowd = viewers(link);
    try {
      for await (const { n, c } of crowdSteps(crowd, pids)) {
        c.publisherCPUPerViewer = Math.round((c.publisherCPU - base.publisherCPU) / n * 100) / 100;
        c.publisherRSSPerViewerKiB = Math.round((c.publisherRSSKiB - base.publisherRSSKiB) / n);
        figures.cpu.push(c);
      }
    } finally {
      await crowd.stop();
    }
  } finally {
    if (pub && pub.exitCode === null && pub.signalCode === null) {
      const gone = new Promise((r) => pub.once('exit', r));
      pub.stdin.end('stop\n');
      await Promise.race([gone, sleep(10000)]);
      await stop(pub, 'SIGKILL', 1000);
    }
    await server.stop();
  }
}

try {
  if (mode === 'broadcast') await broadcastRun();
  else if (mode === 'pattern') await patternRun();
  else throw new Error(`unknown --mode ${mode}`);
} catch (e) {
  console.error('desktop_figures:', e && e.stack ? e.stack : e);
  process.exitCode = 1;
}
console.log('figures', JSON.stringify(figures, null, 1));
if (args.out) writeFileSync(args.out, JSON.stringify(figures, null, 1) + '\n');
