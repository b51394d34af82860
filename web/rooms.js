'use strict';
// Room list: the live rooms of the server (or of one relay node), newest first.
(function () {
  const REFRESH_MS = 5000;
  const node = tarno.nodeParam();
  const prefix = tarno.apiPrefix(node);
  const list = document.getElementById('rooms');
  const empty = document.getElementById('empty');

  function since(startedAt) {
    const t = Date.parse(startedAt);
    if (!t) return '';
    const minutes = Math.max(0, Math.floor((Date.now() - t) / 60000));
    if (minutes < 1) return '刚刚开播';
    if (minutes < 60) return minutes + ' 分钟前开播';
    return Math.floor(minutes / 60) + ' 小时前开播';
  }

  async function refresh() {
    try {
      const data = await tarno.fetchJSON(prefix + '/api/rooms');
      const rooms = (data && data.rooms) || [];
      list.replaceChildren();
      for (const r of rooms) {
        const li = document.createElement('li');
        const a = document.createElement('a');
        a.href = '/?room=' + encodeURIComponent(r.id) + (node ? '&node=' + encodeURIComponent(node) : '');
        const title = document.createElement('span');
        title.className = 'title';
        title.textContent = r.title;
        const meta = document.createElement('span');
        meta.className = 'meta';
        meta.textContent = r.viewers + ' 位观众 · ' + since(r.startedAt);
        a.append(title, meta);
        li.append(a);
        list.append(li);
      }
      empty.classList.toggle('hidden', rooms.length > 0);
      tarno.setText('status', '');
    } catch (e) {
      tarno.setText('status', '无法读取直播列表：' + e.message);
    }
  }

  refresh();
  setInterval(refresh, REFRESH_MS);
})();
