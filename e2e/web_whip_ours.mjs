// Our own WebRTC stack as a WHIP encoder into tarno-server, watched in Chromium: the
// rtc_peer program publishes H.264 + Opus into a "whip" room, viewer pages (desktop and
// phone) decode advancing frames and receive audio, the viewer count follows, and
// DELETE of the WHIP session ends the broadcast on the page.
//
//   node web_whip_ours.mjs --server <tarno-server> --web <web dir> --peer <rtc_peer>
//                          --shots <dir> [--transport udp|tcp] [--trickle]
//
// udp: the server's media on loopback UDP. tcp: the server runs ICE-TCP only and our
// peer dials its passive candidates. --trickle sends the offer without candidates and
// trickles them with PATCH.
import assert from 'node:assert/strict';
import { publishWHIP, startPeer } from './our_peer.mjs';
import {
  PHONE, checkClean, launch, openPage, parseArgs, run, screenshotter, startServer, step,
} from './web_harness.mjs';

const args = parseArgs(process.argv.slice(2));
const transport = args.transport || 'udp';
const trickle = !!args.trickle;
const name = `web_whip_ours_${transport}${trickle ? '_trickle' : ''}`;
const shot = screenshotter(args.shots);
const shotTag = transport + (trickle ? '-trickle' : '');

// Video frames decoded and audio packets received by the page's newest peer connection.
function inbound(page) {
  return page.evaluate(async () => {
    const out = { frames: 0, audioPackets: 0, codec: '' };
    const pc = window.__pcs[window.__pcs.length - 1];
    if (!pc) return out;
    const stats = await pc.getStats();
    stats.forEach((s) => {
      if (s.type !== 'inbound-rtp') return;
      if (s.kind === 'video') {
        out.frames += s.framesDecoded || 0;
        const c = s.codecId && stats.get(s.codecId);
        if (c) out.codec = c.mimeType;
      }
      if (s.kind === 'audio') out.audioPackets += s.packetsReceived || 0;
    });
    return out;
  });
}

// Waits for a picture, then for 20 more decoded frames and more audio packets.
async function waitPlaying(page, what) {
  await page.waitForFunction(() => document.getElementById('video').videoWidth > 0, null, { timeout: 45000 })
    .catch(async () => { throw new Error(`${what}: no picture; ${JSON.stringify(await inbound(page))}`); });
  const base = await inbound(page);
  let now = base;
  for (const until = Date.now() + 30000; Date.now() < until;) {
    now = await inbound(page);
    if (now.frames >= base.frames + 20 && now.audioPackets > base.audioPackets) break;
    await new Promise((r) => setTimeout(r, 250));
  }
  assert.ok(now.frames >= base.frames + 20, `${what}: frames decoded ${base.frames} -> ${now.frames}`);
  assert.ok(now.audioPackets > base.audioPackets, `${what}: audio packets ${base.audioPackets} -> ${now.audioPackets}`);
  assert.match(now.codec, /^video\/H264$/i, `${what}: codec`);
  console.log(`${what}: frames ${base.frames} -> ${now.frames}, audio packets ${base.audioPackets} -> ${now.audioPackets}`);
}

function badge(page, text) {
  return page.locator('#viewers', { hasText: text }).waitFor({ timeout: 20000 });
}

await run(name, async (defer) => {
  const extra = transport === 'tcp' ? ['--media-loopback', '--tcp-only'] : ['--media-loopback'];
  const server = await startServer({ program: args.server, web: args.web, extra });
  defer(() => server.stop());
  const o = server.origin;

  step('create a "whip" room');
  const res = await fetch(o + '/api/rooms', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"title":"我们的推流","mode":"whip"}',
  });
  assert.equal(res.status, 201);
  const room = await res.json();

  step(`our stack publishes H.264 + Opus over WHIP (${transport}${trickle ? ', trickled' : ''})`);
  const peer = startPeer({
    program: args.peer, mode: 'view', offerer: 'us', transport, iceTCP: 'active', loopback: true,
    log: (t) => console.log('[rtc_peer]', t),
  });
  defer(() => peer.stop());
  const whip = await publishWHIP({ origin: o, whipURL: room.whipURL, token: room.publishToken, peer, trickle });
  defer(() => whip.stop());
  assert.match(whip.location, new RegExp(`^/api/whip/${room.id}/[A-Za-z0-9_-]{22}$`));
  assert.equal(whip.etag, `"${whip.location.split('/').pop()}"`);
  if (trickle) assert.equal(whip.patchStatus, 204);
  // The answer's candidates are the server's own, of the transport it runs.
  const answerCandidates = whip.answer.match(/^a=candidate:.*$/gm) || [];
  assert.ok(answerCandidates.length > 0, 'answer without candidates');
  for (const c of answerCandidates) assert.match(c, transport === 'tcp' ? / tcp .* tcptype passive/i : / udp /i);
  await peer.waitLog(/^state connected$/, 30000);
  const selected = await peer.waitLog(/^selected /, 10000);
  assert.match(selected, transport === 'tcp' ? /tcp/i : /udp/i, selected);

  step('the room starts with the first forwarded video packet');
  for (const deadline = Date.now() + 20000; ;) {
    const info = await (await fetch(`${o}/api/rooms/${room.id}`)).json();
    if (info.startedAt) break;
    if (Date.now() > deadline) throw new Error('room did not start: ' + JSON.stringify(info));
    await new Promise((r) => setTimeout(r, 200));
  }

  const browser = await launch();
  defer(() => browser.close());
  const link = `${o}/?room=${room.id}`;

  step('a viewer decodes our frames and receives our audio');
  const viewer = await openPage(browser, link, { name: 'viewer' });
  await waitPlaying(viewer, 'desktop viewer');
  await viewer.locator('#title', { hasText: '我们的推流' }).waitFor();
  await badge(viewer, '1 位观众');
  await viewer.locator('#overlay').waitFor({ state: 'hidden' });
  await shot(viewer, `viewer-ours-${shotTag}-desktop`);

  step('a phone viewer joins; the count follows');
  const phone = await openPage(browser, link, { viewport: PHONE, name: 'phone viewer' });
  await waitPlaying(phone, 'phone viewer');
  await badge(phone, '2 位观众');
  await badge(viewer, '2 位观众');
  await shot(phone, `viewer-ours-${shotTag}-phone`);
  await checkClean(phone);
  await phone.goto('about:blank');   // leaving sends "leave": the count drops at once
  await phone.close();
  await badge(viewer, '1 位观众');
  await waitPlaying(viewer, 'desktop viewer after the phone left');

  step('DELETE of the WHIP session ends the broadcast');
  assert.equal(await whip.remove(), 200);
  // The server closes its side: our peer learns it from DTLS and fails, without
  // passing through "connecting" or waiting for ICE consent to run out.
  await peer.waitLog(/^state failed$/, 30000);
  const states = peer.logs.filter((t) => t.startsWith('state '));
  assert.equal(states[states.lastIndexOf('state connected') + 1], 'state failed', states.join(', '));
  await viewer.locator('#overlay', { hasText: '直播已结束' }).waitFor({ timeout: 20000 });
  assert.equal(await viewer.locator('#overlay').textContent(), '直播已结束');
  assert.equal((await fetch(`${o}/api/rooms/${room.id}`)).status, 404);
  await shot(viewer, `viewer-ours-${shotTag}-ended`);
  await checkClean(viewer);
});
