'use strict';
// Helpers shared by the viewer, publisher and room list pages.
(function () {
  const NODE_ID = /^[a-z][a-z0-9-]{0,31}$/;

  // The relay node named in the page address, or "" for the cloud server itself.
  function nodeParam() {
    const node = new URLSearchParams(location.search).get('node') || '';
    return NODE_ID.test(node) ? node : '';
  }

  // Every request for a room on a relay node goes under /relay/<node>.
  function apiPrefix(node) {
    return node ? '/relay/' + node : '';
  }

  function wsURL(path) {
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
    return scheme + '//' + location.host + path;
  }

  async function fetchJSON(path, options) {
    const res = await fetch(path, Object.assign({ cache: 'no-store' }, options || {}));
    let body = null;
    try {
      body = await res.json();
    } catch (e) {
      body = null;
    }
    if (!res.ok) {
      // The server's own text when it sent one ({"error": text}); a bare status otherwise.
      const err = new Error((body && typeof body.error === 'string' && body.error) || ('HTTP ' + res.status));
      err.status = res.status;
      err.serverText = !!(body && typeof body.error === 'string' && body.error);
      throw err;
    }
    return body;
  }

  // ICE servers of the server that carries the media (a relay node has its own).
  async function iceServers(prefix) {
    try {
      const cfg = await fetchJSON((prefix || '') + '/api/config');
      return (cfg && cfg.iceServers) || [];
    } catch (e) {
      return [];
    }
  }

  function candidateInit(c) {
    return {
      candidate: c.candidate,
      sdpMid: c.sdpMid === undefined ? null : c.sdpMid,
      sdpMLineIndex: c.sdpMLineIndex === undefined ? null : c.sdpMLineIndex,
      usernameFragment: c.usernameFragment === undefined ? null : c.usernameFragment,
    };
  }

  function setText(id, text) {
    const el = document.getElementById(id);
    if (el) el.textContent = text;
  }

  window.tarno = { nodeParam, apiPrefix, wsURL, fetchJSON, iceServers, candidateInit, setText };
})();
