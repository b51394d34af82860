// A publisher session (desktop_publisher: the desktop helper with the x264 + Opus test
// pattern as its source) against a real tarno-server, watched in Chromium.
//
//   node web_desktop.mjs --server <tarno-server> --web <web dir> --publisher <desktop_publisher>
//        --shots <dir> [--figures <file>]
//
// 1. A desktop viewer opens the share link and decodes frames that come straight from
//    the session's own ICE-TCP port (the selected candidate pair's remote port is the
//    helper's port); a second desktop viewer and a phone viewer join and leave, and the
//    counts reach the session's status.
// 2. The direct port is then blocked (an nftables rule rejecting TCP to it, removed at
//    the end): a new viewer's direct try fails, the page falls back to the relay, the
//    cloud asks the session for "relay-needed", the session publishes over WHIP and the
//    viewer decodes frames forwarded by the server.
// The time from opening the page to its first decoded frame is printed for both paths
// (and written to --figures as JSON when given); nothing asserts on it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';

import { decodesMore, startPublisher, watch } from './desktop_harness.mjs';
import { PHONE, checkClean, launch, parseArgs, run, screenshotter, startServer, step, until } from './web_harness.mjs';

const args = parseArgs(process.argv.slice(2));
const shot = screenshotter(args.shots);
// Rejects TCP to the port for as long as the returned function is not called.
function blockTCPPort(port) {
  const table = `tarno_e2e_${process.pid}`;
  const nft = (...a) => spawnSync('nft', a, { encoding: 'utf8' });
  const steps = [
    ['add', 'table', 'inet', table],
    ['add', 'chain', 'inet', table, 'input', '{ type filter hook input priority 0 ; policy accept ; }'],
    ['add', 'rule', 'inet', table, 'input', 'tcp', 'dport', String(port), 'reject', 'with', 'tcp', 'reset'],
  ];
  for (const s of steps) {
    const r = nft(...s);
    if (r.status !== 0) {
      nft('delete', 'table', 'inet', table);
      throw new Error(`nft ${s.join(' ')}: ${r.stderr || r.error}`);
    }
  }
  const unblock = () => nft('delete', 'table', 'inet', table);
  process.on('exit', unblock);
  return unblock;
}

await run('web_desktop', async (defer) => {
  const figures = {};
  const server = await startServer({ program: args.server, web: args.web, extra: ['--media-loopback', '--tcp-only'] });
  defer(() => server.stop());
  const browser = await launch();
  defer(() => browser.close());

  step('the session goes live against the cloud');
  const pub = startPublisher(args.publisher, server.origin);
  defer(() => pub.stop());
  await until(() => pub.errors.length || pub.last().state === 'live', 20000, 'the session never went live');
  assert.deepEqual(pub.errors, []);
  assert.ok(pub.helper && pub.helper.tcpPort > 0, JSON.stringify(pub.helper));
  const link = pub.last().watchURL;
  assert.match(link, new RegExp(`^${server.origin}/\\?room=`));
  const roomID = new URL(link).searchParams.get('room');

  step('a desktop viewer decodes frames straight from the session\'s direct port');
  const first = await watch(browser, link, { name: 'direct viewer' }, 40000);
  figures.directFirstFrameMs = first.firstFrameMs;
  const stats = await decodesMore(first.page, 20, 'direct viewer');
  assert.ok(stats.pair, 'no selected candidate pair');
  assert.equal(stats.pair.port, pub.helper.tcpPort, `selected ${JSON.stringify(stats.pair)}`);
  assert.equal(stats.pair.protocol, 'tcp');
  await first.page.locator('#path', { hasText: '直连' }).waitFor();
  await until(() => pub.last().directViewers === 1, 15000, () => `status ${JSON.stringify(pub.last())}`);
  await shot(first.page, 'desktop-session-direct');

  step('a second desktop viewer and a phone viewer join; the counts reach the session');
  const second = await watch(browser, link, { name: 'second viewer' }, 40000);
  const phone = await watch(browser, link, { name: 'phone viewer', viewport: PHONE }, 40000);
  for (const [p, name] of [[second.page, 'second viewer'], [phone.page, 'phone viewer']]) {
    const s = await decodesMore(p, 10, name);
    assert.equal(s.pair.port, pub.helper.tcpPort, `${name} selected ${JSON.stringify(s.pair)}`);
  }
  await until(() => pub.last().viewers === 3 && pub.last().directViewers === 3, 15000,
    () => `status ${JSON.stringify(pub.last())}`);
  await shot(phone.page, 'desktop-session-direct-phone');
  await checkClean(phone.page);

  step('they leave; the first viewer plays on');
  for (const p of [second.page, phone.page]) {
    await p.goto('about:blank');
    await p.close();
  }
  await until(() => pub.last().viewers === 1, 15000, () => `status ${JSON.stringify(pub.last())}`);
  await decodesMore(first.page, 20, 'direct viewer after the others left');
  await checkClean(first.page);
  await first.page.goto('about:blank');
  await first.page.close();
  await until(() => pub.last().viewers === 0, 15000, () => `status ${JSON.stringify(pub.last())}`);

  step('the direct port is blocked: a new viewer falls back to the relay');
  const unblock = blockTCPPort(pub.helper.tcpPort);
  defer(unblock);
  const relayed = await watch(browser, link, { name: 'relayed viewer' }, 90000);
  figures.relayFirstFrameMs = relayed.firstFrameMs;
  const rs = await decodesMore(relayed.page, 20, 'relayed viewer');
  assert.notEqual(rs.pair.port, pub.helper.tcpPort, `relayed viewer selected ${JSON.stringify(rs.pair)}`);
  await relayed.page.locator('#path', { hasText: '备用线路' }).waitFor();
  const info = await (await fetch(`${server.origin}/api/rooms/${roomID}`)).json();
  assert.equal(info.relayActive, true, JSON.stringify(info));
  assert.equal(info.relayViewers, 1, JSON.stringify(info));
  await until(() => pub.last().relayActive === true, 15000, () => `status ${JSON.stringify(pub.last())}`);
  await shot(relayed.page, 'desktop-session-relay');

  step('the session stops: the page shows the end');
  await pub.stop();
  await relayed.page.locator('#overlay', { hasText: '直播已结束' }).waitFor({ timeout: 15000 });
  assert.equal((await fetch(`${server.origin}/api/rooms/${roomID}`)).status, 404);

  console.log('figures', JSON.stringify(figures));
  if (args.figures) writeFileSync(args.figures, JSON.stringify(figures) + '\n');
});
