// A "direct" room watched in Chromium. A scripted room owner holds the owner signaling
// socket as the broadcaster does; for every viewer the server announces, it starts a
// peer of our own WebRTC stack (rtc_peer, sending H.264 + Opus) and bridges the
// viewer's offer and candidates to it and its answer and candidates back.
//
//   node web_direct.mjs --server <tarno-server> --web <web dir>
//        --peer <rtc_peer> --shots <dir> [--case direct|relay|relay-timeout]
//
// direct: a desktop and a phone viewer decode frames straight from their own peers of
//         ours (the selected candidate pair leads to that peer, not to the server), the
//         owner gets their bandwidth reports and "peer-left", an owner whose socket drops
//         comes back ("resume-v1") while the viewer plays on, and "ended" ends the page.
// relay:  the owner gives up on the viewer's peer with "error", the page comes back as
//         a relayed viewer, the owner is asked for "relay-needed", publishes our stack's
//         stream over WHIP, and the viewer decodes frames forwarded by the server; when
//         that publisher goes, the owner is asked again and the viewer plays on.
// relay-timeout: the same, but the owner's peer answers and never connects; the page
//         gives up on the direct path by itself.
import assert from 'node:assert/strict';
import WebSocket from 'ws';

import { publishWHIP, startPeer } from './our_peer.mjs';
import {
  DESKTOP, PHONE, checkClean, decodesMore, launch, openPage, parseArgs, run, screenshotter, sleep, startServer, step, until,
  viewerStats,
} from './web_harness.mjs';

const args = parseArgs(process.argv.slice(2));
const testCase = args.case || 'direct';
const shot = screenshotter(args.shots);

// ---- the scripted room owner ----

// The owner's side of "/api/direct/{id}/signal": every message it received is kept;
// onOffer decides what happens to a viewer's offer: 'answer' with a peer of ours,
// 'refuse' with the error a broadcaster sends when it cannot build the peer, or
// 'silent': a peer of ours answers but no candidate reaches either side.
class scriptedOwner {
  constructor({ origin, room, peerProgram, onOffer }) {
    this.origin = origin;
    this.room = room;
    this.peerProgram = peerProgram;
    this.onOffer = onOffer;
    this.received = [];
    this.peers = new Map();   // peerID -> peer of ours
    this.silent = new Set();  // peerIDs whose candidates are withheld
    this.waiters = [];
    this.queue = Promise.resolve();
  }

  // Opens the owner socket (again, after a drop: the peers of ours stay) and resolves
  // with its "ready".
  async connect() {
    this.received = [];
    const url = new URL(`/api/direct/${this.room.id}/signal`, this.origin);
    url.protocol = 'ws:';
    url.searchParams.set('resume', '1');
    url.searchParams.set('token', this.room.publishToken);
    const ws = new WebSocket(url);
    this.ws = ws;
    ws.onmessage = (ev) => {
      const m = JSON.parse(ev.data);
      this.received.push(m);
      // One message at a time: a viewer's candidates must find the peer its offer made.
      this.queue = this.queue.then(() => this.handle(m)).catch((e) => console.error('[owner]', m.type, e));
      this.waiters = this.waiters.filter((w) => !w(m));
    };
    await new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = () => reject(new Error('owner socket did not open'));
    });
    this.closed = new Promise((r) => { ws.onclose = r; });
    return this.next((m) => m.type === 'ready', 10000, 'ready');
  }

  send(m) { this.ws.send(JSON.stringify(m)); }

  // The first message (received from index `from` on, or still to come) that matches.
  next(match, timeoutMs, what, from = 0) {
    const have = this.received.slice(from).find(match);
    if (have) return Promise.resolve(have);
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error(`owner: no ${what} in ${timeoutMs} ms; got ${
        this.received.map((m) => m.type).join(' ')}`)), timeoutMs);
      this.waiters.push((m) => {
        if (!match(m)) return false;
        clearTimeout(t);
        resolve(m);
        return true;
      });
    });
  }

  async handle(m) {
    const id = m.peerID;
    switch (m.type) {
      case 'offer': {
        const how = this.onOffer(m);
        if (how === 'refuse') {
          this.send({ type: 'error', peerID: id, message: '无法建立直连，正在尝试备用线路' });
          return;
        }
        const peer = startPeer({
          program: this.peerProgram, mode: 'view', offerer: 'browser', log: (t) => console.log(`[peer ${id}]`, t),
        });
        this.peers.set(id, peer);
        // 'silent': the answer goes out without a single candidate and none is passed on
        // either way, so the two ends never find each other (a path that cannot work).
        const silent = how === 'silent';
        if (silent) this.silent.add(id);
        peer.on('description', (d) => this.send({
          type: d.type, peerID: id, sdp: silent ? d.sdp.replace(/^a=candidate:.*\r?\n/gm, '') : d.sdp,
        }));
        peer.on('candidate', (c) => !silent && this.send({
          type: 'candidate', peerID: id,
          candidate: {
            candidate: c.candidate, sdpMid: c.sdpMid ?? null, sdpMLineIndex: c.sdpMLineIndex ?? 0, usernameFragment: null,
          },
        }));
        peer.sendDescription({ type: 'offer', sdp: m.sdp });
        return;
      }
      case 'candidate': {
        // The broker passes the offer before the candidates that follow it.
        const peer = this.peers.get(id);
        if (peer && !this.silent.has(id) && m.candidate && m.candidate.candidate) peer.sendCandidate(m.candidate);
        return;
      }
      case 'peer-left': {
        const peer = this.peers.get(id);
        if (peer) await peer.stop();
        return;
      }
      default:
    }
  }

  async close() {
    for (const p of this.peers.values()) await p.stop();
    if (this.ws.readyState <= 1) this.ws.close();
  }
}

// ---- what the viewer page sees ----

// Waits for a picture, then for `more` frames decoded beyond the count at that moment,
// with audio arriving too.
async function waitDecoding(page, more, what) {
  await page.waitForFunction(() => document.getElementById('video').videoWidth > 0, null, { timeout: 40000 })
    .catch(async () => { throw new Error(`${what}: no picture; ${JSON.stringify(await viewerStats(page))}`); });
  return decodesMore(page, more, what);
}

// "address:port" of every candidate an SDP or a list of candidate lines carries.
function endpoints(lines) {
  const out = new Set();
  for (const l of lines) {
    const f = l.replace(/^a=/, '').split(/\s+/);
    if (f.length >= 8 && f[0].startsWith('candidate:')) out.add(`${f[4]}:${f[5]}`);
  }
  return out;
}
const sdpCandidates = (sdp) => sdp.split(/\r?\n/).filter((l) => l.startsWith('a=candidate:'));

// The viewer page's signaling sockets: URL, what it sent and what it received.
function sockets(page) {
  return page.evaluate(() => window.__sockets.map((s) => ({ url: s.url, sent: s.__sent, received: s.__received })));
}

async function createDirectRoom(origin, title) {
  const res = await fetch(origin + '/api/rooms', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ title, mode: 'direct' }),
  });
  assert.equal(res.status, 201);
  return res.json();
}

async function roomInfo(origin, id) {
  return (await fetch(`${origin}/api/rooms/${id}`)).json();
}

// ---- the cases ----

async function directCase(defer, server, browser) {
  const o = server.origin;
  const room = await createDirectRoom(o, '直连端到端');

  step('the owner attaches and goes live');
  const owner = new scriptedOwner({ origin: o, room, peerProgram: args.peer, onOffer: () => 'answer' });
  defer(() => owner.close());
  const ready = await owner.connect();
  assert.equal(ready.mode, 'resume-v1');
  owner.send({ type: 'live', mode: 'native' });
  await until(async () => (await roomInfo(o, room.id)).startedAt, 10000, 'the room did not start');

  step('a desktop viewer decodes frames straight from its peer of ours');
  const viewer = await openPage(browser, `${o}/?room=${room.id}`, { name: 'direct viewer' });
  const joined = await owner.next((m) => m.type === 'peer-joined', 15000, 'peer-joined');
  await owner.next((m) => m.type === 'offer' && m.peerID === joined.peerID, 15000, 'offer');
  const stats = await waitDecoding(viewer, 20, 'direct viewer');
  const peer = owner.peers.get(joined.peerID);
  assert.ok(peer, 'no peer of ours for the viewer');

  step('the media path is direct: the selected pair leads to our peer, not to the server');
  const ours = endpoints(peer.candidates.map((c) => c.candidate));
  // Every candidate our peer made has reached the page (they trickle in order).
  const socks = await until(async () => {
    const all = await sockets(viewer);
    const got = all[all.length - 1].received.filter((m) => m.type === 'candidate').length;
    return got >= peer.candidates.length && all;
  }, 10000, 'the page did not get all of our peer\'s candidates');
  assert.equal(socks.length, 1, 'the direct viewer reconnected: ' + socks.map((s) => s.url).join(' '));
  const serverSent = socks[0].received.filter((m) => m.type === 'answer' || m.type === 'candidate');
  const answer = socks[0].received.find((m) => m.type === 'answer');
  assert.ok(answer, 'the viewer never got an answer');
  for (const c of sdpCandidates(answer.sdp)) ours.add([...endpoints([c])][0]);
  assert.ok(stats.pair, 'no selected candidate pair');
  const remote = `${stats.pair.address}:${stats.pair.port}`;
  assert.ok(ours.has(remote), `selected remote ${remote} is not one of our peer's candidates ${[...ours]}`);
  assert.equal(socks[0].received.find((m) => m.type === 'ready').mode, 'direct');
  // The broker passes the owner's answer and candidates on as they are.
  assert.equal(answer.sdp, peer.descriptions[0].sdp);
  assert.deepEqual(serverSent.filter((m) => m.type === 'candidate').map((m) => m.candidate.candidate).sort(),
    peer.candidates.map((c) => c.candidate).sort());
  const selected = peer.logs.find((t) => t.startsWith('selected '));
  assert.ok(selected, 'our peer never reported its selected pair');
  // "selected <local> <-> <remote>": our side of the pair is the browser's remote end.
  assert.ok(selected.split(' <-> ')[0].includes(` ${stats.pair.address} ${stats.pair.port} typ `),
    `our peer selected ${selected}, the browser ${remote}`);
  await viewer.locator('#path', { hasText: '直连' }).waitFor();
  await viewer.locator('#overlay').waitFor({ state: 'hidden' });
  const info = await roomInfo(o, room.id);
  assert.equal(info.directViewers, 1, JSON.stringify(info));
  assert.ok(!info.relayViewers, JSON.stringify(info));

  step('the owner receives the viewer\'s bandwidth reports under its peer ID');
  const bw = await owner.next((m) => m.type === 'bandwidth' && m.peerID === joined.peerID, 15000, 'bandwidth');
  assert.ok(bw.bitrate >= 250000, JSON.stringify(bw));
  await viewer.waitForFunction(() => window.__sockets[0].__sent.some((m) => m.type === 'media-ready'));
  await shot(viewer, 'direct-viewer-desktop');

  step('a phone viewer gets its own peer of ours; both keep decoding');
  const phone = await openPage(browser, `${o}/?room=${room.id}`, { viewport: PHONE, name: 'phone viewer' });
  const joined2 = await owner.next((m) => m.type === 'peer-joined' && m.peerID !== joined.peerID, 15000,
    'second peer-joined');
  await waitDecoding(phone, 20, 'phone viewer');
  assert.equal(owner.peers.size, 2);
  await phone.locator('#viewers', { hasText: '2 位观众' }).waitFor({ timeout: 15000 });
  await shot(phone, 'direct-viewer-phone');
  await waitDecoding(viewer, 20, 'desktop viewer beside the phone');
  await checkClean(phone);

  step('the phone leaves: the owner hears "peer-left" for it alone');
  await phone.goto('about:blank');
  await phone.close();
  await owner.next((m) => m.type === 'peer-left' && m.peerID === joined2.peerID, 15000, 'peer-left');
  assert.ok(!owner.received.some((m) => m.type === 'peer-left' && m.peerID === joined.peerID));
  await viewer.locator('#viewers', { hasText: '1 位观众' }).waitFor({ timeout: 15000 });
  await waitDecoding(viewer, 20, 'desktop viewer after the phone left');
  assert.ok(!owner.received.some((m) => m.type === 'relay-needed'), 'a direct room asked for the relay');

  step('the owner socket drops: the viewer plays on, and the owner comes back with its peer');
  owner.ws.close();
  await owner.closed;
  await until(async () => (await roomInfo(o, room.id)).ownerRecovering, 10000, 'the room never showed ownerRecovering');
  await waitDecoding(viewer, 20, 'desktop viewer while the owner is away');
  const back = await owner.connect();
  assert.equal(back.mode, 'resume-v1');
  assert.deepEqual(back.peers, [joined.peerID]);
  owner.send({ type: 'live', mode: 'native' });
  await until(async () => !(await roomInfo(o, room.id)).ownerRecovering, 10000, 'the room stayed ownerRecovering');
  // The viewer had media: nothing of its negotiation is replayed.
  await sleep(1000);
  assert.ok(!owner.received.some((m) => ['peer-joined', 'offer', 'candidates-needed'].includes(m.type)),
    owner.received.map((m) => m.type).join(' '));
  await waitDecoding(viewer, 20, 'desktop viewer after the owner came back');

  step('the owner ends the broadcast');
  owner.send({ type: 'ended' });
  await viewer.locator('#overlay', { hasText: '直播已结束' }).waitFor({ timeout: 15000 });
  assert.ok(!(await viewer.locator('#viewers').isVisible()), 'the ended page still shows a viewer count');
  assert.equal((await fetch(`${o}/api/rooms/${room.id}`)).status, 404);
  await checkClean(viewer);
}

// how: 'refuse' (the owner answers the viewer's peer with "error") or 'silent' (the
// owner's peer answers but the path never connects: the page gives up on its own).
async function relayCase(defer, server, browser, how) {
  const o = server.origin;
  const room = await createDirectRoom(o, '备用线路端到端');
  assert.equal(room.whipURL, '/api/whip/' + room.id);

  step(how === 'refuse' ? 'the owner attaches; it cannot build a peer for any viewer'
    : 'the owner attaches; its peers answer but never connect');
  const owner = new scriptedOwner({ origin: o, room, peerProgram: args.peer, onOffer: () => how });
  defer(() => owner.close());
  await owner.connect();
  owner.send({ type: 'live', mode: 'native' });
  let whip = null;
  defer(async () => { if (whip) await whip.stop().catch(() => {}); });

  step(how === 'refuse' ? 'a viewer offers; the owner answers its peer with "error"'
    : 'a viewer offers and gets an answer, and no media arrives');
  const viewer = await openPage(browser, `${o}/?room=${room.id}`, { name: 'relay viewer' });
  const joined = await owner.next((m) => m.type === 'peer-joined', 15000, 'peer-joined');
  await owner.next((m) => m.type === 'offer' && m.peerID === joined.peerID, 15000, 'offer');

  step('the page comes back as a relayed viewer and the owner is asked for the relay');
  // The page waits 15 s for media on a path that answered.
  await owner.next((m) => m.type === 'relay-needed', how === 'silent' ? 40000 : 20000, 'relay-needed');
  await owner.next((m) => m.type === 'peer-left' && m.peerID === joined.peerID, 15000, 'peer-left of the direct try');
  const socks = await sockets(viewer);
  assert.equal(socks.length, 2, socks.map((s) => s.url).join(' '));
  assert.equal(socks[0].received.find((m) => m.type === 'ready').mode, 'direct');
  const firstTypes = JSON.stringify(socks[0].received.map((m) => m.type));
  if (how === 'refuse') {
    assert.ok(socks[0].received.some((m) => m.type === 'error' && m.message === '无法建立直连，正在尝试备用线路'),
      firstTypes);
  } else {
    assert.ok(socks[0].received.some((m) => m.type === 'answer'), firstTypes);
    assert.ok(socks[0].sent.some((m) => m.type === 'leave'), 'the page did not leave the direct session');
  }
  assert.match(socks[1].url, /[?&]transport=relay(&|$)/);

  step('the owner publishes our stack over WHIP; the viewer decodes forwarded frames');
  const publisher = startPeer({ program: args.peer, mode: 'view', offerer: 'us', log: (t) => console.log('[whip peer]', t) });
  whip = await publishWHIP({ origin: o, whipURL: room.whipURL, token: room.publishToken, peer: publisher });
  const stats = await waitDecoding(viewer, 20, 'relayed viewer');
  const relaySock = (await sockets(viewer))[1];
  assert.equal(relaySock.received.find((m) => m.type === 'ready').mode, 'relay');
  await viewer.locator('#path', { hasText: '备用线路' }).waitFor();
  await viewer.locator('#overlay').waitFor({ state: 'hidden' });

  step('the media comes from the server, not from the peer that publishes');
  const answer = relaySock.received.find((m) => m.type === 'answer');
  assert.ok(answer, 'the relayed viewer never got an answer');
  const serverEnds = endpoints(sdpCandidates(answer.sdp).concat(
    relaySock.received.filter((m) => m.type === 'candidate' && m.candidate).map((m) => m.candidate.candidate)));
  const remote = `${stats.pair.address}:${stats.pair.port}`;
  assert.ok(serverEnds.has(remote), `selected remote ${remote} is not one of the server's candidates ${[...serverEnds]}`);
  const publisherEnds = endpoints(publisher.candidates.map((c) => c.candidate));
  assert.ok(!publisherEnds.has(remote), `selected remote ${remote} is the publishing peer`);
  const info = await roomInfo(o, room.id);
  assert.equal(info.relayViewers, 1, JSON.stringify(info));
  assert.equal(info.relayActive, true, JSON.stringify(info));
  assert.ok(!info.directViewers, JSON.stringify(info));
  const name = how === 'refuse' ? 'relay-viewer' : 'relay-after-timeout-viewer';
  await shot(viewer, `${name}-desktop`);
  await viewer.setViewportSize(PHONE);
  await shot(viewer, `${name}-phone`);
  await viewer.setViewportSize(DESKTOP);

  step('the relay publisher drops: the owner is asked again, republishes, and the viewer plays on');
  const seen = owner.received.length;
  assert.equal(await whip.stop(), 200);
  whip = null;
  await owner.next((m) => m.type === 'relay-needed', 15000, 'a second relay-needed', seen);
  const again = startPeer({ program: args.peer, mode: 'view', offerer: 'us', log: (t) => console.log('[whip peer 2]', t) });
  whip = await publishWHIP({ origin: o, whipURL: room.whipURL, token: room.publishToken, peer: again });
  await waitDecoding(viewer, 20, 'relayed viewer after the republish');

  step('the owner ends the broadcast');
  owner.send({ type: 'ended' });
  await viewer.locator('#overlay', { hasText: '直播已结束' }).waitFor({ timeout: 15000 });
  await checkClean(viewer);
}

await run(testCase === 'direct' ? 'web_direct' : `web_direct_${testCase.replace('-', '_')}`, async (defer) => {
  // The direct case runs on a server that advertises other ports for its own media
  // (as behind a port-forwarding router): that rewrite is for the server's candidates
  // only, the owner's must reach the viewer as the owner wrote them.
  const extra = testCase === 'direct' ? ['--public-udp-port', '9', '--public-tcp-port', '9'] : [];
  const server = await startServer({ program: args.server, web: args.web, extra });
  defer(() => server.stop());
  const browser = await launch();
  defer(() => browser.close());
  if (testCase === 'direct') await directCase(defer, server, browser);
  else if (testCase === 'relay') await relayCase(defer, server, browser, 'refuse');
  else if (testCase === 'relay-timeout') await relayCase(defer, server, browser, 'silent');
  else throw new Error(`unknown case ${testCase}`);
});
