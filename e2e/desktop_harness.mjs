// Shared pieces of the publisher session's browser tests: the desktop_publisher program
// (its helper line, every status it printed, its process log) and viewers that open a
// share link and count decoded frames.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

import { openPage, until, viewerStats } from './web_harness.mjs';

// Starts the publisher against the cloud origin; env adds to (or, with undefined,
// removes from) the test's own environment, extra adds flags, and wrap runs it through
// another command (ip netns exec …).
export function startPublisher(program, origin, { title = '直连端到端', env = {}, extra = [], wrap = [] } = {}) {
  const fullEnv = { ...process.env };
  for (const [k, v] of Object.entries(env)) {
    if (v === undefined) delete fullEnv[k];
    else fullEnv[k] = v;
  }
  const argv = [...wrap, program, '--server', origin, '--title', title, ...extra];
  const proc = spawn(argv[0], argv.slice(1), { stdio: ['pipe', 'pipe', 'pipe'], env: fullEnv });
  const pub = { statuses: [], helper: null, errors: [], log: [], exited: false, exitCode: null };
  proc.on('exit', (code) => {
    pub.exited = true;
    pub.exitCode = code;
  });
  process.on('exit', () => { if (!pub.exited) proc.kill('SIGKILL'); });
  createInterface({ input: proc.stdout }).on('line', (l) => {
    let m;
    try { m = JSON.parse(l); } catch { console.log('[publisher]', l); return; }
    if (m.type === 'helper') pub.helper = m;
    else if (m.type === 'status') {
      pub.statuses.push(m.status);
      console.log('[publisher status]', JSON.stringify(m.status));
    } else if (m.type === 'error') pub.errors.push(m.message);
  });
  createInterface({ input: proc.stderr }).on('line', (l) => {
    pub.log.push(l);
    console.log('[publisher log]', l);
  });
  pub.last = () => pub.statuses[pub.statuses.length - 1] || {};
  // Whether some status since index `from` matched every member of `want`.
  pub.saw = (want, from = 0) => pub.statuses.slice(from).some((s) => Object.entries(want).every(([k, v]) => s[k] === v));
  pub.stop = async () => {
    if (pub.exited) return;
    const gone = new Promise((r) => proc.once('exit', r));
    proc.stdin.end('stop\n');
    const t = setTimeout(() => proc.kill('SIGKILL'), 10000);
    await gone;
    clearTimeout(t);
  };
  return pub;
}

// Opens the share link and returns the page with the milliseconds from opening it to
// the first decoded frame.
export async function watch(browser, url, opts, timeoutMs) {
  const opened = Date.now();
  const page = await openPage(browser, url, opts);
  let last = {};
  await until(async () => {
    last = await viewerStats(page).catch(() => ({}));
    return last.frames > 0;
  }, timeoutMs, () => `${opts.name}: no decoded frame; ${JSON.stringify(last)}`, 100);
  return { page, firstFrameMs: Date.now() - opened };
}

export { decodesMore } from './web_harness.mjs';
