'use strict';
// Browser publisher: shares a screen or window (with its sound and an optional
// microphone) into a new "browser" room and shows the share link.
(function () {
  const startBtn = document.getElementById('start');
  const stopBtn = document.getElementById('stop');
  const copyBtn = document.getElementById('copy');
  const linkInput = document.getElementById('link');
  const preview = document.getElementById('preview');
  const statusEl = document.getElementById('status');
  const nodeSelect = document.getElementById('node');

  let room = null;     // create-room reply
  let node = tarno.nodeParam();
  let ws = null;
  let pc = null;
  let streams = [];
  let audioContext = null;
  let offered = false;
  let pending = [];

  function prefix() {
    return tarno.apiPrefix(node);
  }

  function status(text, isError) {
    statusEl.textContent = text;
    statusEl.classList.toggle('error', !!isError);
  }

  function send(msg) {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(msg));
  }

  // One audio track at most: the server takes one video and one audio section.
  function mixAudio(tracks) {
    if (tracks.length <= 1) return tracks[0] || null;
    audioContext = new AudioContext({ sampleRate: 48000 });
    const dest = audioContext.createMediaStreamDestination();
    for (const t of tracks) audioContext.createMediaStreamSource(new MediaStream([t])).connect(dest);
    return dest.stream.getAudioTracks()[0];
  }

  async function capture() {
    const display = await navigator.mediaDevices.getDisplayMedia({
      video: { frameRate: { ideal: 30, max: 60 } },
      audio: document.getElementById('sound').checked,
    });
    streams.push(display);
    const audio = display.getAudioTracks();
    if (document.getElementById('mic').checked) {
      try {
        const mic = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true } });
        streams.push(mic);
        audio.push(...mic.getAudioTracks());
      } catch (e) {
        status('无法打开麦克风，继续推流画面和系统声音', true);
      }
    }
    const video = display.getVideoTracks()[0];
    video.contentHint = 'detail';
    video.addEventListener('ended', () => stop('屏幕共享已结束'));
    preview.srcObject = new MediaStream([video]);
    preview.classList.remove('hidden');
    return { video, audio: mixAudio(audio) };
  }

  async function start() {
    startBtn.disabled = true;
    nodeSelect.disabled = true;
    status('正在准备…');
    try {
      const media = await capture();
      const title = document.getElementById('titleInput').value;
      room = await tarno.fetchJSON(prefix() + '/api/rooms', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ title, mode: 'browser' }),
      });
      const ice = await tarno.iceServers(prefix());
      pc = new RTCPeerConnection({ iceServers: ice });
      const ms = new MediaStream([media.video].concat(media.audio ? [media.audio] : []));
      pc.addTransceiver(media.video, { direction: 'sendonly', streams: [ms] });
      if (media.audio) pc.addTransceiver(media.audio, { direction: 'sendonly', streams: [ms] });
      pc.onicecandidate = (ev) => {
        if (!ev.candidate || !ev.candidate.candidate) return;
        const c = tarno.candidateInit(ev.candidate);
        if (offered) send({ type: 'candidate', candidate: c });
        else pending.push(c);
      };
      const thisPC = pc;
      pc.onconnectionstatechange = () => {
        if (thisPC !== pc) return;
        if (pc.connectionState === 'connected') status('直播中');
        if (pc.connectionState === 'failed') stop('推流连接失败，请重试', true);
      };
      stopBtn.disabled = false;
      linkInput.value = location.origin + '/?room=' + encodeURIComponent(room.id) +
        (node ? '&node=' + encodeURIComponent(node) : '');
      document.getElementById('linkRow').classList.remove('hidden');
      tarno.setText('viewers', '0 位观众');
      document.getElementById('viewers').classList.remove('hidden');
      connect();
    } catch (e) {
      const text = e && e.name === 'NotAllowedError' ? '没有得到屏幕共享权限' : ('无法开始：' + ((e && e.message) || e));
      await stop(text, true);
    }
  }

  function connect() {
    const q = 'role=publisher&room=' + encodeURIComponent(room.id) + '&token=' + encodeURIComponent(room.publishToken);
    const s = new WebSocket(tarno.wsURL(prefix() + '/ws?' + q));
    let gotMessage = false;
    // One message at a time, in order: candidates must not overtake the answer.
    let queue = Promise.resolve();
    s.onmessage = (ev) => {
      let msg;
      try { msg = JSON.parse(ev.data); } catch (e) { return; }
      gotMessage = true;
      queue = queue.then(() => (s === ws ? handle(msg) : null)).catch((e) => {
        if (s === ws) stop('协商失败：' + e.message, true);
      });
    };
    s.onclose = () => {
      if (s !== ws) return;
      stop(gotMessage ? '与服务器的连接已断开' : '无法连接服务器', true);
    };
    ws = s;
    status('正在连接服务器…');
  }

  async function handle(msg) {
    switch (msg.type) {
      case 'ready': {
        const offer = await pc.createOffer();
        await pc.setLocalDescription(offer);
        send({ type: 'offer', sdp: pc.localDescription.sdp });
        offered = true;
        for (const c of pending) send({ type: 'candidate', candidate: c });
        pending = [];
        status('正在建立媒体连接…');
        return;
      }
      case 'answer':
        if (msg.sdp && pc.signalingState === 'have-local-offer') {
          await pc.setRemoteDescription({ type: 'answer', sdp: msg.sdp });
        }
        return;
      case 'candidate':
        if (msg.candidate && msg.candidate.candidate) {
          try { await pc.addIceCandidate(msg.candidate); } catch (e) { /* stale */ }
        }
        return;
      case 'room':
        if (msg.room) tarno.setText('viewers', (msg.room.viewers || 0) + ' 位观众');
        return;
      case 'error':
        await stop(msg.message || '直播出错', true);
        return;
      case 'ended':
        await stop('直播已结束');
        return;
      default:
        return;
    }
  }

  async function stop(text, isError) {
    const wasRoom = room;
    const wasPrefix = prefix();
    room = null;
    offered = false;
    pending = [];
    const oldWS = ws;
    ws = null;
    if (oldWS) oldWS.onmessage = oldWS.onclose = null;
    // Delete first so that viewers learn at once that the broadcast is over; closing
    // the connection alone would end the room too.
    if (wasRoom) {
      try {
        await fetch(wasPrefix + '/api/rooms/' + encodeURIComponent(wasRoom.id), {
          method: 'DELETE',
          headers: { Authorization: 'Bearer ' + wasRoom.publishToken },
        });
      } catch (e) { /* the room ends with the connection anyway */ }
    }
    if (oldWS) {
      try { oldWS.close(); } catch (e) { /* closed */ }
    }
    if (pc) {
      try { pc.close(); } catch (e) { /* closed */ }
      pc = null;
    }
    for (const s of streams) s.getTracks().forEach((t) => t.stop());
    streams = [];
    if (audioContext) {
      audioContext.close().catch(() => {});
      audioContext = null;
    }
    preview.srcObject = null;
    preview.classList.add('hidden');
    startBtn.disabled = false;
    stopBtn.disabled = true;
    nodeSelect.disabled = false;
    status(text || '已停止', isError);
  }

  // The relay node list of the cloud; only shown when there is a choice.
  async function loadNodes() {
    let relays = [];
    try {
      const cfg = await tarno.fetchJSON('/api/config');
      relays = (cfg && cfg.relays) || [];
    } catch (e) {
      return;
    }
    if (relays.length < 2) return;
    nodeSelect.replaceChildren();
    for (const r of relays) {
      const opt = document.createElement('option');
      opt.value = r.id;
      opt.textContent = r.name;
      nodeSelect.append(opt);
    }
    nodeSelect.value = relays.some((r) => r.id === node) ? node : '';
    node = nodeSelect.value;
    document.getElementById('nodeRow').classList.remove('hidden');
  }

  nodeSelect.addEventListener('change', () => { node = nodeSelect.value; });
  startBtn.addEventListener('click', start);
  stopBtn.addEventListener('click', () => stop('已停止'));
  copyBtn.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(linkInput.value);
      status('链接已复制');
    } catch (e) {
      linkInput.select();
      status('请手动复制链接', true);
    }
  });
  window.addEventListener('pagehide', () => {
    if (room) stop('已停止');
  });
  if (!navigator.mediaDevices || !navigator.mediaDevices.getDisplayMedia) {
    startBtn.disabled = true;
    status('这个浏览器不支持屏幕共享', true);
  } else {
    status('选择要共享的屏幕或窗口，然后开始');
  }
  loadNodes();
})();
