'use strict';
// Viewer page: /?room=ID[&node=ID]. Watches a room directly from the broadcaster
// (direct rooms) or through the server's forwarding, falls back to the server when
// the direct path fails, and resumes its signaling after a dropped WebSocket.
(function () {
  const RESUME_WINDOW_MS = 90000;     // the server keeps a dropped viewer this long
  const MEDIA_TIMEOUT_MS = 15000;     // no picture this long after the offer: try the other path
  const BANDWIDTH_EVERY_MS = 2000;
  const MAX_FRESH_RETRIES = 5;

  const params = new URLSearchParams(location.search);
  const roomID = params.get('room') || '';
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
  let pendingCandidates = [];
  let mediaTimer = null;
  let bandwidthTimer = null;
  let lostAt = 0;
  let resumeAttempt = 0;
  let freshRetries = 0;
  let lastStats = null;

  function show(text) {
    overlay.textContent = text;
    overlay.classList.toggle('hidden', !text);
  }

  function showPath() {
    tarno.setText('path', relay ? '备用线路' : (mode === 'direct' ? '直连' : '服务器转发'));
  }

  function send(msg) {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(msg));
  }

  function clearTimers() {
    clearTimeout(mediaTimer);
    mediaTimer = null;
    clearInterval(bandwidthTimer);
    bandwidthTimer = null;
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
    closeSocket();
    closePeer();
    video.srcObject = null;
    show(text);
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
      const stream = ev.streams && ev.streams[0] ? ev.streams[0] : new MediaStream([ev.track]);
      if (video.srcObject !== stream) {
        if (video.srcObject && !ev.streams[0]) video.srcObject.addTrack(ev.track);
        else video.srcObject = stream;
      }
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
    lastStats = null;
    return p;
  }

  function play() {
    video.play().then(() => {
      unmute.classList.toggle('hidden', !video.muted);
    }).catch(() => {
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

  function armMediaTimer() {
    clearTimeout(mediaTimer);
    mediaTimer = setTimeout(() => {
      if (!framesSeen && !ended) pathFailed();
    }, MEDIA_TIMEOUT_MS);
  }

  // The current path did not work: a direct viewer moves to the server's relay;
  // a relayed viewer starts over a few times.
  function pathFailed() {
    if (ended) return;
    if (!relay) {
      relay = true;
      show('正在切换到备用线路…');
      send({ type: 'leave' });
      start();
      return;
    }
    if (++freshRetries > MAX_FRESH_RETRIES) {
      finish('无法连接直播，请稍后刷新页面');
      return;
    }
    show('连接中断，正在重试…');
    closeSocket();
    closePeer();
    setTimeout(start, 1000 * freshRetries);
  }

  function openSocket(query, isResume) {
    closeSocket();
    const s = new WebSocket(tarno.wsURL(prefix + '/ws?' + query));
    let readySeen = false;
    s.onmessage = (ev) => {
      if (s !== ws) return;
      let msg;
      try { msg = JSON.parse(ev.data); } catch (e) { return; }
      if (msg.type === 'ready') readySeen = true;
      handle(msg).catch((e) => console.warn('viewer:', e));
    };
    s.onclose = () => {
      if (s !== ws || ended) return;
      ws = null;
      if (isResume && !readySeen) {
        // The server no longer has our session (410): start a new one.
        resumeToken = '';
        closePeer();
        show('正在重新连接…');
        setTimeout(start, 500);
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
        const delay = Math.min(8000, 500 * Math.pow(2, Math.min(resumeAttempt++, 4)));
        setTimeout(() => {
          if (!ended && !ws) openSocket('role=viewer&room=' + encodeURIComponent(roomID) +
            '&resume=' + encodeURIComponent(resumeToken), true);
        }, delay);
        return;
      }
    }
    resumeToken = '';
    closePeer();
    show('正在重新连接…');
    setTimeout(start, 1000);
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
          } else if (msg.sdp && pc.signalingState === 'have-local-offer') {
            await pc.setRemoteDescription({ type: 'answer', sdp: msg.sdp });
          }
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
        if (pc && msg.sdp && pc.signalingState === 'have-local-offer') {
          await pc.setRemoteDescription({ type: 'answer', sdp: msg.sdp });
        }
        return;
      case 'candidate':
        if (pc && msg.candidate && msg.candidate.candidate) {
          try { await pc.addIceCandidate(msg.candidate); } catch (e) { /* stale or duplicate */ }
        }
        return;
      case 'room':
        if (msg.room) {
          tarno.setText('title', msg.room.title || '塔诺直播');
          document.title = (msg.room.title || '塔诺直播') + ' · 塔诺直播';
          tarno.setText('viewers', (msg.room.viewers || 0) + ' 位观众');
        }
        return;
      case 'error':
        if (!relay && mode === 'direct') {
          // The broadcaster could not reach us directly: use the server's relay.
          pathFailed();
          return;
        }
        finish(msg.message || '无法连接直播');
        return;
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
  // it has one, otherwise the measured receive rate with headroom (less under loss).
  async function reportBandwidth() {
    if (!pc) return;
    let stats;
    try { stats = await pc.getStats(); } catch (e) { return; }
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
      bitrate = loss > 0.05 ? rate * 0.85 : rate * 1.5;
    }
    if (bitrate > 0) send({ type: 'bandwidth', bitrate: Math.round(bitrate) });
  }

  function mediaFlowing() {
    framesSeen = true;
    clearTimeout(mediaTimer);
    freshRetries = 0;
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
      if (!framesSeen && pc) mediaFlowing();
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
    if (document.fullscreenElement) document.exitFullscreen();
    else if (stage.requestFullscreen) stage.requestFullscreen().catch(() => {});
    else if (video.webkitEnterFullscreen) video.webkitEnterFullscreen();
  });
  window.addEventListener('pagehide', () => {
    send({ type: 'leave' });
  });

  if (!roomID) {
    finish('链接里缺少直播间编号');
    return;
  }
  tarno.iceServers().then((servers) => {
    ice = servers;
    start();
  });
})();
