// A publisher session behind a NAT, watched DIRECTLY by Chromium from outside it. Runs
// inside the outside namespace of tcp_reach_lab (e2e/tcp_reach_lab_main.cpp), which
// makes the namespaces (LAN → router with nftables masquerade → outside; no route off
// the machine), the fake UPnP gateway on the router (it really forwards what it maps)
// and TCP STUN servers on four outside addresses.
//
//   tcp_reach_lab node web_tcp_reach.mjs --server <tarno-server> --web <web dir>
//        --publisher <desktop_publisher> --shots <dir>
//
// 1. The session (in the LAN namespace) maps its direct-TCP port through UPnP; the
//    cloud checks it from outside and the record reaches the cloud. A viewer connects
//    straight to the mapped endpoint (the selected pair's remote is the router's public
//    address and mapped port).
// 2. The router is endpoint-independent for the session's port (snat to a fixed public
//    port plus the matching inbound rule: a full-cone NAT for that port). Once the STUN
//    servers come up the NAT observation turns stable, and its decorated candidate
//    reaches the viewer that is already connected.
// 3. The gateway loses its mapping (renewals refused, forwarding dropped): the record
//    shows it, a new viewer is offered no mapped copy and connects straight to the
//    observed endpoint.
// 4. The session stops and the mapping is deleted from the gateway.
import assert from 'node:assert/strict';

import { decodesMore, startPublisher, watch } from './desktop_harness.mjs';
import { launch, parseArgs, run, screenshotter, startServer, step, until } from './web_harness.mjs';

const args = parseArgs(process.argv.slice(2));
const shot = screenshotter(args.shots);
const lab = {
  lan: process.env.TARNO_LAB_LAN,
  host: process.env.TARNO_LAB_HOST,
  control: process.env.TARNO_LAB_CONTROL,
  stun: process.env.TARNO_LAB_STUN,
};
const ROUTER_WAN = '203.0.114.1';
// Where the router's endpoint-independent NAT shows the session's port; unlike the
// UPnP mapping (which gets the port itself), so the two endpoints can be told apart.
const NATTER_PORT = 40404;

async function labGET(path) {
  const res = await fetch(lab.control + path);
  const text = await res.text();
  if (!res.ok) throw new Error(`lab ${path}: ${res.status} ${text}`);
  return text;
}

// Every signaling message a page's sockets received, as JSON text.
function received(page) {
  return page.evaluate(() => window.__sockets.flatMap((ws) => ws.__received.map((m) => JSON.stringify(m))));
}

async function roomPreflight(origin, roomID) {
  const info = await (await fetch(`${origin}/api/rooms/${roomID}`)).json();
  return info.tcpPreflight || {};
}

await run('web_tcp_reach', async (defer) => {
  assert.ok(lab.lan && lab.control, 'run me through tcp_reach_lab');
  const server = await startServer({ program: args.server, web: args.web, host: lab.host });
  defer(() => server.stop());
  const browser = await launch();
  defer(() => browser.close());

  step('the session behind the NAT maps its port and the cloud checks it from outside');
  const pub = startPublisher(args.publisher, server.origin, {
    title: '穿透端到端',
    wrap: ['ip', 'netns', 'exec', lab.lan],
    extra: ['--upnp', '--stun', lab.stun, '--natter-retry-ms', '500', '--mapping-renew-ms', '1000',
      '--mapping-refresh-ms', '1000'],
  });
  defer(() => pub.stop());
  await until(() => pub.errors.length || pub.helper, 10000, 'no helper line');
  assert.deepEqual(pub.errors, []);
  const port = pub.helper.tcpPort;
  // The router is endpoint-independent for the session's port from the start; without
  // STUN servers to tell it so, the session cannot know yet.
  await labGET(`/nat/${port}/${NATTER_PORT}`);
  const pre = () => pub.last().tcpPreflight || {};
  await until(() => pub.errors.length || (pub.last().state === 'live' && pre().ipv4?.state === 'reachable'), 30000,
    () => `not live and reachable: ${JSON.stringify(pub.last())}`);
  assert.deepEqual(pre().mapping, { state: 'mapped', method: 'UPnP / TCP' });
  assert.deepEqual(pre().ipv4, { state: 'reachable', method: 'vps-check' });
  assert.deepEqual(pre().ipv6, { state: 'unavailable', method: 'vps-check', reason: 'no-public-ip' });
  // The observation keeps failing (and restarting) while no STUN server answers.
  assert.ok(['checking', 'failed'].includes(pre().reflection?.state), JSON.stringify(pre().reflection));
  const link = pub.last().watchURL;
  const roomID = new URL(link).searchParams.get('room');
  // The same record reached the cloud through "tcp-preflight" messages.
  await until(async () => (await roomPreflight(server.origin, roomID)).mapping?.state === 'mapped', 10000,
    async () => `cloud record ${JSON.stringify(await roomPreflight(server.origin, roomID))}`);
  assert.deepEqual((await roomPreflight(server.origin, roomID)).ipv4, { state: 'reachable', method: 'vps-check' });

  step('(a) a viewer outside connects straight to the mapped endpoint');
  const first = await watch(browser, link, { name: 'mapped viewer' }, 40000);
  let s = await decodesMore(first.page, 20, 'mapped viewer');
  assert.deepEqual([s.pair.address, s.pair.port, s.pair.protocol], [ROUTER_WAN, port, 'tcp'],
    `selected ${JSON.stringify(s.pair)}`);
  console.log('figures', JSON.stringify({ mappedFirstFrameMs: first.firstFrameMs }));
  await shot(first.page, 'tcp-reach-mapped');

  step('the STUN servers answer: the observation turns stable');
  await labGET('/stun/on');
  await until(() => pre().reflection?.state === 'observed' && pre().ipv4?.method === 'natter-check', 30000,
    () => `not observed: ${JSON.stringify(pre())}`);
  assert.deepEqual(pre().reflection, { state: 'observed', method: 'natter-tcp' });
  assert.deepEqual(pre().ipv4, { state: 'reachable', method: 'natter-check' });
  await until(async () => (await roomPreflight(server.origin, roomID)).reflection?.state === 'observed', 10000,
    async () => `cloud record ${JSON.stringify(await roomPreflight(server.origin, roomID))}`);

  step('the observed endpoint reaches the viewer already connected');
  const natterCopy = ` ${ROUTER_WAN} ${NATTER_PORT} typ host tcptype passive`;
  await until(async () => (await received(first.page)).some((m) => m.includes('"type":"candidate"') && m.includes(natterCopy)),
    10000, async () => `no observed candidate: ${(await received(first.page)).filter((m) => m.includes('candidate')).join('\n')}`);
  await decodesMore(first.page, 10, 'mapped viewer after the refresh');

  step('(b) the gateway loses the mapping: a new viewer connects straight to the observed endpoint');
  await labGET('/mapping/lose');
  await until(() => pre().mapping?.state === 'failed', 15000, () => `mapping not failed: ${JSON.stringify(pre())}`);
  const second = await watch(browser, link, { name: 'observed viewer' }, 40000);
  s = await decodesMore(second.page, 20, 'observed viewer');
  assert.deepEqual([s.pair.address, s.pair.port, s.pair.protocol], [ROUTER_WAN, NATTER_PORT, 'tcp'],
    `selected ${JSON.stringify(s.pair)}`);
  const offered = (await received(second.page)).join('\n');
  assert.ok(offered.includes(natterCopy), 'the observed copy was offered');
  assert.ok(!offered.includes(` ${ROUTER_WAN} ${port} typ host`), 'a failing mapping was still offered');
  console.log('figures', JSON.stringify({ observedFirstFrameMs: second.firstFrameMs }));
  await until(async () => (await roomPreflight(server.origin, roomID)).mapping?.state === 'failed', 10000,
    async () => `cloud record ${JSON.stringify(await roomPreflight(server.origin, roomID))}`);

  step('the session stops and its mapping is deleted from the gateway');
  await pub.stop();
  const gw = await labGET('/gateway');
  assert.match(gw, /^DeletePortMapping$/m, gw);
  assert.doesNotMatch(gw, /^mapped /m, gw);
});
