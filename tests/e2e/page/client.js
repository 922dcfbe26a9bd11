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
    return { status: res.status, contentType: res.headers.get('Content-Type'), json, text };
  },

  // Reads the relay's stream line by line while it arrives. After the first chunk line it asks the
  // upstream (through releaseUrl) for the rest, which the upstream holds back until then.
  async stream(base, spec, releaseUrl) {
    const res = await fetch(base + '/v1/proxy/http/stream', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(spec),
    });
    const out = { status: res.status, contentType: res.headers.get('Content-Type'), events: [], body: '' };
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
          if (!released) {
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

  // connect, attach, a text and a binary message through the echo target, then close.
  async tunnel(base, target) {
    const connect = await this.call(base, 'POST', '/v1/proxy/ws/connect', { body: { url: target } });
    if (connect.status !== 200) return { connect };
    const id = connect.json.sessionId;
    const wsBase = base.replace(/^http/, 'ws');
    const ws = new WebSocket(`${wsBase}/v1/proxy/ws/attach?sessionId=${encodeURIComponent(id)}`);
    ws.binaryType = 'arraybuffer';
    const messages = [];
    const done = new Promise((resolve) => {
      ws.onclose = (e) => resolve({ code: e.code });
      ws.onerror = () => messages.push({ error: true });
    });
    ws.onmessage = async (e) => {
      if (typeof e.data === 'string') {
        messages.push({ text: e.data });
      } else {
        messages.push({ binary: Array.from(new Uint8Array(e.data)) });
      }
      if (messages.length === 1) {
        ws.send('hello through the tunnel');
      } else if (messages.length === 2) {
        ws.send(new Uint8Array([0, 1, 2, 250, 255]));
      } else if (messages.length === 3) {
        await this.call(base, 'POST', '/v1/proxy/ws/close', { body: { sessionId: id } });
      }
    };
    const closed = await done;
    return { connect, sessionId: id, messages, closed };
  },
};
