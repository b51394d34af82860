// A publisher session (desktop_publisher) survives its cloud, watched in Chromium.
//
//   node web_desktop_recovery.mjs --server <tarno-server> --web <web dir> --publisher <desktop_publisher>
//        --shots <dir>
//
// The session reaches the cloud through an HTTP CONNECT proxy that the test runs (the
// publisher dials through the proxy its environment names; loopback origins never go
// through a proxy, so the cloud's origin names a non-loopback address or this machine).
// The proxy reads the plain-text owner link as it passes: the handshake's status and the
// cloud's first message.
// 1. The owner link is cut and new tunnels refused for a while: the session shows the
//    retry text, the link comes back with resume-v1 naming the viewer, and the direct
//    viewer decodes throughout.
//    A malformed message and an oversized one from the cloud renew the link the same way.
// 2. tarno-server is killed and started again on the same address (the room is lost,
//    the owner link is refused with 404): the session registers a new cloud room, its
//    share link names it, the viewer of the old room keeps decoding from the session's
//    port, and a new viewer watches through the new link.
// 3. The proxy gives the owner link a foreign Origin, which the cloud refuses with 403:
//    the session ends with its text.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { lookup } from 'node:dns/promises';
import { hostname, networkInterfaces } from 'node:os';

import { decodesMore, startPublisher, watch } from './desktop_harness.mjs';
import { checkClean, launch, parseArgs, run, screenshotter, sleep, startServer, step, until, viewerStats } from './web_harness.mjs';

const args = parseArgs(process.argv.slice(2));
const shot = screenshotter(args.shots);

// The session's own texts.
const SIGNAL_RETRYING = '信令重连中 / 采集继续';
const SIGNAL_LOST = '直播信令断开 / 重连中 / 采集继续';
const ROOM_LOST = '节点房间丢失 / 正在重新注册 / 采集继续';
const ROOM_REREGISTERED = '节点房间已重新注册 / 分享链接已更新';
const RECOVERED = '节点已恢复 / 分享链接已更新 / 采集继续';
const ROOM_GONE = '直播间已失效 / 请重新开播';
const LIVE = 'x264 / LIVE';

// Where the cloud listens and how its origin names it: a loopback origin never goes
// through a proxy, so this machine's first non-loopback IPv4 address, or else its
// name (a name is never taken for loopback) resolved to wherever it points.
async function proxiedCloudHost() {
  for (const list of Object.values(networkInterfaces())) {
    for (const a of list || []) if (a.family === 'IPv4' && !a.internal) return { host: a.address, originHost: a.address };
  }
  const name = hostname();
  const { address } = await lookup(name, { family: 4 }).catch(() => ({}));
  if (!address) throw new Error(`no non-loopback IPv4 address, and the host name ${name} does not resolve`);
  return { host: address, originHost: name };
}

// The first server frame of a WebSocket (servers do not mask), as JSON, or undefined
// while it is incomplete.
function firstFrame(buf) {
  if (buf.length < 2) return undefined;
  let len = buf[1] & 0x7f;
  let at = 2;
  if (len === 126) {
    if (buf.length < 4) return undefined;
    len = buf.readUInt16BE(2);
    at = 4;
  } else if (len === 127) {
    if (buf.length < 10) return undefined;
    len = Number(buf.readBigUInt64BE(2));
    at = 10;
  }
  if (buf.length < at + len) return undefined;
  try { return JSON.parse(buf.subarray(at, at + len).toString('utf8')); } catch { return null; }
}

// An HTTP CONNECT proxy. Owner links (GET /api/direct/…/signal) are recorded in
// `links`: { status, ready } as the cloud answered them.
async function startProxy() {
  const p = { links: [], open: new Set(), refusing: false, foreignOrigin: false, tunnels: 0 };
  const srv = createServer((req, res) => {
    res.writeHead(405);
    res.end();
  });
  const sockets = new Set();
  srv.on('connect', (req, client, head) => {
    sockets.add(client);
    client.once('close', () => sockets.delete(client));
    if (p.refusing) {
      client.destroy();
      return;
    }
    const at = req.url.lastIndexOf(':');
    const up = connect(Number(req.url.slice(at + 1)), req.url.slice(0, at).replace(/^\[|\]$/g, ''));
    const ends = () => {
      client.destroy();
      up.destroy();
    };
    up.on('error', ends);
    client.on('error', ends);
    up.on('close', ends);
    client.on('close', ends);
    // The HTTP server's sockets allow half-open connections: a side that finished
    // ends the tunnel, as a proxy in the wild does.
    up.on('end', ends);
    client.on('end', ends);
    up.once('connect', () => {
      p.tunnels++;
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      let request = Buffer.from(head);
      let link = null;
      let reply = Buffer.alloc(0);
      const pair = { client, up };
      client.on('data', (chunk) => {
        if (request === null) {
          up.write(chunk);
          return;
        }
        request = Buffer.concat([request, chunk]);
        const end = request.indexOf('\r\n\r\n');
        if (end < 0) return;
        let text = request.toString('latin1');
        if (/^GET \/api\/direct\/[^ ]*\/signal\?/.test(text)) {
          link = { status: 0, ready: undefined };
          p.links.push(link);
          p.open.add(pair);
          client.once('close', () => p.open.delete(pair));
          if (p.foreignOrigin) text = text.replace('\r\n', '\r\nOrigin: https://elsewhere.example\r\n');
        }
        up.write(Buffer.from(text, 'latin1'));
        request = null;
      });
      up.on('data', (chunk) => {
        client.write(chunk);
        if (!link || link.ready !== undefined) return;
        reply = Buffer.concat([reply, chunk]);
        const end = reply.indexOf('\r\n\r\n');
        if (end < 0) return;
        link.status = Number(reply.toString('latin1', 0, end).split(' ')[1]);
        link.ready = link.status === 101 ? firstFrame(reply.subarray(end + 4)) : null;
      });
    });
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  p.url = `http://127.0.0.1:${srv.address().port}`;
  // Cuts every owner link that is open now.
  p.cut = () => {
    for (const { client, up } of p.open) {
      client.destroy();
      up.destroy();
    }
    p.open.clear();
  };
  // Writes one text message to the session as if the cloud had sent it.
  p.inject = (text) => {
    const payload = Buffer.from(text, 'utf8');
    let head;
    if (payload.length < 126) head = Buffer.from([0x81, payload.length]);
    else if (payload.length < 65536) {
      head = Buffer.from([0x81, 126, 0, 0]);
      head.writeUInt16BE(payload.length, 2);
    } else {
      head = Buffer.alloc(10);
      head[0] = 0x81;
      head[1] = 127;
      head.writeBigUInt64BE(BigInt(payload.length), 2);
    }
    for (const { client } of p.open) client.write(Buffer.concat([head, payload]));
  };
  // Tunnels are no longer the HTTP server's: end them here, or close waits for them.
  p.close = () => new Promise((r) => {
    p.cut();
    for (const c of sockets) c.destroy();
    srv.close(r);
    srv.closeAllConnections();
  });
  return p;
}

// Samples the page's decoded frames for ms; every sample must be ahead of the one before.
async function keepsDecoding(page, ms, what) {
  const samples = [(await viewerStats(page)).frames];
  const until = Date.now() + ms;
  while (Date.now() < until) {
    await sleep(500);
    const s = await viewerStats(page);
    samples.push(s.frames);
    assert.ok(samples[samples.length - 1] > samples[samples.length - 2], `${what}: frames stalled ${samples.join(' ')}`);
    assert.equal(s.pcs, 1, `${what}: the page made a new connection`);
  }
  return samples;
}

await run('web_desktop_recovery', async (defer) => {
  const serverArgs = { program: args.server, web: args.web, extra: ['--media-loopback', '--tcp-only'], ...await proxiedCloudHost() };
  let server = await startServer(serverArgs);
  defer(() => server.stop());
  const proxy = await startProxy();
  defer(() => proxy.close());
  const browser = await launch();
  defer(() => browser.close());

  step(`the session goes live against ${server.origin} through the proxy`);
  const pub = startPublisher(args.publisher, server.origin, {
    title: '恢复端到端',
    env: { HTTP_PROXY: proxy.url, http_proxy: undefined, NO_PROXY: undefined, no_proxy: undefined },
  });
  defer(() => pub.stop());
  await until(() => pub.errors.length || pub.last().state === 'live', 20000, 'the session never went live');
  assert.deepEqual(pub.errors, []);
  assert.equal(proxy.links.length, 1, 'the owner link did not use the proxy');
  await until(() => proxy.links[0].ready !== undefined, 5000, 'no ready on the owner link');
  assert.equal(proxy.links[0].ready.type, 'ready');
  assert.equal(proxy.links[0].ready.mode, 'resume-v1');
  const firstLink = pub.last().watchURL;
  const firstRoom = new URL(firstLink).searchParams.get('room');

  const viewer = await watch(browser, firstLink, { name: 'direct viewer' }, 40000);
  const stats = await decodesMore(viewer.page, 20, 'direct viewer');
  assert.equal(stats.pair.port, pub.helper.tcpPort, `selected ${JSON.stringify(stats.pair)}`);
  await until(() => pub.last().directViewers === 1, 15000, () => `status ${JSON.stringify(pub.last())}`);

  step('the owner link is cut and the cloud stays out of reach for 2.5 s');
  let from = pub.statuses.length;
  proxy.refusing = true;
  proxy.cut();
  await until(() => pub.saw({ message: SIGNAL_RETRYING, recoveryReason: SIGNAL_LOST }, from), 5000,
    () => `no retry status; ${JSON.stringify(pub.last())}`);
  const outage = await keepsDecoding(viewer.page, 2500, 'direct viewer while the link is down');
  proxy.refusing = false;
  await until(() => proxy.links.length >= 2 && proxy.links.at(-1).ready !== undefined && pub.last().message === LIVE, 15000,
    () => `link not back; ${JSON.stringify(proxy.links)} ${JSON.stringify(pub.last())}`);
  const resumed = proxy.links.at(-1);
  assert.equal(resumed.status, 101);
  assert.equal(resumed.ready.mode, 'resume-v1');
  assert.equal(resumed.ready.peers.length, 1, `the cloud kept the viewer: ${JSON.stringify(resumed.ready)}`);
  await decodesMore(viewer.page, 10, 'direct viewer after the link came back');
  await until(() => pub.last().directViewers === 1, 15000, () => `status ${JSON.stringify(pub.last())}`);
  assert.ok(pub.log.some((l) => l.endsWith(`publisher recovery: ${SIGNAL_LOST}`)), pub.log.join('\n'));
  console.log('frames while the link was down', outage.join(' '));

  step('the cloud sends a malformed message, then one over the link\'s 96 KiB: each renews the link');
  for (const [what, text] of [['malformed', '{"type":'], ['oversized', JSON.stringify({ type: 'room', message: 'x'.repeat(98304) })]]) {
    const n = proxy.links.length;
    proxy.inject(text);
    await until(() => proxy.links.length > n && proxy.links.at(-1).ready !== undefined && pub.last().message === LIVE,
      15000, () => `${what}: link not renewed; ${JSON.stringify(proxy.links.slice(n))} ${JSON.stringify(pub.last())}`);
    assert.equal(proxy.links.at(-1).ready.mode, 'resume-v1');
    assert.equal(proxy.links.at(-1).ready.peers.length, 1, `${what}: ${JSON.stringify(proxy.links.at(-1).ready)}`);
    await keepsDecoding(viewer.page, 1000, `direct viewer after the ${what} message`);
  }

  step('tarno-server is killed and started again: the room is lost');
  from = pub.statuses.length;
  const linksBefore = proxy.links.length;
  await server.kill();
  server = await startServer({ ...serverArgs, port: server.port });
  await until(() => pub.last().message === RECOVERED, 20000, () => `not recovered; ${JSON.stringify(pub.last())}`);
  const refused = proxy.links.slice(linksBefore).filter((l) => l.status !== 101).map((l) => l.status);
  assert.ok(refused.includes(404), `owner link refusals ${JSON.stringify(refused)}`);
  assert.ok(pub.saw({ message: ROOM_REREGISTERED }, from), 'no re-registration status');
  const st = pub.last();
  const secondRoom = new URL(st.watchURL).searchParams.get('room');
  assert.ok(secondRoom && secondRoom !== firstRoom, `share link ${st.watchURL}`);
  assert.equal(st.watchURL, `${server.origin}/?room=${secondRoom}`);
  assert.equal(st.recoveryReason, ROOM_REREGISTERED);
  assert.equal((await fetch(`${server.origin}/api/rooms/${secondRoom}`)).status, 200);
  for (const text of [ROOM_LOST, ROOM_REREGISTERED])
    assert.ok(pub.log.some((l) => l.endsWith(`publisher recovery: ${text}`)), `${text} not logged`);
  await keepsDecoding(viewer.page, 2000, 'viewer of the lost room');

  step('a new viewer watches through the new share link, directly');
  const newcomer = await watch(browser, st.watchURL, { name: 'new-room viewer' }, 40000);
  const ns = await decodesMore(newcomer.page, 10, 'new-room viewer');
  assert.equal(ns.pair.port, pub.helper.tcpPort, `selected ${JSON.stringify(ns.pair)}`);
  // The new room's own count (re-registering cleared the viewer count).
  await until(() => pub.last().viewers === 1 && pub.last().directViewers === 1, 15000, () => `status ${JSON.stringify(pub.last())}`);
  await keepsDecoding(viewer.page, 1000, 'viewer of the lost room, beside the new one');
  await shot(viewer.page, 'desktop-recovery-kept-viewer');
  await checkClean(newcomer.page);

  step('the cloud refuses the owner link with 403: the session ends');
  proxy.foreignOrigin = true;
  proxy.cut();
  await until(() => pub.exited, 15000, () => `still running; ${JSON.stringify(pub.last())}`);
  assert.equal(pub.last().state, 'error');
  assert.equal(pub.last().message, ROOM_GONE);
  assert.equal(proxy.links[proxy.links.length - 1].status, 403);
  await newcomer.page.locator('#overlay', { hasText: '直播已结束' }).waitFor({ timeout: 15000 });
  // The viewer of the lost room, without signaling since the restart, ends when its
  // connection does.
  const t0 = Date.now();
  await viewer.page.locator('#overlay', { hasText: '直播已结束' }).waitFor({ timeout: 30000 });
  console.log('kept viewer ended after', Date.now() - t0, 'ms');
  assert.equal((await fetch(`${server.origin}/api/rooms/${secondRoom}`)).status, 404);
});
