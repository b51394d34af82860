'use strict';
// Viewer page: /?room=ID[&node=ID]. Watches a room directly from the broadcaster
// (direct rooms) or through the server's forwarding, falls back to the server when
// the direct path fails, and resumes its signaling after a dropped WebSocket.
(function () {
  const RESUME_WINDOW_MS = 90000;     // the server keeps a dropped viewer this long
  const MEDIA_TIMEOUT_MS = 15000;     // no picture this long after the offer: try the other path
  const BANDWIDTH_EVERY_MS = 2000;
  // The budget reported while nothing shows a limit: the most a broadcaster accepts.
  const NO_LIMIT_BPS = 12000000;
  const HEAVY_LOSS = 0.05;
  const MAX_BACKOFF_MS = 8000;

  // Refusals after which a new attempt can succeed on its own (the broadcaster has not
  // started yet, the backup path is being rebuilt, a timeout). Every other refusal is
  // shown and the page stops.
  const TRANSIENT = new Set([
    '主播还未开始推流，稍后再试',
    '主播尚未连接，请稍后再试',
    '备用线路已断开，请重新观看',
    '备用线路尚未连接，请重试',
    '备用线路连接失败，请重试',
    '连接超时，请重试',
    '直连协商超时',
  ]);
  // Refusals that another path cannot fix either.
  const FINAL_ON_DIRECT = new Set(['这个直播间已有 10 位观众']);

  const params = new URLSearchParams(location.search);
  const roomID = params.get('room') || '';
  const nodeRaw = params.get('node') || '';
  const node = tarno.nodeParam();
  const prefix = tarno.apiPrefix(node);

  const video = document.getElementById('video');
  const overlay = document.getElementById('overlay');
  const unmute = document.getElementById('unmute');
  const fullscreen = document.getElementById('fullscreen');

  let ice = [];
  let ws = null;
  let pc = null;
  let resumeToken = '';
  let relay = params.get('transport') === 'relay';
  let mode = '';
  let ended = false;
  let offered = false;
  let mediaReadySent = false;
  let framesSeen = false;
  let everPlayed = false;
  let pendingCandidates = [];   // ours, until the offer is out
  let remoteCandidates = [];    // theirs, until the answer is in
  let mediaTimer = null;
  let bandwidthTimer = null;
  let retryTimer = null;
  let lostAt = 0;
  let resumeAttempt = 0;
  let retries = 0;
  let lastStats = null;

  function show(text) {
    overlay.textContent = text;
    overlay.classList.toggle('hidden', !text);
  }

  function showPath() {
    const el = document.getElementById('path');
    if (!mode && !relay) {
      el.classList.add('hidden');
      return;
    }
    el.classList.remove('hidden');
    el.textContent = relay && mode !== '' ? '备用线路' : (mode === 'direct' ? '直连' : '服务器转发');
  }

  function showRoom(room) {
    const title = room.title || '塔诺直播';
    tarno.setText('title', title);
    document.title = title + ' · 塔诺直播';
    if (ended) return;  // a status that arrives after the end shows no audience
    tarno.setText('viewers', (room.viewers || 0) + ' 位观众');
    document.getElementById('viewers').classList.remove('hidden');
  }

  function hideViewers() {
    tarno.setText('viewers', '');
    document.getElementById('viewers').classList.add('hidden');
  }

  function send(msg) {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(msg));
  }

  function clearTimers() {
    clearTimeout(mediaTimer);
    mediaTimer = null;
    clearInterval(bandwidthTimer);
    bandwidthTimer = null;
    clearTimeout(retryTimer);
    retryTimer = null;
  }

  function closeSocket() {
    if (!ws) return;
    const old = ws;
    ws = null;
    old.onopen = old.onmessage = old.onclose = old.onerror = null;
    try { old.close(); } catch (e) { /* already closed */ }
  }

  function closePeer() {
    if (!pc) return;
    const old = pc;
    pc = null;
    old.onicecandidate = old.ontrack = old.onconnectionstatechange = null;
    try { old.close(); } catch (e) { /* already closed */ }
  }

  function finish(text) {
    ended = true;
    clearTimers();
    send({ type: 'leave' });
    closeSocket();
    closePeer();
    video.srcObject = null;
    document.getElementById('controls').classList.add('hidden');
    hideViewers();  // nobody is watching any more: the last count would be untrue
    show(text);
  }

  // GET the room's status: 'live', 'pending', or 'gone' (with the server's text);
  // null when the server could not be asked.
  async function roomState() {
    try {
      const room = await tarno.fetchJSON(prefix + '/api/rooms/' + encodeURIComponent(roomID));
      showRoom(room);
      return { state: room.startedAt ? 'live' : 'pending' };
    } catch (e) {
      if (e.status === 404) return { state: 'gone', text: e.serverText ? e.message : '直播已结束或不存在' };
      return null;
    }
  }

  // Starts over after a pause, unless the room has gone meanwhile.
  function retry(text) {
    if (ended) return;
    clearTimers();
    if (pc) send({ type: 'leave' });
    closeSocket();
    closePeer();
    video.srcObject = null;
    show(text);
    const delay = Math.min(MAX_BACKOFF_MS, 1000 * Math.pow(2, Math.min(retries++, 3)));
    retryTimer = setTimeout(async () => {
      const st = await roomState();
      if (ended) return;
      if (st && st.state === 'gone') {
        finish(everPlayed ? '直播已结束' : st.text);
        return;
      }
      start();
    }, delay);
  }

  function newPeer() {
    closePeer();
    const p = new RTCPeerConnection({ iceServers: ice });
    p.addTransceiver('video', { direction: 'recvonly' });
    p.addTransceiver('audio', { direction: 'recvonly' });
    p.onicecandidate = (ev) => {
      if (!ev.candidate || !ev.candidate.candidate) return;
      const c = tarno.candidateInit(ev.candidate);
      if (offered) send({ type: 'candidate', candidate: c });
      else pendingCandidates.push(c);
    };
    p.ontrack = (ev) => {
      // Play with as little buffering as the jitter buffer allows.
      try { ev.receiver.jitterBufferTarget = 0; } catch (e) { /* not supported */ }
      try { ev.receiver.playoutDelayHint = 0; } catch (e) { /* not supported */ }
      let stream = video.srcObject;
      if (!(stream instanceof MediaStream) || stream.getTracks().some((t) => t.readyState === 'ended')) {
        stream = new MediaStream();
        video.srcObject = stream;
      }
      stream.addTrack(ev.track);
      play();
    };
    p.onconnectionstatechange = () => {
      if (p !== pc) return;
      if (p.connectionState === 'failed') pathFailed();
    };
    pc = p;
    offered = false;
    mediaReadySent = false;
    framesSeen = false;
    pendingCandidates = [];
    remoteCandidates = [];
    lastStats = null;
    return p;
  }

  // Sound on when the browser lets us; otherwise muted with a visible unmute button.
  function play() {
    video.play().then(() => {
      unmute.classList.toggle('hidden', !video.muted);
    }).catch((e) => {
      if (e && e.name === 'NotAllowedError' && !video.muted) {
        video.muted = true;
        play();
        return;
      }
      unmute.classList.remove('hidden');
    });
  }

  async function sendOffer() {
    const p = pc;
    const offer = await p.createOffer();
    if (p !== pc) return;
    await p.setLocalDescription(offer);
    send({ type: 'offer', sdp: p.localDescription.sdp });
    offered = true;
    for (const c of pendingCandidates) send({ type: 'candidate', candidate: c });
    pendingCandidates = [];
    armMediaTimer();
  }

  async function applyAnswer(sdp) {
    const p = pc;
    if (!p || !sdp || p.signalingState !== 'have-local-offer') return;
    await p.setRemoteDescription({ type: 'answer', sdp });
    for (const c of remoteCandidates.splice(0)) {
      try { await p.addIceCandidate(c); } catch (e) { /* stale or duplicate */ }
    }
  }

  function armMediaTimer() {
    clearTimeout(mediaTimer);
    mediaTimer = setTimeout(() => {
      if (!framesSeen && !ended) pathFailed();
    }, MEDIA_TIMEOUT_MS);
  }

  // The current path did not work: a direct viewer moves to the server's relay;
  // a relayed viewer starts over.
  function pathFailed() {
    if (ended) return;
    if (!relay) {
      relay = true;
      show('正在切换到备用线路…');
      send({ type: 'leave' });
      start();
      return;
    }
    retry('连接中断，正在重试…');
  }

  function openSocket(query, isResume) {
    closeSocket();
    const s = new WebSocket(tarno.wsURL(prefix + '/ws?' + query));
    let readySeen = false;
    let gotMessage = false;
    // Messages are handled one at a time, in order: a candidate must not overtake
    // the answer it belongs to.
    let queue = Promise.resolve();
    s.onmessage = (ev) => {
      if (s !== ws) return;
      let msg;
      try { msg = JSON.parse(ev.data); } catch (e) { return; }
      gotMessage = true;
      if (msg.type === 'ready') readySeen = true;
      queue = queue.then(() => (s === ws ? handle(msg) : null)).catch((e) => {
        if (s === ws) retry('连接出错，正在重试…（' + (e.message || e) + '）');
      });
    };
    s.onclose = () => {
      if (s !== ws || ended) return;
      ws = null;
      if (isResume && !readySeen) {
        // A picture that comes straight from the broadcaster needs no signaling: keep
        // it and go on asking for our session until the resume window ends.
        if (directPlaying()) {
          socketLost();
          return;
        }
        // The server no longer has our session (410 resume-unavailable): start a new one.
        resumeToken = '';
        retry('正在重新连接…');
        return;
      }
      if (!gotMessage) {
        // Refused before any message: the room is gone, or the server is unreachable.
        retry('正在连接…');
        return;
      }
      socketLost();
    };
    ws = s;
  }

  function socketLost() {
    if (ended) return;
    if (resumeToken && pc && pc.connectionState !== 'failed' && pc.connectionState !== 'closed') {
      if (!lostAt) lostAt = Date.now();
      if (Date.now() - lostAt < RESUME_WINDOW_MS) {
        if (!framesSeen) show('网络中断，正在恢复…');
        const delay = Math.min(MAX_BACKOFF_MS, 500 * Math.pow(2, Math.min(resumeAttempt++, 4)));
        retryTimer = setTimeout(() => {
          if (!ended && !ws) {
            openSocket('role=viewer&room=' + encodeURIComponent(roomID) +
              '&resume=' + encodeURIComponent(resumeToken), true);
          }
        }, delay);
        return;
      }
    }
    resumeToken = '';
    // The server lost our session for good (it restarted, or the room is gone from it)
    // while the broadcaster's own connection still plays: watch on without signaling.
    // When that connection fails, pathFailed starts over as usual.
    if (directPlaying()) {
      lostAt = 0;
      return;
    }
    retry('网络中断，正在重新连接…');
  }

  function directPlaying() {
    return !relay && mode === 'direct' && pc !== null && pc.connectionState === 'connected';
  }

  async function handle(msg) {
    switch (msg.type) {
      case 'ready':
        lostAt = 0;
        resumeAttempt = 0;
        if (msg.resumeToken) resumeToken = msg.resumeToken;
        if (msg.mode === 'resume') {
          if (!pc) return;
          if (msg.offerNeeded || !offered) {
            await sendOffer();
          } else {
            await applyAnswer(msg.sdp);
          }
          if (!framesSeen) show(mode === 'direct' ? '正在连接主播…' : '等待主播画面…');
          return;
        }
        mode = msg.mode || '';
        if (mode === 'relay') relay = true;
        showPath();
        if (!framesSeen) show(mode === 'direct' ? '正在连接主播…' : '等待主播画面…');
        await sendOffer();
        startBandwidthReports();
        return;
      case 'answer':
        await applyAnswer(msg.sdp);
        return;
      case 'candidate':
        if (pc && msg.candidate && msg.candidate.candidate) {
          if (!pc.remoteDescription) {
            remoteCandidates.push(msg.candidate);
            return;
          }
          try { await pc.addIceCandidate(msg.candidate); } catch (e) { /* stale or duplicate */ }
        }
        return;
      case 'room':
        if (msg.room) showRoom(msg.room);
        return;
      case 'error': {
        const text = msg.message || '无法连接直播';
        if (!relay && mode === 'direct' && !FINAL_ON_DIRECT.has(text) && text !== '主播尚未连接，请稍后再试') {
          // The broadcaster could not reach us directly: use the server's relay.
          pathFailed();
          return;
        }
        if (TRANSIENT.has(text)) {
          retry(text);
          return;
        }
        finish(text);
        return;
      }
      case 'ended':
        finish('直播已结束');
        return;
      default:
        return;
    }
  }

  function startBandwidthReports() {
    clearInterval(bandwidthTimer);
    bandwidthTimer = setInterval(reportBandwidth, BANDWIDTH_EVERY_MS);
  }

  // Tells the broadcaster what this viewer can take: the browser's own estimate when
  // it has one; otherwise, under heavy loss, a little less than what arrives. What
  // arrives without loss is only what the broadcaster chose to send (a still desktop
  // needs little), not what the path could carry: a budget made from it would hold
  // the encoder down to it for good, so that reports no limit.
  async function reportBandwidth() {
    const p = pc;
    if (!p) return;
    let stats;
    try { stats = await p.getStats(); } catch (e) { return; }
    if (p !== pc) return;
    let bytes = 0, lost = 0, received = 0, frames = 0, available = 0;
    stats.forEach((s) => {
      if (s.type === 'inbound-rtp') {
        bytes += s.bytesReceived || 0;
        lost += s.packetsLost || 0;
        received += s.packetsReceived || 0;
        if (s.kind === 'video') frames += s.framesDecoded || 0;
      } else if (s.type === 'candidate-pair' && s.nominated && s.availableIncomingBitrate) {
        available = s.availableIncomingBitrate;
      }
    });
    if (frames > 0) mediaFlowing();
    const now = Date.now();
    const prev = lastStats;
    lastStats = { at: now, bytes, lost, received };
    if (!prev || now <= prev.at) return;
    let bitrate = available;
    if (!bitrate) {
      const rate = (bytes - prev.bytes) * 8000 / (now - prev.at);
      const dl = lost - prev.lost, dr = received - prev.received;
      const loss = dl + dr > 0 ? dl / (dl + dr) : 0;
      bitrate = loss > HEAVY_LOSS ? rate * 0.85 : NO_LIMIT_BPS;
    }
    if (bitrate > 0) send({ type: 'bandwidth', bitrate: Math.round(bitrate) });
  }

  function mediaFlowing() {
    if (framesSeen) return;
    framesSeen = true;
    everPlayed = true;
    clearTimeout(mediaTimer);
    retries = 0;
    show('');
    if (!mediaReadySent) {
      mediaReadySent = true;
      send({ type: 'media-ready' });
    }
  }

  function start() {
    if (ended) return;
    clearTimers();
    resumeToken = '';
    lostAt = 0;
    mode = '';
    newPeer();
    let q = 'role=viewer&room=' + encodeURIComponent(roomID) + '&resume=1';
    if (relay) q += '&transport=relay';
    showPath();
    openSocket(q, false);
  }

  video.addEventListener('playing', () => {
    unmute.classList.toggle('hidden', !video.muted);
  });
  if ('requestVideoFrameCallback' in HTMLVideoElement.prototype) {
    const onFrame = () => {
      if (pc && video.videoWidth > 0) mediaFlowing();
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  }
  unmute.addEventListener('click', () => {
    video.muted = false;
    play();
  });
  fullscreen.addEventListener('click', () => {
    const stage = document.getElementById('stage');
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    else if (stage.requestFullscreen) stage.requestFullscreen().catch(() => {});
    else if (video.webkitEnterFullscreen) video.webkitEnterFullscreen();
  });
  window.addEventListener('pagehide', () => {
    send({ type: 'leave' });
  });

  async function boot() {
    if (!roomID) {
      finish('链接里缺少直播间编号');
      return;
    }
    if (nodeRaw && !node) {
      finish('中转节点无效');
      return;
    }
    show('正在连接…');
    const st = await roomState();
    if (st && st.state === 'gone') {
      finish(st.text);
      return;
    }
    if (st && st.state === 'pending') show('主播还没有开播，正在等待…');
    ice = await tarno.iceServers(prefix);
    start();
  }
  boot();
})();
