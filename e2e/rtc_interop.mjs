// Interop of our WebRTC stack with headless Chromium (Debian's /usr/bin/chromium,
// driven by playwright-core; no browser is ever downloaded).
//
//   node rtc_interop.mjs --peer <rtc_peer> --mode publish|view --offerer browser|us
//                        --transport udp|tcp [--fake-ui] [--timeout-ms N]
//
// publish: Chromium sends H.264 + Opus from its fake devices, our peer reads them.
// view:    our peer sends H.264 (x264) + Opus, Chromium must decode > 30 frames.
// tcp:     our peer offers only passive ICE-TCP candidates.
// --fake-ui turns off Chromium's mDNS host-name candidates.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const args = Object.fromEntries(
  process.argv.slice(2).reduce((acc, a, i, all) => {
    if (a.startsWith('--')) acc.push([a.slice(2), all[i + 1] && !all[i + 1].startsWith('--') ? all[i + 1] : true]);
    return acc;
  }, []),
);
const mode = args.mode || 'publish';
const offerer = args.offerer || 'browser';
const transport = args.transport || 'udp';
const fakeUI = !!args['fake-ui'];
const timeoutMs = Number(args['timeout-ms'] || 45000);
const tag = `[${mode}/${offerer}/${transport}${fakeUI ? '/fake-ui' : ''}]`;
const log = (...m) => console.log(tag, ...m);

// A secure-context origin for the page (getUserMedia needs one).
const server = createServer((req, res) => {
  res.writeHead(200, { 'content-type': 'text/html' });
  res.end('<!doctype html><title>rtc interop</title>');
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const origin = `http://127.0.0.1:${server.address().port}/`;

const userData = mkdtempSync(join(tmpdir(), 'tarno-chromium-'));
const flags = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--use-fake-device-for-media-stream',
];
if (fakeUI) flags.push('--use-fake-ui-for-media-stream');
const context = await chromium.launchPersistentContext(userData, {
  executablePath: '/usr/bin/chromium', headless: true, args: flags,
  ...(mode === 'publish' && !fakeUI ? { permissions: ['camera', 'microphone'] } : {}),
});
const page = context.pages()[0] || (await context.newPage());
page.on('console', (m) => log('page:', m.text()));
await page.goto(origin);

const peer = spawn(args.peer, ['--mode', mode, '--offerer', offerer, '--transport', transport], {
  stdio: ['pipe', 'pipe', 'inherit'],
});
const send = (m) => peer.stdin.write(JSON.stringify(m) + '\n');
let peerExit = null;
const peerExited = new Promise((r) => peer.on('exit', (code) => { peerExit = code; r(code); }));

// The browser side lives in the page; this process shuttles messages.
await page.exposeFunction('toPeer', (m) => send(m));
await page.evaluate(async ({ mode, offerer }) => {
  const pc = new RTCPeerConnection();
  window.pc = pc;
  window.candidates = [];
  pc.onicecandidate = (e) => {
    if (e.candidate && e.candidate.candidate) {
      window.candidates.push(e.candidate.candidate);
      window.toPeer({ type: 'candidate', candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex });
    }
  };
  pc.onconnectionstatechange = () => console.log('connection', pc.connectionState);
  if (mode === 'publish') {
    const stream = await navigator.mediaDevices.getUserMedia({ video: { width: 640, height: 360 }, audio: true });
    // Our offer's sections pick up tracks added with addTrack; our answer takes sendonly ones.
    for (const t of stream.getTracks()) {
      if (offerer === 'us') pc.addTrack(t, stream);
      else pc.addTransceiver(t, { direction: 'sendonly', streams: [stream] });
    }
  } else if (offerer === 'browser') {
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
  }
  // H.264 only on video, so the test is about H.264 whatever the default order is.
  const h264 = RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => /h264/i.test(c.mimeType) && /packetization-mode=1/.test(c.sdpFmtpLine || ''));
  window.applyH264 = () => {
    for (const t of pc.getTransceivers()) {
      if (t.receiver.track.kind === 'video' && t.setCodecPreferences) {
        try { t.setCodecPreferences(h264); } catch (e) { console.log('setCodecPreferences', e.message); }
      }
    }
  };
  window.applyH264();
  window.pending = [];
  window.fromPeer = async (m) => {
    if (m.type === 'candidate' && !pc.remoteDescription) { window.pending.push(m); return; }
    if (m.type === 'candidate') await pc.addIceCandidate({ candidate: m.candidate, sdpMid: m.sdpMid, sdpMLineIndex: m.sdpMLineIndex });
    else if (m.type === 'answer') {
      await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
      for (const c of window.pending.splice(0)) await window.fromPeer(c);
    } else if (m.type === 'offer') {
      await pc.setRemoteDescription({ type: 'offer', sdp: m.sdp });
      for (const c of window.pending.splice(0)) await window.fromPeer(c);
      window.applyH264();
      const ans = await pc.createAnswer();
      await pc.setLocalDescription(ans);
      window.toPeer({ type: 'answer', sdp: pc.localDescription.sdp });
    }
  };
  if (offerer === 'browser') {
    const off = await pc.createOffer();
    await pc.setLocalDescription(off);
    window.toPeer({ type: 'offer', sdp: pc.localDescription.sdp });
  }
}, { mode, offerer });

let done = null;
const lines = createInterface({ input: peer.stdout });
// Messages reach the page one at a time, in order.
let queue = Promise.resolve();
lines.on('line', (line) => { queue = queue.then(() => handleLine(line)); });
async function handleLine(line) {
  let m;
  try { m = JSON.parse(line); } catch { log('peer:', line); return; }
  if (m.type === 'log') log('peer:', m.text);
  else if (m.type === 'done') { log('peer done:', m.text); done = m.text; }
  else if (m.type === 'offer' || m.type === 'answer' || m.type === 'candidate') {
    if (m.type !== 'candidate') log(`peer ${m.type}, candidates:`, (m.sdp.match(/a=candidate:.*/g) || []).join(' | '));
    else log('peer candidate:', m.candidate);
    await page.evaluate((m) => window.fromPeer(m), m).catch((e) => log('page error:', e.message));
  }
}

async function browserStats() {
  return page.evaluate(async () => {
    const out = { framesDecoded: 0, audioPackets: 0, framesSent: 0, codec: '', pair: '' };
    const stats = await window.pc.getStats();
    const byId = new Map();
    stats.forEach((s) => byId.set(s.id, s));
    stats.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        out.framesDecoded = s.framesDecoded || 0;
        if (s.codecId && byId.get(s.codecId)) out.codec = byId.get(s.codecId).mimeType;
      }
      if (s.type === 'inbound-rtp' && s.kind === 'audio') out.audioPackets = s.packetsReceived || 0;
      if (s.type === 'outbound-rtp' && s.kind === 'video') {
        out.framesSent = s.framesEncoded || 0;
        if (s.codecId && byId.get(s.codecId)) out.codec = byId.get(s.codecId).mimeType;
      }
      if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') {
        const l = byId.get(s.localCandidateId), r = byId.get(s.remoteCandidateId);
        if (l && r) out.pair = `${l.protocol} ${l.candidateType}${l.tcpType ? '/' + l.tcpType : ''} -> ${r.candidateType} ${r.address}:${r.port}`;
      }
    });
    out.localCandidates = window.candidates;
    return out;
  });
}

const start = Date.now();
let ok = false;
let last = {};
while (Date.now() - start < timeoutMs && peerExit === null) {
  await new Promise((r) => setTimeout(r, 500));
  last = await browserStats().catch(() => last);
  if (mode === 'view' && last.framesDecoded > 30 && last.audioPackets > 0) { ok = /h264/i.test(last.codec); break; }
  if (mode === 'publish' && done) { ok = /h264/i.test(last.codec); break; }
}
log('browser stats:', JSON.stringify(last));
if (mode === 'view') send({ type: 'quit' });
await Promise.race([peerExited, new Promise((r) => setTimeout(r, 3000))]);
if (peerExit === null) peer.kill('SIGKILL');
if (mode === 'view' && peerExit !== 0 && ok) { log('peer exit code', peerExit); ok = false; }
if (mode === 'publish' && !done) ok = false;
await context.close();
server.close();
rmSync(userData, { recursive: true, force: true });
log(ok ? 'PASS' : 'FAIL');
process.exit(ok ? 0 : 1);
