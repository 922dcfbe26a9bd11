// Local peers for the browser checks, all on 127.0.0.1: a static server for the test page, an HTTP
// upstream whose body the streamed relay passes on, and a WebSocket echo target for the tunnel.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', (err) => {
      if (err.code === 'EADDRINUSE') {
        reject(Object.assign(new Error(`127.0.0.1:${port} is already in use; the browser checks need it`), { code: err.code }));
      } else if (err.code === 'EACCES') {
        reject(Object.assign(new Error(`127.0.0.1:${port} may not be bound by this user`), { code: err.code }));
      } else {
        reject(err);
      }
    });
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

export function closeServer(server) {
  return new Promise((resolve) => {
    server.closeAllConnections?.();
    server.close(() => resolve());
  });
}

// Serves the files of one directory (no listings, nothing outside it) on 127.0.0.1:port.
export function startStatic(dir, port) {
  const root = path.resolve(dir);
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const rel = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname).slice(1);
    const file = path.resolve(root, rel);
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    res.writeHead(200, {
      'Content-Type': MIME[path.extname(file)] ?? 'application/octet-stream',
      'Cache-Control': 'no-store',
    });
    fs.createReadStream(file).pipe(res);
  });
  return listen(server, port);
}

// An upstream for the streamed relay. GET /stream sends its first line at once and holds the rest
// until GET /release arrives (or a fallback delay passes), so a relay that buffers the whole body
// cannot deliver the first line before the release. `releasedWhileHeld` tells whether the release
// came while the rest was still held back.
//
// /inspect answers 201 with the method, URL, header fields and body it received, as JSON.
//
// GET /cut ends its connection in the middle of the body it announced.
//
// GET /hold sends one line and then nothing more until its client goes away (or holdMs passes):
// `holdClosed` resolves with true when the relay closed the connection while the body was still
// open, with false when the fallback delay ended the body first.
export async function startUpstream({ holdMs = 10000 } = {}) {
  let holdClosedResolve;
  const state = {
    releasedWhileHeld: false,
    release: null,
    holdRequests: 0,
    holdClosed: new Promise((r) => { holdClosedResolve = r; }),
  };
  const server = http.createServer((req, res) => {
    if (req.url.startsWith('/inspect')) {
      // Answers with what it received, and two Set-Cookie fields.
      const parts = [];
      let size = 0;
      req.on('data', (d) => {
        size += d.length;
        if (size <= 1 << 20) parts.push(d);
      });
      req.on('end', () => {
        const seen = { method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(parts).toString() };
        res.writeHead(201, { 'Content-Type': 'application/json', 'Set-Cookie': ['a=1', 'b=2'], 'X-Upstream': 'e2e' });
        res.end(JSON.stringify(seen));
      });
      return;
    }
    if (req.url.startsWith('/cut')) {
      // Promises 100 bytes, sends 10, then drops the connection.
      res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': '100' });
      res.write('ten bytes\n', () => setTimeout(() => res.socket?.destroy(), 50));
      return;
    }
    if (req.url.startsWith('/hold')) {
      state.holdRequests++;
      res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.write('held line\n');
      const timer = setTimeout(() => { res.end(); holdClosedResolve(false); }, holdMs);
      res.on('close', () => {
        clearTimeout(timer);
        holdClosedResolve(!res.writableFinished);
      });
      return;
    }
    if (req.url === '/release') {
      if (state.release) {
        state.releasedWhileHeld = true;
        state.release();
      }
      res.writeHead(204, { 'Access-Control-Allow-Origin': '*' }).end();
      return;
    }
    if (req.url.startsWith('/stream')) {
      res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8', 'X-Upstream': 'e2e' });
      res.write('first line\n');
      const timer = setTimeout(() => state.release?.(), holdMs);
      state.release = () => {
        clearTimeout(timer);
        state.release = null;
        res.end('second line\nthird line: 你好\n');
      };
      req.on('close', () => clearTimeout(timer));
      return;
    }
    res.writeHead(404).end();
  });
  await listen(server, 0);
  return { server, state, port: server.address().port };
}

// A WebSocket target that echoes every text and binary message back whole with the same type,
// reassembling fragmented messages, answers pings and close frames, and keeps the frames of one
// connection within a bounded buffer. `stats` counts the handshakes and the echoed messages.
export async function startWsEcho() {
  const MAX_BUFFER = 4 << 20;
  const stats = { handshakes: 0, echoed: 0 };
  const server = http.createServer((req, res) => res.writeHead(426).end());
  const sockets = new Set();
  server.on('upgrade', (req, socket, head) => {
    const key = req.headers['sec-websocket-key'];
    if (!key || req.headers.upgrade?.toLowerCase() !== 'websocket') {
      socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
      return;
    }
    const accept = crypto.createHash('sha1')
      .update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
    stats.handshakes++;
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => socket.destroy());
    // The server keeps upgraded sockets half-open; a peer that has gone is gone.
    socket.on('end', () => socket.destroy());
    let buf = Buffer.alloc(0);
    let message = null; // { opcode, parts, size } while a fragmented message arrives
    const onData = (data) => {
      buf = Buffer.concat([buf, data]);
      if (buf.length > MAX_BUFFER) { socket.destroy(); return; }
      for (;;) {
        const frame = parseFrame(buf);
        if (!frame) break;
        buf = buf.subarray(frame.length);
        if (frame.opcode === 0x1 || frame.opcode === 0x2 || frame.opcode === 0x0) {
          if (frame.opcode !== 0x0) message = { opcode: frame.opcode, parts: [], size: 0 };
          if (!message) { socket.destroy(); return; }
          message.parts.push(frame.payload);
          message.size += frame.payload.length;
          if (message.size > MAX_BUFFER) { socket.destroy(); return; }
          if (frame.fin) {
            socket.write(encodeFrame(message.opcode, Buffer.concat(message.parts)));
            stats.echoed++;
            message = null;
          }
        } else if (frame.opcode === 0x9) {
          socket.write(encodeFrame(0xA, frame.payload));
        } else if (frame.opcode === 0x8) {
          socket.end(encodeFrame(0x8, frame.payload.subarray(0, 2)));
          return;
        }
      }
    };
    socket.on('data', onData);
    if (head.length) onData(head);
  });
  await listen(server, 0);
  const close = async () => {
    for (const s of sockets) s.destroy();
    await closeServer(server);
  };
  return { server, close, stats, openConnections: () => sockets.size, port: server.address().port };
}

// One whole frame from the front of buf, or null when more bytes are needed.
function parseFrame(buf) {
  if (buf.length < 2) return null;
  const fin = (buf[0] & 0x80) !== 0;
  const opcode = buf[0] & 0x0f;
  const masked = (buf[1] & 0x80) !== 0;
  let len = buf[1] & 0x7f;
  let off = 2;
  if (len === 126) {
    if (buf.length < 4) return null;
    len = buf.readUInt16BE(2);
    off = 4;
  } else if (len === 127) {
    if (buf.length < 10) return null;
    len = Number(buf.readBigUInt64BE(2));
    off = 10;
  }
  const maskOff = off;
  if (masked) off += 4;
  if (buf.length < off + len) return null;
  const payload = Buffer.from(buf.subarray(off, off + len));
  if (masked) for (let i = 0; i < len; i++) payload[i] ^= buf[maskOff + (i & 3)];
  return { fin, opcode, payload, length: off + len };
}

function encodeFrame(opcode, payload) {
  const head = payload.length < 126 ? Buffer.from([0x80 | opcode, payload.length])
    : payload.length < 65536 ? Buffer.from([0x80 | opcode, 126, payload.length >> 8, payload.length & 0xff])
      : (() => {
        const h = Buffer.alloc(10);
        h[0] = 0x80 | opcode;
        h[1] = 127;
        h.writeBigUInt64BE(BigInt(payload.length), 2);
        return h;
      })();
  return Buffer.concat([head, payload]);
}
