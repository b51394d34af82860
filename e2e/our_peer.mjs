// A peer of our own WebRTC stack (the rtc_peer program) for end-to-end tests, and a
// WHIP publisher built on it.
//
//   const peer = startPeer({ program, mode: 'view', offerer: 'us' });
//   peer.on('description', (d) => …); peer.on('candidate', (c) => …); peer.on('log', (t) => …);
//   peer.sendDescription({ type, sdp }); peer.sendCandidate({ candidate, sdpMid, sdpMLineIndex });
//   await peer.stop();
//
//   const whip = await publishWHIP({ origin, whipURL, token, peer });   // peer: view/us
//   … whip.resource, whip.etag, whip.answer …
//   await whip.stop();   // DELETE, then the peer quits (whip.remove(): DELETE only)
//
// rtc_peer speaks JSON lines: {"type":"offer"|"answer","sdp"}, {"type":"candidate",
// "candidate","sdpMid","sdpMLineIndex"}, {"type":"log","text"}, {"type":"done","text"}
// on its standard output, and the same descriptions and candidates plus {"type":"quit"}
// on its standard input. In view mode it streams H.264 (x264, 640x360, 30 fps) and Opus
// (20 ms frames) once connected, paced in real time, and answers picture-loss requests
// with a key frame.
import { spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import { createInterface } from 'node:readline';

// Starts rtc_peer. Options: program (path of rtc_peer), mode ('view' sends media,
// 'publish' receives), offerer ('us' | 'browser'), transport ('udp' | 'tcp'),
// iceTCP ('passive' listens, 'active' dials out; tcp only), loopback (gather
// loopback addresses only), seconds (0: run until stop), log (a function for the
// peer's log lines; default: console.log with a tag).
export function startPeer({
  program, mode = 'view', offerer = 'us', transport = 'udp', iceTCP = 'passive', loopback = false, seconds = 0,
  log = (t) => console.log('[our peer]', t),
} = {}) {
  if (!program) throw new Error('startPeer: the path of rtc_peer is needed');
  const args = ['--mode', mode, '--offerer', offerer, '--transport', transport, '--ice-tcp', iceTCP,
    '--seconds', String(seconds)];
  if (loopback) args.push('--loopback');
  const proc = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const peer = new EventEmitter();
  peer.process = proc;
  peer.descriptions = [];
  peer.candidates = [];
  peer.logs = [];
  peer.exitCode = null;

  let exited = false;
  peer.exited = new Promise((resolve) => {
    proc.on('exit', (code, sig) => {
      exited = true;
      peer.exitCode = sig || code;
      peer.emit('exit', peer.exitCode);
      resolve(peer.exitCode);
    });
  });
  // Never leave a peer behind when the test process ends.
  const reap = () => { if (!exited) proc.kill('SIGKILL'); };
  process.on('exit', reap);
  proc.on('error', (e) => peer.emit('log', `spawn: ${e.message}`));
  proc.stdin.on('error', () => { /* the peer has gone; exit reports it */ });

  createInterface({ input: proc.stdout }).on('line', (line) => {
    let m;
    try { m = JSON.parse(line); } catch { peer.emit('log', line); return; }
    if (m.type === 'offer' || m.type === 'answer') {
      const d = { type: m.type, sdp: m.sdp };
      peer.descriptions.push(d);
      peer.emit('description', d);
    } else if (m.type === 'candidate') {
      const c = { candidate: m.candidate, sdpMid: m.sdpMid, sdpMLineIndex: m.sdpMLineIndex };
      peer.candidates.push(c);
      peer.emit('candidate', c);
    } else if (m.type === 'done') {
      peer.emit('done', m.text);
    } else if (m.type === 'log') {
      peer.logs.push(m.text);
      peer.emit('log', m.text);
    }
  });
  if (log) peer.on('log', log);

  const write = (m) => {
    if (!exited && proc.stdin.writable) proc.stdin.write(JSON.stringify(m) + '\n');
  };
  peer.sendDescription = ({ type, sdp }) => write({ type, sdp });
  peer.sendCandidate = ({ candidate, sdpMid, sdpMLineIndex }) =>
    write({ type: 'candidate', candidate, sdpMid: sdpMid || '', sdpMLineIndex: sdpMLineIndex || 0 });

  // The next description the peer prints (or the first one, when it came already).
  peer.description = (timeoutMs = 30000) => waitFor(peer, 'description', () => peer.descriptions[0], timeoutMs);
  // Resolves with the first log line that matches, e.g. /^state connected$/.
  peer.waitLog = (re, timeoutMs = 30000) =>
    waitFor(peer, 'log', () => peer.logs.find((t) => re.test(t)), timeoutMs, (t) => re.test(t));

  // Asks the peer to quit, and kills it when it has not gone after graceMs.
  peer.stop = async (graceMs = 5000) => {
    if (exited) return peer.exitCode;
    write({ type: 'quit' });
    const t = setTimeout(() => { if (!exited) proc.kill('SIGKILL'); }, graceMs);
    const code = await peer.exited;
    clearTimeout(t);
    return code;
  };
  return peer;
}

function waitFor(peer, event, already, timeoutMs, match = () => true) {
  const have = already();
  if (have !== undefined) return Promise.resolve(have);
  return new Promise((resolve, reject) => {
    const onEvent = (v) => { if (match(v)) { done(); resolve(v); } };
    const onExit = (code) => { done(); reject(new Error(`rtc_peer exited (${code}) while waiting for ${event}`)); };
    const timer = setTimeout(() => { done(); reject(new Error(`rtc_peer: no ${event} in ${timeoutMs} ms`)); }, timeoutMs);
    const done = () => { clearTimeout(timer); peer.off(event, onEvent); peer.off('exit', onExit); };
    peer.on(event, onEvent);
    peer.on('exit', onExit);
  });
}

// The candidate lines of an SDP, and the SDP without them.
function splitCandidates(sdp) {
  const lines = sdp.split(/\r?\n/).filter((l) => l !== '');
  const candidates = lines.filter((l) => l.startsWith('a=candidate:'));
  const rest = lines.filter((l) => !l.startsWith('a=candidate:') && l !== 'a=end-of-candidates');
  return { candidates, sdp: rest.join('\r\n') + '\r\n' };
}

// The first bundled media section of an SDP: its mid, ICE credentials and m= line.
function firstSection(sdp) {
  const ufrag = /^a=ice-ufrag:(\S+)/m.exec(sdp);
  const pwd = /^a=ice-pwd:(\S+)/m.exec(sdp);
  const section = sdp.split(/\r?\n(?=m=)/)[1] || '';
  const mid = /^a=mid:(\S+)/m.exec(section);
  const mline = /^m=(\S+)/m.exec(section);
  return { ufrag: ufrag && ufrag[1], pwd: pwd && pwd[1], mid: mid && mid[1], kind: mline && mline[1] };
}

// Publishes the peer's media over WHIP. The peer must be a sending offerer
// (startPeer({ mode: 'view', offerer: 'us' })), freshly started: its offer is the
// one POSTed.
//
// origin: the server, e.g. http://127.0.0.1:8080; whipURL: the room's WHIP path or
// URL (the create-room reply's whipURL); token: the room's publish token.
// trickle false (default): the offer goes out with all its candidates (our peer
// gathers before it offers). trickle true: the offer goes out without candidates,
// which follow in one PATCH (application/trickle-ice-sdpfrag, If-Match: the ETag)
// ending with a=end-of-candidates.
//
// Returns { resource (absolute URL of the session), location (as the server wrote it),
// etag, answer, patchStatus (trickle only), remove(), stop() }. remove() DELETEs the
// session (once; it resolves with the status) and leaves the peer running; stop()
// does the same and then stops the peer. A refused POST throws an error whose status
// and body are attached.
export async function publishWHIP({ origin, whipURL, token, peer, trickle = false, timeoutMs = 30000 }) {
  if (!peer) throw new Error('publishWHIP: a peer is needed');
  const endpoint = new URL(whipURL, origin).href;
  const auth = { Authorization: `Bearer ${token}` };
  const offer = await peer.description(timeoutMs);
  if (offer.type !== 'offer') throw new Error(`publishWHIP: the peer made an ${offer.type}, not an offer`);
  const split = splitCandidates(offer.sdp);
  const res = await fetch(endpoint, {
    method: 'POST',
    headers: { 'Content-Type': 'application/sdp', ...auth },
    body: trickle ? split.sdp : offer.sdp,
    signal: AbortSignal.timeout(timeoutMs),
  });
  const body = await res.text();
  if (res.status !== 201) {
    const err = new Error(`WHIP POST ${endpoint}: ${res.status} ${body}`);
    err.status = res.status;
    err.body = body;
    throw err;
  }
  const location = res.headers.get('location');
  const etag = res.headers.get('etag');
  if (!location || !etag) throw new Error(`WHIP POST: 201 without Location or ETag (${location}, ${etag})`);
  const resource = new URL(location, endpoint).href;
  peer.sendDescription({ type: 'answer', sdp: body });

  let deleted = null;
  const remove = () => {
    if (!deleted) {
      deleted = fetch(resource, { method: 'DELETE', headers: auth, signal: AbortSignal.timeout(timeoutMs) })
        .then((r) => r.status, (e) => { throw new Error(`WHIP DELETE ${resource}: ${e.message}`); });
    }
    return deleted;
  };
  const stop = async () => {
    try {
      return await remove();
    } finally {
      await peer.stop();
    }
  };

  const out = { resource, location, etag, answer: body, remove, stop };
  if (trickle) {
    // Our peer prints its candidates before its offer, so they are all here by now.
    const { ufrag, pwd, mid, kind } = firstSection(offer.sdp);
    const lines = (peer.candidates.length ? peer.candidates.map((c) => `a=${c.candidate}`) : split.candidates)
      .filter((l) => l !== 'a=');
    const frag = [`a=ice-ufrag:${ufrag}`, `a=ice-pwd:${pwd}`, `m=${kind} 9 UDP/TLS/RTP/SAVPF 0`, `a=mid:${mid}`,
      ...lines, 'a=end-of-candidates', ''].join('\r\n');
    const patched = await fetch(resource, {
      method: 'PATCH',
      headers: { 'Content-Type': 'application/trickle-ice-sdpfrag', 'If-Match': etag, ...auth },
      body: frag,
      signal: AbortSignal.timeout(timeoutMs),
    });
    out.patchStatus = patched.status;
    if (patched.status !== 204) {
      const text = await patched.text();
      await stop().catch(() => {});
      throw new Error(`WHIP PATCH ${resource}: ${patched.status} ${text}`);
    }
  }
  return out;
}
