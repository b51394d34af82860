// Chromium as a WHIP encoder into tarno-server: it publishes its fake camera and
// microphone into a "whip" room (candidates trickled with PATCH), the room starts
// with the first forwarded video packet, the trickle and offer rules are enforced
// with their statuses, and DELETE ends the room.
//
//   node web_whip.mjs --server <tarno-server> --web <web dir> [--transport udp|tcp]
import assert from 'node:assert/strict';
import { launch, openPage, parseArgs, run, startServer, step } from './web_harness.mjs';

const args = parseArgs(process.argv.slice(2));
const transport = args.transport || 'udp';

await run(`web_whip_${transport}`, async (defer) => {
  const extra = transport === 'tcp' ? ['--media-loopback', '--tcp-only'] : ['--media-loopback'];
  const server = await startServer({ program: args.server, web: args.web, extra });
  defer(() => server.stop());
  const browser = await launch();
  defer(() => browser.close());
  const o = server.origin;

  step('create a "whip" room');
  const created = await (await fetch(o + '/api/rooms', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"title":"WHIP","mode":"whip"}',
  })).json();
  assert.equal(created.whipURL, '/api/whip/' + created.id);

  // The page lives on the server's origin, so its requests pass the origin rule and
  // the CORS headers echo it. 404 is what the web root answers for this path.
  const page = await openPage(browser, o + '/whip-e2e', { allowed: [/404/, /Failed to load resource/] });

  step('the preflight advertises WHIP');
  const pre = await page.evaluate(async (url) => {
    const r = await fetch(url, { method: 'OPTIONS' });
    return { status: r.status, acceptPost: r.headers.get('accept-post'), allow: r.headers.get('allow') };
  }, created.whipURL);
  assert.deepEqual(pre, { status: 200, acceptPost: 'application/sdp', allow: 'OPTIONS, GET, POST, PATCH, DELETE' });

  step('Chromium publishes over WHIP');
  const published = await page.evaluate(async ({ url, token }) => {
    // The pages forbid the camera (Permissions-Policy): an encoder shares a screen.
    const screen = await navigator.mediaDevices.getDisplayMedia({ video: { width: 640, height: 360 } });
    const mic = await navigator.mediaDevices.getUserMedia({ audio: true });
    const stream = new MediaStream([...screen.getVideoTracks(), ...mic.getAudioTracks()]);
    const pc = new RTCPeerConnection({ bundlePolicy: 'max-bundle' });
    window.whipPC = pc;
    for (const t of stream.getTracks()) pc.addTransceiver(t, { direction: 'sendonly', streams: [stream] });
    const trickled = [];
    pc.onicecandidate = (e) => { if (e.candidate && e.candidate.candidate) trickled.push(e.candidate); };
    await pc.setLocalDescription(await pc.createOffer());
    // The offer goes out before gathering, as a trickling encoder sends it.
    const res = await fetch(url, {
      method: 'POST', headers: { 'Content-Type': 'application/sdp', Authorization: 'Bearer ' + token },
      body: pc.localDescription.sdp,
    });
    const answer = await res.text();
    if (res.status !== 201) return { status: res.status, body: answer, offer: pc.localDescription.sdp };
    const location = res.headers.get('location');
    const etag = res.headers.get('etag');
    window.whip = { location, etag, token };
    await pc.setRemoteDescription({ type: 'answer', sdp: answer });
    await new Promise((r) => {
      if (pc.iceGatheringState === 'complete') return r();
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r());
      setTimeout(r, 5000);
    });
    const first = pc.getTransceivers()[0];
    const mid = first.mid;
    const lines = trickled.filter((c) => c.sdpMid === mid).map((c) => 'a=' + c.candidate);
    const ufrag = /a=ice-ufrag:(\S+)/.exec(pc.localDescription.sdp)[1];
    const pwd = /a=ice-pwd:(\S+)/.exec(pc.localDescription.sdp)[1];
    const frag = [`a=ice-ufrag:${ufrag}`, `a=ice-pwd:${pwd}`, 'm=audio 9 UDP/TLS/RTP/SAVPF 0', `a=mid:${mid}`,
      ...lines, 'a=end-of-candidates', ''].join('\r\n');
    const patched = await fetch(location, {
      method: 'PATCH', body: frag,
      headers: { 'Content-Type': 'application/trickle-ice-sdpfrag', 'If-Match': etag, Authorization: 'Bearer ' + token },
    });
    return {
      status: res.status, location, etag, patch: patched.status, candidates: lines.length,
      rtcpMuxOnly: (answer.match(/a=rtcp-mux-only/g) || []).length, sections: (answer.match(/^m=/gm) || []).length,
      exposed: res.headers.get('access-control-expose-headers'), cors: res.headers.get('access-control-allow-origin'),
    };
  }, { url: created.whipURL, token: created.publishToken });
  assert.equal(published.status, 201, JSON.stringify(published));
  assert.match(published.location, new RegExp(`^/api/whip/${created.id}/[A-Za-z0-9_-]{22}$`));
  assert.equal(published.etag, '"' + published.location.split('/').pop() + '"');
  assert.equal(published.patch, 204, 'PATCH with the trickled candidates');
  assert.equal(published.rtcpMuxOnly, published.sections);
  assert.equal(published.exposed, 'Location, ETag, Link');
  assert.equal(published.cors, o);

  step('the connection comes up and the room starts with forwarded video');
  await page.waitForFunction(() => window.whipPC.connectionState === 'connected', null, { timeout: 20000 });
  const deadline = Date.now() + 20000;
  let info;
  for (;;) {
    info = await (await fetch(`${o}/api/rooms/${created.id}`)).json();
    if (info.startedAt) break;
    if (Date.now() > deadline) throw new Error('room did not start: ' + JSON.stringify(info));
    await new Promise((r) => setTimeout(r, 200));
  }
  // Frames keep going out once the room has started.
  const framesEncoded = () => page.evaluate(async () => {
    let frames = 0;
    (await window.whipPC.getStats()).forEach((s) => {
      if (s.type === 'outbound-rtp' && s.kind === 'video') frames += s.framesEncoded || 0;
    });
    return frames;
  });
  let sent = await framesEncoded();
  for (const until = Date.now() + 10000; sent <= 10 && Date.now() < until;) {
    await new Promise((r) => setTimeout(r, 200));
    sent = await framesEncoded();
  }
  assert.ok(sent > 10, `frames encoded: ${sent}`);

  step('a second publisher, an ICE restart and a stale ETag are refused');
  const refusals = await page.evaluate(async ({ url }) => {
    const { location, etag, token } = window.whip;
    const auth = { Authorization: 'Bearer ' + token };
    const body = async (r) => ({ status: r.status, error: (await r.json()).error });
    const second = await fetch(url, {
      method: 'POST', headers: { 'Content-Type': 'application/sdp', ...auth }, body: window.whipPC.localDescription.sdp,
    });
    const restart = await fetch(location, {
      method: 'PATCH', body: 'a=ice-ufrag:x\r\n',
      headers: { 'Content-Type': 'application/trickle-ice-sdpfrag', 'If-Match': '*', ...auth },
    });
    const stale = await fetch(location, {
      method: 'PATCH', body: 'a=ice-ufrag:x\r\n',
      headers: { 'Content-Type': 'application/trickle-ice-sdpfrag', 'If-Match': etag.slice(1, -1), ...auth },
    });
    return { second: await body(second), restart: await body(restart), stale: await body(stale) };
  }, { url: created.whipURL });
  assert.deepEqual(refusals, {
    second: { status: 409, error: '这个直播间已有主播' },
    restart: { status: 422, error: 'ICE restarts are not supported; reconnect the WHIP session' },
    stale: { status: 412, error: '推流会话版本不匹配' },
  });

  step('DELETE ends the publisher and the room');
  const deleted = await page.evaluate(async () => {
    const { location, token } = window.whip;
    const r = await fetch(location, { method: 'DELETE', headers: { Authorization: 'Bearer ' + token } });
    return r.status;
  });
  assert.equal(deleted, 200);
  const gone = await fetch(`${o}/api/rooms/${created.id}`);
  assert.equal(gone.status, 404);
  await page.waitForFunction(() => ['disconnected', 'failed', 'closed'].includes(window.whipPC.connectionState),
    null, { timeout: 30000 });
});
