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
      const err = new Error((body && body.error) || ('HTTP ' + res.status));
      err.status = res.status;
      throw err;
    }
    return body;
  }

  // The configuration is read from the cloud (ICE servers are per deployment).
  async function iceServers() {
    try {
      const cfg = await fetchJSON('/api/config');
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
