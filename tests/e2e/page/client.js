// What a web client of the server does from its own origin: JSON calls with a sign-in token, the
// streamed relay read line by line, and the WebSocket tunnel. Each function resolves to plain data
// for the runner; a fetch the browser refuses resolves to { blocked: message }.
window.tavx = {
  async call(base, method, path, { token, body, headers = {} } = {}) {
    const init = { method, headers: { ...headers } };
    if (token) init.headers.Authorization = `Bearer ${token}`;
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(base + path, init);
    } catch (err) {
      return { blocked: String(err) };
    }
    const text = await res.text();
    let json = null;
    try { json = JSON.parse(text); } catch { /* not JSON */ }
    return { status: res.status, contentType: res.headers.get('Content-Type'), cacheControl: res.headers.get('Cache-Control'), json, text };
  },

  // Reads the relay's stream line by line while it arrives. After the first chunk line it asks the
  // upstream (through releaseUrl) for the rest, which the upstream holds back until then.
  async stream(base, desc, releaseUrl) {
    const res = await fetch(base + '/v1/proxy/http/stream', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(desc),
    });
    const out = {
      status: res.status,
      contentType: res.headers.get('Content-Type'),
      cacheControl: res.headers.get('Cache-Control'),
      events: [],
      body: '',
    };
    if (!res.body) return out;
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    const bytes = [];
    let pending = '';
    let released = false;
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      pending += decoder.decode(value, { stream: true });
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        const ev = JSON.parse(line);
        out.events.push(ev);
        if (ev.type === 'chunk') {
          for (const c of atob(ev.data)) bytes.push(c.charCodeAt(0));
          if (!released && releaseUrl) {
            released = true;
            out.firstChunkBeforeRelease = true;
            await fetch(releaseUrl, { mode: 'no-cors' });
          }
        }
      }
    }
    out.trailing = pending;
    out.body = new TextDecoder().decode(new Uint8Array(bytes));
    return out;
  },

  // Starts a stream and aborts it, the way a user stops a running request, once the first chunk
  // line has been read.
  async streamAbort(base, desc) {
    const ctl = new AbortController();
    const res = await fetch(base + '/v1/proxy/http/stream', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(desc),
      signal: ctl.signal,
    });
    const out = { status: res.status, events: [] };
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let pending = '';
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) { out.endedByServer = true; break; }
        pending += decoder.decode(value, { stream: true });
        let nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
          const ev = JSON.parse(pending.slice(0, nl));
          pending = pending.slice(nl + 1);
          out.events.push(ev);
          if (ev.type === 'chunk') ctl.abort();
        }
      }
    } catch (err) {
      out.aborted = err.name;
    }
    return out;
  },

  // connect, attach, then each of `sends` in turn, the next one after the echo of the one before
  // ({ text } or { binary: [bytes] } or { binaryFill: [length, seed] } for a large binary message);
  // after the last echo the tunnel is ended with the close route. Large messages are reported by
  // length and checksum.
  async tunnel(base, target, sends) {
    const connect = await this.call(base, 'POST', '/v1/proxy/ws/connect', { body: { url: target } });
    if (connect.status !== 200) return { connect };
    const id = connect.json.sessionId;
    const wsBase = base.replace(/^http/, 'ws');
    const ws = new WebSocket(`${wsBase}/v1/proxy/ws/attach?sessionId=${encodeURIComponent(id)}`);
    ws.binaryType = 'arraybuffer';
    const messages = [];
    const summarize = (bytes) => {
      if (bytes.length <= 64) return { binary: Array.from(bytes) };
      let sum = 0;
      for (const b of bytes) sum = (sum * 31 + b) >>> 0;
      return { binaryLength: bytes.length, checksum: sum };
    };
    const encode = (m) => {
      if (m.text !== undefined) return m.text;
      if (m.binary) return new Uint8Array(m.binary);
      const [n, seed] = m.binaryFill;
      const b = new Uint8Array(n);
      for (let i = 0; i < n; i++) b[i] = (i * 7 + seed) & 0xff;
      return b;
    };
    const done = new Promise((resolve) => {
      ws.onclose = (e) => resolve({ code: e.code, reason: e.reason, wasClean: e.wasClean });
      ws.onerror = () => messages.push({ error: true });
    });
    let next = 0;
    ws.onmessage = async (e) => {
      if (typeof e.data === 'string') {
        messages.push(e.data.length <= 200 ? { text: e.data } : { textLength: e.data.length, text: e.data.slice(0, 20) });
      } else {
        messages.push(summarize(new Uint8Array(e.data)));
      }
      if (next < sends.length) {
        ws.send(encode(sends[next++]));
      } else if (next === sends.length) {
        next++;
        await this.call(base, 'POST', '/v1/proxy/ws/close', { body: { sessionId: id } });
      }
    };
    const closed = await done;
    return { connect, sessionId: id, messages, closed };
  },

  // connect and attach; resolves once the open message has arrived and leaves the tunnel open.
  async tunnelOpen(base, target) {
    const connect = await this.call(base, 'POST', '/v1/proxy/ws/connect', { body: { url: target } });
    if (connect.status !== 200) return { connect };
    const id = connect.json.sessionId;
    const ws = new WebSocket(`${base.replace(/^http/, 'ws')}/v1/proxy/ws/attach?sessionId=${encodeURIComponent(id)}`);
    (window.openTunnels ??= []).push(ws);
    const first = await new Promise((resolve) => {
      ws.onmessage = (e) => resolve(String(e.data));
      ws.onclose = (e) => resolve(`closed ${e.code}`);
    });
    return { connect, sessionId: id, first };
  },

  // connect and attach, then a second WebSocket attaches to the same session; afterwards the first
  // one still carries a message both ways, and the close route ends it.
  async tunnelSecondAttach(base, target) {
    const connect = await this.call(base, 'POST', '/v1/proxy/ws/connect', { body: { url: target } });
    if (connect.status !== 200) return { connect };
    const id = connect.json.sessionId;
    const attachUrl = `${base.replace(/^http/, 'ws')}/v1/proxy/ws/attach?sessionId=${encodeURIComponent(id)}`;
    const first = new WebSocket(attachUrl);
    const firstMessages = [];
    let onFirst = null;
    const firstClosed = new Promise((resolve) => { first.onclose = (e) => resolve(e.code); });
    first.onmessage = (e) => { firstMessages.push(String(e.data)); onFirst?.(); };
    await new Promise((resolve) => { onFirst = resolve; });

    const second = new WebSocket(attachUrl);
    const secondMessages = [];
    second.onmessage = (e) => secondMessages.push(String(e.data));
    const secondEnd = await new Promise((resolve) => {
      let opened = false;
      second.onopen = () => { opened = true; };
      second.onclose = (e) => resolve({ opened, code: e.code });
    });

    await new Promise((resolve) => { onFirst = resolve; first.send('after the second attach'); });
    onFirst = null;
    await this.call(base, 'POST', '/v1/proxy/ws/close', { body: { sessionId: id } });
    const firstCode = await firstClosed;
    return { connect, firstMessages, firstCode, second: { ...secondEnd, messages: secondMessages } };
  },

  // connect and attach, then the page closes its WebSocket with a close frame of its own after the
  // open message. Afterwards the session is ended with the close route and attached once more.
  async tunnelClientClose(base, target, code) {
    const connect = await this.call(base, 'POST', '/v1/proxy/ws/connect', { body: { url: target } });
    if (connect.status !== 200) return { connect };
    const id = connect.json.sessionId;
    const attachUrl = `${base.replace(/^http/, 'ws')}/v1/proxy/ws/attach?sessionId=${encodeURIComponent(id)}`;
    const ws = new WebSocket(attachUrl);
    const messages = [];
    const closed = await new Promise((resolve) => {
      ws.onclose = (e) => resolve({ code: e.code, reason: e.reason, wasClean: e.wasClean });
      ws.onmessage = (e) => {
        messages.push(String(e.data));
        if (messages.length === 1) ws.close(code);
      };
    });
    const closeRoute = await this.call(base, 'POST', '/v1/proxy/ws/close', { body: { sessionId: id } });
    const again = await this.call(base, 'GET', `/v1/proxy/ws/attach?sessionId=${encodeURIComponent(id)}`);
    const second = await new Promise((resolve) => {
      const w = new WebSocket(attachUrl);
      w.onopen = () => resolve({ opened: true });
      w.onclose = (e) => resolve({ opened: false, code: e.code });
    });
    return { connect, sessionId: id, messages, closed, closeRoute, again, second };
  },
};
