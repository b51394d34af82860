// A whole broadcast through tarno-server in Chromium: the publisher page shares a fake
// screen into a new room, viewers open the share link and decode frames, viewer counts
// follow, a viewer whose WebSocket drops resumes without a new offer, and stopping
// ends the broadcast for everyone. A viewer that arrives before the broadcast waits,
// and sees the end of a room that never started.
//
//   node web_live.mjs --server <tarno-server> --web <web dir> --shots <dir>
import assert from 'node:assert/strict';
import {
  DESKTOP, FAKE_SCREEN_NOISE, PHONE, checkClean, launch, openPage, parseArgs, run, screenshotter, startServer, step,
} from './web_harness.mjs';

const args = parseArgs(process.argv.slice(2));
const shot = screenshotter(args.shots);

// Decoded video frames of the page's newest peer connection, from getStats.
function framesDecoded(page) {
  return page.evaluate(async () => {
    const pc = window.__pcs[window.__pcs.length - 1];
    if (!pc) return 0;
    let frames = 0;
    (await pc.getStats()).forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') frames += s.framesDecoded || 0;
    });
    return frames;
  });
}

// Waits until the viewer shows a picture and decodes at least `more` further frames.
async function waitFramesAdvance(page, more, what) {
  await page.waitForFunction(() => document.getElementById('video').videoWidth > 0, null, { timeout: 30000 });
  const base = await framesDecoded(page);
  await page.waitForFunction(async ({ base, more }) => {
    const pc = window.__pcs[window.__pcs.length - 1];
    let frames = 0;
    (await pc.getStats()).forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') frames += s.framesDecoded || 0;
    });
    return frames >= base + more;
  }, { base, more }, { timeout: 20000, polling: 250 }).catch(async () => {
    throw new Error(`${what}: frames stuck at ${await framesDecoded(page)} (from ${base})`);
  });
}

function badge(page, text) {
  return page.locator('#viewers', { hasText: text }).waitFor({ timeout: 15000 });
}

await run('web_live', async (defer) => {
  const server = await startServer({ program: args.server, web: args.web });
  defer(() => server.stop());
  const browser = await launch();
  defer(() => browser.close());
  const o = server.origin;

  step('a viewer of a room that has not started waits, then sees its end');
  {
    const res = await fetch(o + '/api/rooms', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"title":"还没开始"}',
    });
    assert.equal(res.status, 201);
    const room = await res.json();
    const page = await openPage(browser, `${o}/?room=${room.id}`, { name: 'early viewer' });
    await page.locator('#overlay', { hasText: '主播还没有开播，正在等待…' }).waitFor();
    await page.locator('#title', { hasText: '还没开始' }).waitFor();
    await page.waitForFunction(() => window.__sockets.length > 0 && window.__sockets[0].readyState === 1);
    const del = await fetch(`${o}/api/rooms/${room.id}`, {
      method: 'DELETE', headers: { Authorization: `Bearer ${room.publishToken}` },
    });
    assert.equal(del.status, 204);
    await page.locator('#overlay', { hasText: '直播已结束' }).waitFor({ timeout: 10000 });
    await checkClean(page);
    await page.close();
  }

  step('publisher page shares a fake screen into a new room');
  const pub = await openPage(browser, o + '/publish/', { name: 'publisher', allowed: [FAKE_SCREEN_NOISE] });
  await pub.locator('#titleInput').fill('端到端测试直播');
  await pub.locator('#start').click();
  await pub.locator('#status', { hasText: '直播中' }).waitFor({ timeout: 30000 });
  const link = await pub.locator('#link').inputValue();
  assert.match(link, new RegExp(`^${o}/\\?room=[A-Za-z0-9_-]{16}$`));
  const roomID = new URL(link).searchParams.get('room');

  step('the room goes live and the room list shows it');
  await (async () => {
    for (const deadline = Date.now() + 20000; Date.now() < deadline;) {
      const { rooms } = await (await fetch(o + '/api/rooms')).json();
      if (rooms.some((r) => r.id === roomID)) return;
      await new Promise((r) => setTimeout(r, 250));
    }
    throw new Error('the room never appeared in /api/rooms');
  })();
  for (const [viewport, suffix] of [[undefined, 'desktop'], [PHONE, 'phone']]) {
    const page = await openPage(browser, o + '/rooms/', { viewport, name: 'rooms' });
    const entry = page.locator('#rooms a', { hasText: '端到端测试直播' });
    await entry.waitFor();
    assert.equal(new URL(await entry.getAttribute('href'), o).href, link);
    await shot(page, `rooms-live-${suffix}`);
    await checkClean(page);
    await page.close();
  }

  step('a viewer opens the share link and decodes advancing frames');
  const viewer = await openPage(browser, link, { name: 'viewer' });
  await waitFramesAdvance(viewer, 20, 'first viewer');
  await viewer.locator('#title', { hasText: '端到端测试直播' }).waitFor();
  await badge(viewer, '1 位观众');
  await badge(pub, '1 位观众');
  await viewer.locator('#overlay').waitFor({ state: 'hidden' });
  await viewer.waitForFunction(() => window.__sockets[0].__sent.some((m) => m.type === 'media-ready'));
  await viewer.waitForFunction(() => window.__sockets[0].__sent.some((m) => m.type === 'bandwidth' && m.bitrate > 0),
    null, { timeout: 15000 });
  await shot(viewer, 'viewer-playing-desktop');
  await shot(pub, 'publish-live-desktop');
  await pub.setViewportSize(PHONE);
  await shot(pub, 'publish-live-phone');
  await pub.setViewportSize(DESKTOP);

  step('a second viewer on a phone; counts follow both ways');
  const phone = await openPage(browser, link, { viewport: PHONE, name: 'phone viewer' });
  await waitFramesAdvance(phone, 20, 'phone viewer');
  await badge(pub, '2 位观众');
  await badge(viewer, '2 位观众');
  await shot(phone, 'viewer-playing-phone');
  await checkClean(phone);
  await phone.goto('about:blank');   // leaving the page sends "leave": no resume window to wait out
  await phone.close();
  await badge(pub, '1 位观众');
  await badge(viewer, '1 位观众');

  step('the viewer WebSocket drops; the page resumes without a new offer and keeps playing');
  const pcsBefore = await viewer.evaluate(() => window.__pcs.length);
  await viewer.evaluate(() => window.__sockets[window.__sockets.length - 1].close());
  await viewer.waitForFunction(() => {
    const s = window.__sockets[window.__sockets.length - 1];
    return window.__sockets.length >= 2 && /[?&]resume=(?!1(&|$))/.test(s.url) &&
      s.__received.some((m) => m.type === 'ready' && m.mode === 'resume');
  }, null, { timeout: 15000 });
  const resumed = await viewer.evaluate(() => {
    const s = window.__sockets[window.__sockets.length - 1];
    return { sent: s.__sent.map((m) => m.type), ready: s.__received.find((m) => m.type === 'ready'), pcs: window.__pcs.length };
  });
  assert.equal(resumed.pcs, pcsBefore, 'resume made a new peer connection');
  assert.equal(resumed.ready.offerNeeded || false, false);
  assert.ok(!resumed.sent.includes('offer'), `resumed socket sent ${resumed.sent}`);
  await waitFramesAdvance(viewer, 20, 'resumed viewer');
  await badge(pub, '1 位观众');

  step('stopping ends the broadcast for the viewer and removes the room');
  await pub.locator('#stop').click();
  await pub.locator('#status', { hasText: '已停止' }).waitFor();
  await viewer.locator('#overlay', { hasText: '直播已结束' }).waitFor({ timeout: 10000 });
  assert.equal(await viewer.locator('#overlay').textContent(), '直播已结束');
  assert.ok(!(await viewer.locator('#viewers').isVisible()), 'the ended page still shows a viewer count');
  assert.equal(await viewer.locator('#viewers').textContent(), '');
  assert.equal((await fetch(`${o}/api/rooms/${roomID}`)).status, 404);
  await shot(viewer, 'viewer-ended-desktop');
  await shot(pub, 'publish-stopped-desktop');
  await checkClean(viewer);
  await checkClean(pub);
});
