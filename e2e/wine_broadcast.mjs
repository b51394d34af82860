// The Windows build end to end: tarno-broadcast.exe under Wine broadcasts to a local
// tarno-server, and Chromium on Linux watches it straight from the broadcaster's direct
// TCP port (ICE-TCP), which takes the Windows networking code (sockets, the direct
// port, the owner link, ICE, DTLS, SRTP) all the way.
//
// Wine has no NVIDIA adapter, so the worker beside the broadcaster is the stand-in
// tarno-capture-replay.exe, playing back a record stream that the Linux worker
// recorded from a private Xvfb showing tarno-desktop-clock: the viewer reads the clock
// strip back from a decoded frame and finds a time from that recording.
//
//   node wine_broadcast.mjs --server <tarno-server> --web <web dir> --windows <cross build dir>
//     --capture <Linux tarno-capture> --clock <tarno-desktop-clock> --wine <wine64>
//     --wineserver <wineserver64> --prefix <Wine prefix> [--shots <dir>]
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, createWriteStream, existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { checkClean, launch, openPage, parseArgs, readClock, run, screenshotter, sleep, startServer, step, until, viewerStats } from './web_harness.mjs';

const args = parseArgs(process.argv.slice(2));
const RECORD_MS = 4000;

// Children that must not outlive the test, also when it fails hard.
const children = new Set();
process.on('exit', () => { for (const c of children) if (c.exitCode === null) c.kill('SIGKILL'); });
function start(cmd, argv, opts) {
  const c = spawn(cmd, argv, opts);
  children.add(c);
  c.exited = new Promise((r) => c.on('exit', (code, sig) => r(sig || code)));
  return c;
}
async function stop(c) {
  if (c.exitCode !== null || c.signalCode !== null) return;
  c.kill('SIGTERM');
  const t = setTimeout(() => c.kill('SIGKILL'), 5000);
  await c.exited;
  clearTimeout(t);
}

// Records RECORD_MS of the Linux worker's stream from a private Xvfb with the clock on it.
// Returns the wall-clock span of the recording.
async function record(file) {
  let n = 700 + (process.pid % 200);
  while (existsSync(`/tmp/.X${n}-lock`)) n++;
  const display = `:${n}`;
  const xvfb = start('Xvfb', [display, '-screen', '0', '1920x1080x24', '-nolisten', 'tcp', '-noreset'], { stdio: 'ignore' });
  try {
    await until(() => existsSync(`/tmp/.X11-unix/X${n}`), 10000, `Xvfb ${display} did not start`, 50);
    const clock = start(args.clock, ['--display', display], { stdio: 'ignore' });
    try {
      await sleep(500);
      const out = createWriteStream(file);
      const worker = start(args.capture, ['--screen', '0', '--height', '720', '--fps', '30', '--bitrate', '2000000'],
        { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'pipe', 'inherit'] });
      worker.stdout.pipe(out);
      const from = Date.now();
      await sleep(RECORD_MS);
      const to = Date.now();
      worker.stdin.end('stop\n');
      assert.equal(await Promise.race([worker.exited, sleep(10000).then(() => 'still running')]), 0, 'the Linux worker');
      await new Promise((r) => out.close(r));
      return { from, to };
    } finally {
      await stop(clock);
    }
  } finally {
    await stop(xvfb);
  }
}

async function main() {
  const shot = args.shots ? screenshotter(args.shots) : async () => {};
  await run('wine_broadcast', async (defer) => {
    const dir = mkdtempSync(join(tmpdir(), 'tarno-wine-e2e-'));
    defer(() => rmSync(dir, { recursive: true, force: true }));

    step('the Linux worker records the desktop clock');
    const span = await record(join(dir, 'tarno-capture.records'));

    // The Windows program with the stand-in as its worker, in a folder of their own.
    const app = join(args.windows, 'app');
    copyFileSync(join(app, 'tarno-broadcast.exe'), join(dir, 'tarno-broadcast.exe'));
    copyFileSync(join(args.windows, 'worker', 'tarno-capture-replay.exe'), join(dir, 'tarno-capture.exe'));

    const server = await startServer({ program: args.server, web: args.web });
    defer(() => server.stop());

    step('tarno-broadcast.exe --headless under Wine goes live');
    const env = {
      ...process.env, WINEPREFIX: args.prefix, WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml=',
      TARNO_SERVER_URL: server.origin,
    };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    // The TCP preflight stays on this machine: no UPnP discovery, a closed loopback port
    // instead of the public TCP STUN servers.
    const bc = start(args.wine, [join(dir, 'tarno-broadcast.exe'), '--headless', '--screen', '0', '--quality', '720p30',
      '--no-upnp', '--tcp-stun', '127.0.0.1:9'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    defer(async () => {
      await stop(bc);
      spawnSync(args.wineserver, ['-k'], { env });
    });
    const r = { statuses: [], link: '', port: 0 };
    createInterface({ input: bc.stdout }).on('line', (l) => {
      console.log('[broadcast.exe]', l);
      let m;
      if ((m = / status: (\w+) \/ (.*)$/.exec(l))) r.statuses.push({ state: m[1], text: m[2] });
      else if ((m = / share link: (\S+)$/.exec(l))) r.link = m[1];
      else if ((m = / direct TCP port: (\d+)$/.exec(l))) r.port = Number(m[1]);
    });
    await until(() => bc.exitCode !== null || (r.statuses.at(-1)?.state === 'live' && r.link && r.port), 120000,
      () => `never live: ${JSON.stringify(r.statuses)}`);
    assert.equal(bc.exitCode, null, 'tarno-broadcast.exe exited');
    assert.ok(r.link.startsWith(`${server.origin}/?room=`), r.link);

    step('Chromium decodes the broadcast straight from the direct TCP port');
    const browser = await launch();
    defer(() => browser.close());
    const page = await openPage(browser, r.link, { name: 'viewer' });
    let s = {};
    await until(async () => {
      s = await viewerStats(page).catch(() => ({}));
      return s.frames >= 30;
    }, 60000, async () => {
      await shot(page, 'wine-broadcast-no-frames');
      return `no decoded frames: ${JSON.stringify(s)}`;
    });
    assert.ok(s.pair, 'no selected candidate pair');
    assert.equal(s.pair.protocol, 'tcp', JSON.stringify(s.pair));
    assert.equal(s.pair.port, r.port, `selected ${JSON.stringify(s.pair)}, direct port ${r.port}`);
    await page.locator('#path', { hasText: '直连' }).waitFor();

    // The picture is the recorded desktop: its clock strip reads a time of the recording.
    let clock;
    await until(async () => {
      clock = await readClock(page);
      return clock && clock.white > 160 && clock.black < 96;
    }, 20000, () => `no clock strip in the decoded frame: ${JSON.stringify(clock)}`, 100);
    assert.deepEqual([clock.width, clock.height], [1280, 720]);
    const low = (t) => t % 2 ** 32;
    assert.ok(clock.value >= low(span.from) - 1000 && clock.value <= low(span.to),
      `decoded clock ${clock.value} outside the recording ${low(span.from)}..${low(span.to)}`);
    await shot(page, 'wine-broadcast-direct');
    await checkClean(page);
  });
}

await main();
