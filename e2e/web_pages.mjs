// The web pages against a real tarno-server without any media: they load under the
// server's content security policy without errors, the room list and the publisher
// page render at desktop and phone widths, and the viewer explains broken links.
//
//   node web_pages.mjs --server <tarno-server> --web <web dir> --shots <dir>
import assert from 'node:assert/strict';
import {
  PHONE, checkClean, launch, openPage, parseArgs, run, screenshotter, startServer, step,
} from './web_harness.mjs';

const args = parseArgs(process.argv.slice(2));
const shot = screenshotter(args.shots);

await run('web_pages', async (defer) => {
  const server = await startServer({ program: args.server, web: args.web });
  defer(() => server.stop());
  const browser = await launch();
  defer(() => browser.close());
  const o = server.origin;

  step('pages are served with the security headers they are written for');
  for (const path of ['/', '/rooms/', '/publish/', '/viewer.js', '/style.css']) {
    const res = await fetch(o + path);
    assert.equal(res.status, 200, path);
    assert.match(res.headers.get('content-security-policy') || '', /script-src 'self'; style-src 'self'/, path);
  }

  step('room list with no live room, desktop and phone');
  for (const [viewport, suffix] of [[undefined, 'desktop'], [PHONE, 'phone']]) {
    const page = await openPage(browser, o + '/rooms/', { viewport, name: 'rooms' });
    await page.getByText('现在没有正在进行的直播').waitFor();
    assert.equal(await page.locator('#rooms li').count(), 0);
    await shot(page, `rooms-empty-${suffix}`);
    await checkClean(page);
    await page.close();
  }

  step('publisher page before starting, desktop and phone');
  for (const [viewport, suffix] of [[undefined, 'desktop'], [PHONE, 'phone']]) {
    const page = await openPage(browser, o + '/publish/', { viewport, name: 'publish' });
    await page.getByText('选择要共享的屏幕或窗口，然后开始').waitFor();
    assert.equal(await page.locator('#start').isEnabled(), true);
    assert.equal(await page.locator('#stop').isEnabled(), false);
    // Nothing may stick out sideways on a phone.
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `page is ${overflow}px wider than the ${suffix} viewport`);
    await shot(page, `publish-idle-${suffix}`);
    await checkClean(page);
    await page.close();
  }

  step('viewer: links that cannot be watched');
  const missing = 'AAAAAAAAAAAAAAAA';
  const cases = [
    { path: '/', text: '链接里缺少直播间编号' },
    { path: `/?room=${missing}`, text: '直播已结束或不存在', allowed: [/status of 404/], shot: 'viewer-missing' },
    { path: `/?room=${missing}&node=Bad_Node`, text: '中转节点无效' },
    { path: `/?room=${missing}&node=ghost`, text: '中转节点未配置', allowed: [/status of 404/] },
  ];
  for (const c of cases) {
    for (const [viewport, suffix] of c.shot ? [[undefined, 'desktop'], [PHONE, 'phone']] : [[undefined, '']]) {
      const page = await openPage(browser, o + c.path, { viewport, allowed: c.allowed, name: `viewer ${c.path}` });
      await page.locator('#overlay', { hasText: c.text }).waitFor({ timeout: 10000 });
      assert.equal(await page.locator('#overlay').textContent(), c.text, c.path);
      // The page gave up: no connection attempts behind the message.
      assert.equal(await page.evaluate(() => window.__sockets.length), 0, `${c.path} opened a WebSocket`);
      if (c.shot) await shot(page, `${c.shot}-${suffix}`);
      await checkClean(page);
      await page.close();
    }
  }
});
