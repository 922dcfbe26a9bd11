#!/usr/bin/env node
// Browser end-to-end checks: the server, the test page on an allowed and a disallowed origin, the
// local peers and headless Chromium, all on loopback. Prints one line per check and a closing count;
// exits non-zero when a check fails or the suite runs out of time.
//
// Settings: TAVIREX_SERVER_BIN (default build/release/server/cmd/tavirex/tavirex, built when
// missing), TAVIREX_CHROMIUM (default: chromium on PATH), TAVIREX_E2E_ARTIFACTS (default
// build/e2e-artifacts: screenshot, server log, results), TAVIREX_E2E_ONLY (below).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { closeServer, startStatic, startUpstream, startWsEcho } from './peers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const serverBin = process.env.TAVIREX_SERVER_BIN || path.join(root, 'build/release/server/cmd/tavirex/tavirex');
const artifacts = process.env.TAVIREX_E2E_ARTIFACTS || path.join(root, 'build/e2e-artifacts');
// TAVIREX_E2E_ONLY: a regular expression; only the checks whose names match it run.
const only = process.env.TAVIREX_E2E_ONLY ? new RegExp(process.env.TAVIREX_E2E_ONLY) : null;
const SUITE_MS = 100_000;
const CHECK_MS = 25_000;
const ALLOWED = 'http://localhost:5173';
const DISALLOWED = 'http://localhost:3000';
// The origins of the desktop shell: its packaged pages (served here on port 80, which only a
// privileged user may bind) and its development server. Each is used when its port can be bound.
const DESKTOP = ['http://tauri.localhost', 'http://127.0.0.1:1420'];
const JSON_TYPE = 'application/json; charset=utf-8';

// Everything here is on loopback: no proxy may stand between the browser, the server and the peers.
for (const k of ['http_proxy', 'https_proxy', 'all_proxy', 'no_proxy']) {
  delete process.env[k];
  delete process.env[k.toUpperCase()];
}

const cleanups = [];
const results = [];
const serverLog = [];

class Skip extends Error {}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

async function check(name, fn) {
  if (only && !only.test(name)) {
    results.push({ name, outcome: 'skipped', reason: 'not selected' });
    return;
  }
  try {
    await withTimeout(Promise.resolve().then(fn), CHECK_MS, name);
    results.push({ name, outcome: 'passed' });
    console.log(`PASS  ${name}`);
  } catch (err) {
    if (err instanceof Skip) {
      results.push({ name, outcome: 'skipped', reason: err.message });
      console.log(`SKIP  ${name} (skipped: ${err.message})`);
    } else {
      results.push({ name, outcome: 'failed', reason: err.message });
      console.log(`FAIL  ${name}\n      ${String(err.message).replace(/\n/g, '\n      ')}`);
    }
  }
}

function findChromium() {
  if (process.env.TAVIREX_CHROMIUM) return process.env.TAVIREX_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch { /* next */ }
    }
  }
  throw new Error('chromium not found on PATH (scripts/install-deps --browser installs it), or set TAVIREX_CHROMIUM');
}

function ensureServerBinary() {
  if (fs.existsSync(serverBin)) return;
  if (process.env.TAVIREX_SERVER_BIN) throw new Error(`TAVIREX_SERVER_BIN ${serverBin} does not exist`);
  console.log('building the server (build/release)');
  for (const args of [['--preset', 'release'], ['--build', 'build/release', '--target', 'tavirex']]) {
    const r = spawnSync('cmake', args, { cwd: root, stdio: 'inherit' });
    if (r.status !== 0) throw new Error(`cmake ${args.join(' ')} failed`);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts the server on a free loopback port and waits for /health. Retries on another port when
// the process ends before it answers (the port may have been taken in between).
async function startTavirex(env) {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const child = spawn(serverBin, [], {
      env: { ...process.env, ...env, TAVIREX_ADDR: `127.0.0.1:${port}` },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let exited = null;
    child.on('exit', (code, signal) => { exited = signal ?? code; });
    for (const stream of [child.stdout, child.stderr]) {
      stream.setEncoding('utf8');
      stream.on('data', (d) => serverLog.push(d));
    }
    const base = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + 15_000;
    while (exited === null && Date.now() < deadline) {
      try {
        const res = await fetch(`${base}/health`);
        if (res.status === 200) {
          cleanups.push(() => stopChild(child));
          return { base, port, child, exited: () => exited };
        }
      } catch { /* not listening yet */ }
      await new Promise((r) => setTimeout(r, 50));
    }
    stopChild(child);
    if (exited === null || attempt >= 3) {
      throw new Error(`the server did not answer GET /health on ${base} (exit: ${exited ?? 'still running'})\n${serverLog.join('')}`);
    }
  }
}

function stopChild(child, graceMs = 2000) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
    child.once('exit', () => { clearTimeout(timer); resolve(); });
    child.kill('SIGTERM');
  });
}

// The access log shows which requests reached the server, pre-flights included.
async function expectLogged(method, urlPath) {
  const re = new RegExp(`\\|\\s*${method}\\s+"${urlPath.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}"`);
  for (let i = 0; i < 40; i++) {
    if (re.test(serverLog.join(''))) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`the server logged no ${method} ${urlPath} request`);
}

// A route that answers 404 has not been built into this server yet: its check is skipped.
async function requireRoute(base, method, urlPath, body) {
  const res = await fetch(base + urlPath, { method, body });
  await res.arrayBuffer();
  if (res.status === 404) throw new Skip(`${method} ${urlPath} answered 404: not in this build yet`);
}

async function main() {
  fs.mkdirSync(artifacts, { recursive: true });
  const executablePath = findChromium();
  ensureServerBinary();

  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tavirex-e2e-'));
  cleanups.push(() => fs.rmSync(tmp, { recursive: true, force: true }));

  const pageDir = path.join(here, 'page');
  for (const origin of [ALLOWED, DISALLOWED]) {
    const s = await startStatic(pageDir, Number(new URL(origin).port));
    cleanups.push(() => closeServer(s));
  }
  const desktopOrigins = [];
  const desktopUnavailable = [];
  for (const origin of DESKTOP) {
    try {
      const s = await startStatic(pageDir, Number(new URL(origin).port || 80));
      cleanups.push(() => closeServer(s));
      desktopOrigins.push(origin);
    } catch (err) {
      if (err.code !== 'EADDRINUSE' && err.code !== 'EACCES') throw err;
      desktopUnavailable.push(`${origin}: ${err.message}`);
    }
  }
  const upstream = await startUpstream();
  cleanups.push(() => closeServer(upstream.server));
  const wsEcho = await startWsEcho();
  cleanups.push(() => wsEcho.close());

  const srv = await startTavirex({
    TAVIREX_DB: path.join(tmp, 'tavirex.db'),
    TAVIREX_HOMEPAGE: path.join(here, 'homepage'),
  });
  const { base } = srv;

  const isRoot = process.getuid?.() === 0;
  const args = ['--disable-gpu', '--disable-dev-shm-usage', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (isRoot) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
    executablePath, headless: true, chromiumSandbox: !isRoot, args, timeout: 30_000,
  });
  cleanups.push(() => context.close());
  context.setDefaultTimeout(CHECK_MS);

  const openTestPage = async (origin) => {
    const page = await context.newPage();
    const console_ = [];
    page.on('console', (m) => console_.push(m.text()));
    await page.goto(`${origin}/`);
    await page.waitForFunction(() => window.tavx);
    return { page, console: console_ };
  };
  const allowed = await openTestPage(ALLOWED);
  const disallowed = await openTestPage(DISALLOWED);
  const call = (p, method, urlPath, opts) =>
    p.page.evaluate(([b, m, u, o]) => window.tavx.call(b, m, u, o), [base, method, urlPath, opts]);
  const readable = (r) => assert.equal(r.blocked, undefined, `the browser blocked the call: ${r.blocked}`);
  const expectJSONError = (r, status, message) => {
    readable(r);
    assert.equal(r.status, status, r.text);
    assert.equal(r.contentType, JSON_TYPE);
    assert.deepEqual(r.json, { error: message });
  };

  let token = null;

  // Waits, within a bound, until the echo target holds no more connections than `count`.
  const targetsBackTo = async (count, what) => {
    for (let i = 0; i < 100 && wsEcho.openConnections() > count; i++) await new Promise((res) => setTimeout(res, 50));
    assert.equal(wsEcho.openConnections(), count, `the target connection stayed open after ${what}`);
  };

  await check('allowed origin: pre-flighted GET /health with Authorization', async () => {
    const r = await call(allowed, 'GET', '/health', { token: 'x'.repeat(64), headers: { 'X-Tavx-Probe': '1' } });
    assert.equal(r.blocked, undefined, `the browser blocked the call: ${r.blocked}`);
    assert.equal(r.status, 200);
    assert.deepEqual(r.json, { ok: true, service: 'tavirex' });
    await expectLogged('OPTIONS', '/health');
  });

  await check('allowed origin: POST /api/auth/register, then GET /api/me with the token', async () => {
    await requireRoute(base, 'POST', '/api/auth/register', '{}');
    const reg = await call(allowed, 'POST', '/api/auth/register',
      { body: { email: 'Browser.User@Example.com', password: 'secret-6' } });
    assert.equal(reg.blocked, undefined, `the browser blocked the call: ${reg.blocked}`);
    assert.equal(reg.status, 201, reg.text);
    assert.match(reg.json.token, /^[0-9a-f]{64}$/);
    assert.deepEqual({ name: reg.json.user.name, email: reg.json.user.email },
      { name: 'Browser.User', email: 'browser.user@example.com' });
    token = reg.json.token;

    assert.equal(reg.contentType, JSON_TYPE);

    const me = await call(allowed, 'GET', '/api/me', { token });
    readable(me);
    assert.equal(me.status, 200, me.text);
    assert.equal(me.contentType, JSON_TYPE);
    assert.deepEqual(me.json.user, reg.json.user);
    assert.equal(me.json.teams, null);
    assert.ok(Array.isArray(me.json.workspaces) && me.json.workspaces.length >= 1, 'no personal workspace');
    const [personal] = me.json.workspaces;
    assert.deepEqual({ name: personal.name, teamId: personal.teamId, ownerId: personal.ownerId, data: personal.data },
      { name: '我的空间', teamId: null, ownerId: reg.json.user.id, data: '' });
    assert.match(personal.mockToken, /^[0-9a-f]{16}$/);
    assert.ok(Number.isInteger(me.json.serverTime) && Math.abs(me.json.serverTime - Date.now() / 1000) < 600,
      `serverTime is not the current time in seconds: ${me.json.serverTime}`);
    await expectLogged('OPTIONS', '/api/me');

    expectJSONError(await call(allowed, 'GET', '/api/me', {}), 401, '未登录');
    expectJSONError(await call(allowed, 'POST', '/api/auth/register',
      { body: { email: 'browser.user@EXAMPLE.com', password: 'another-6' } }), 409, '该邮箱已注册');
  });

  // The client keeps its saved content in the personal workspace as one opaque text.
  await check('allowed origin: a workspace saved and loaded comes back unchanged', async () => {
    if (!token) throw new Skip('no account was registered above');
    const me = await call(allowed, 'GET', '/api/me', { token });
    const id = me.json.workspaces[0].id;
    await requireRoute(base, 'GET', `/api/workspaces/${id}`);
    // Characters the JSON writer escapes, a character outside the BMP, and enough to span many reads.
    const data = JSON.stringify({ requests: [{ name: '查询 <b>&"\'\n\t\u2028\u2029😀', body: 'x'.repeat(300_000) }] });
    const put = await call(allowed, 'PUT', `/api/workspaces/${id}`, { token, body: { data } });
    readable(put);
    assert.equal(put.status, 200, put.text);
    assert.deepEqual(Object.keys(put.json), ['updatedAt']);
    assert.ok(!/[<>&]/.test(put.text));
    const get = await call(allowed, 'GET', `/api/workspaces/${id}`, { token });
    readable(get);
    assert.equal(get.status, 200, get.text.slice(0, 200));
    assert.equal(get.contentType, JSON_TYPE);
    assert.ok(get.json.data === data, 'the content came back changed');
    assert.ok(!/[<>&\u2028\u2029]/.test(get.text), 'the answer carries unescaped <, >, &, U+2028 or U+2029');
    assert.deepEqual(Object.keys(get.json), ['id', 'name', 'teamId', 'ownerId', 'data', 'updatedAt', 'mockToken']);
    assert.equal(get.json.updatedAt, put.json.updatedAt);
    const again = await call(allowed, 'GET', '/api/me', { token });
    assert.equal(again.json.workspaces[0].data, '', 'the profile carries workspace content');
    expectJSONError(await call(allowed, 'PUT', `/api/workspaces/${id}`, { token, body: { data: '' } }), 400, '缺少数据体');
    expectJSONError(await call(allowed, 'GET', `/api/workspaces/${id + 1000}`, { token }), 403, '无权访问该空间');
  });

  await check('allowed origin: mocks published from the page answer it until revoked', async () => {
    if (!token) throw new Skip('no account was registered above');
    const me = await call(allowed, 'GET', '/api/me', { token });
    const id = me.json.workspaces[0].id;
    await requireRoute(base, 'PUT', `/api/workspaces/${id}/mock`, '{}');
    // An unknown token is a 404 too; without the mock routes it is the homepage's.
    const probe = await fetch(`${base}/mock/0000000000000000/probe`);
    if (!(probe.headers.get('content-type') ?? '').startsWith('application/json')) {
      throw new Skip('GET /mock/:wsid/*path is not in this build yet');
    }
    await probe.arrayBuffer();
    const endpoints = [
      { method: 'get', path: '/users', status: 201, contentType: '', body: '{"ok":true,"list":[1,2]}' },
      { method: 'POST', path: '/orders', status: 0, contentType: 'application/json', body: '{"id":7}' },
    ];
    const pub = await call(allowed, 'PUT', `/api/workspaces/${id}/mock`, { token, body: { endpoints, ttlSeconds: 600 } });
    readable(pub);
    assert.equal(pub.status, 200, pub.text);
    assert.equal(pub.json.ok, true);
    assert.equal(pub.json.count, 2);
    assert.match(pub.json.base, /^\/mock\/[0-9a-f]{16}$/);
    assert.ok(Math.abs(pub.json.expiresAt - (Date.now() / 1000 + 600)) < 120, `expiresAt ${pub.json.expiresAt}`);

    const users = await call(allowed, 'GET', `${pub.json.base}/users/`);
    readable(users);
    assert.equal(users.status, 201, users.text);
    assert.equal(users.contentType, 'application/json');
    assert.deepEqual(users.json, { ok: true, list: [1, 2] });
    const order = await call(allowed, 'GET', `${pub.json.base}/orders?_method=post`);
    assert.equal(order.status, 200, order.text);
    assert.deepEqual(order.json, { id: 7 });
    const missing = await call(allowed, 'PUT', `${pub.json.base}/x`, { body: {} });
    readable(missing);
    assert.equal(missing.status, 404);
    assert.deepEqual(missing.json, { error: 'Mock 接口不存在：PUT /x，请先在客户端「Mock 链接」中发布' });

    const revoke = await call(allowed, 'DELETE', `/api/workspaces/${id}/mock`, { token });
    readable(revoke);
    assert.equal(revoke.status, 200, revoke.text);
    assert.deepEqual(revoke.json, { ok: true });
    const gone = await call(allowed, 'GET', `${pub.json.base}/users`);
    assert.equal(gone.status, 404);
    assert.deepEqual(gone.json, { error: 'Mock 地址无效或已失效' });
  });

  // The desktop shell signs in with an address typed in any case, loads the profile with the new
  // token and signs out again; the token from registration stays valid throughout.
  await check('desktop shell origins: sign-in, profile and sign-out', async () => {
    await requireRoute(base, 'POST', '/api/auth/login', '{}');
    if (!token) throw new Skip('no account was registered above');
    if (desktopOrigins.length === 0) throw new Skip(desktopUnavailable.join('; '));
    for (const origin of desktopOrigins) {
      const shell = await openTestPage(origin);
      try {
        const where = `from ${origin}`;
        const login = await call(shell, 'POST', '/api/auth/login',
          { body: { email: 'BROWSER.USER@example.COM', password: 'secret-6' } });
        readable(login);
        assert.equal(login.status, 200, `${where}: ${login.text}`);
        assert.equal(login.contentType, JSON_TYPE);
        assert.match(login.json.token, /^[0-9a-f]{64}$/);
        assert.notEqual(login.json.token, token);
        assert.equal(login.json.user.email, 'browser.user@example.com');

        const me = await call(shell, 'GET', '/api/me', { token: login.json.token });
        readable(me);
        assert.equal(me.status, 200, `${where}: ${me.text}`);
        assert.equal(me.json.user.email, 'browser.user@example.com');

        const logout = await call(shell, 'POST', '/api/auth/logout', { token: login.json.token });
        readable(logout);
        assert.equal(logout.status, 200, `${where}: ${logout.text}`);
        assert.deepEqual(logout.json, { ok: true });
        expectJSONError(await call(shell, 'GET', '/api/me', { token: login.json.token }), 401, '登录已失效');
        const still = await call(shell, 'GET', '/api/me', { token });
        assert.equal(still.status, 200, `${where}: the registration token stopped working: ${still.text}`);

        expectJSONError(await call(shell, 'POST', '/api/auth/login',
          { body: { email: 'browser.user@example.com', password: 'wrong-password' } }), 401, '邮箱或密码不正确');
        expectJSONError(await call(shell, 'POST', '/api/auth/login',
          { body: { email: 'nobody@example.com', password: 'secret-6' } }), 401, '邮箱或密码不正确');
      } finally {
        await shell.page.close();
      }
    }
    await expectLogged('OPTIONS', '/api/auth/logout');
    console.log(`      from: ${desktopOrigins.join(', ')}`);
    if (desktopUnavailable.length) console.log(`      not used: ${desktopUnavailable.join('; ')}`);
  });

  await check('allowed origin: a relayed request answers with one result', async () => {
    await requireRoute(base, 'POST', '/v1/proxy/http', '{}');
    const desc = {
      method: ' post ',
      url: `http://127.0.0.1:${upstream.port}/inspect?b=2&a=1`,
      query: { c: '3 4' },
      headers: { 'x-client-header': 'kept', Connection: 'close', Host: 'elsewhere.example' },
      body: { mode: 'json', raw: '{"hello":"世界"}' },
    };
    const r = await call(allowed, 'POST', '/v1/proxy/http', { body: desc });
    readable(r);
    assert.equal(r.status, 200, r.text);
    assert.equal(r.contentType, JSON_TYPE);
    assert.deepEqual(Object.keys(r.json), ['status', 'headers', 'body', 'timeMs', 'size']);
    assert.equal(r.json.status, 201);
    assert.equal(r.json.headers['set-cookie'], 'a=1, b=2');
    assert.equal(r.json.headers['x-upstream'], 'e2e');
    assert.equal(r.json.size, Buffer.byteLength(r.json.body));
    const seen = JSON.parse(r.json.body);
    assert.equal(seen.method, 'POST');
    assert.equal(seen.url, '/inspect?a=1&b=2&c=3+4');
    assert.equal(seen.headers['x-client-header'], 'kept');
    assert.equal(seen.headers.host, `127.0.0.1:${upstream.port}`);
    assert.equal(seen.headers['content-type'], 'application/json');
    assert.equal(seen.body, '{"hello":"世界"}');
  });

  await check('allowed origin: streamed relay read line by line', async () => {
    await requireRoute(base, 'POST', '/v1/proxy/http/stream', '{}');
    const desc = { method: 'GET', url: `http://127.0.0.1:${upstream.port}/stream` };
    const r = await allowed.page.evaluate(([b, s, rel]) => window.tavx.stream(b, s, rel),
      [base, desc, `http://127.0.0.1:${upstream.port}/release`]);
    assert.equal(r.status, 200);
    assert.equal(r.contentType, 'application/x-ndjson');
    assert.equal(r.cacheControl, 'no-cache');
    assert.equal(r.trailing, '', 'the stream ended inside a line');
    const [meta, ...rest] = r.events;
    assert.equal(meta.type, 'meta');
    assert.equal(meta.status, 200);
    assert.equal(meta.headers['content-type'], 'text/plain; charset=utf-8');
    assert.equal(meta.headers['Content-Type'], 'text/plain; charset=utf-8');
    assert.equal(meta.headers['X-Upstream'], 'e2e');
    const end = rest.pop();
    const chunks = rest;
    assert.equal(end.type, 'end');
    assert.ok(chunks.length >= 2 && chunks.every((c) => c.type === 'chunk'),
      `expected two or more chunk lines, got ${JSON.stringify(rest)}`);
    assert.equal(r.body, 'first line\nsecond line\nthird line: 你好\n');
    assert.equal(end.size, Buffer.byteLength(r.body));
    assert.equal(end.message, undefined, 'a whole body was reported as cut short');
    assert.equal(meta.headers['Transfer-Encoding'], undefined, 'the transfer coding was reported as a header');
    assert.ok(upstream.state.releasedWhileHeld,
      'the first chunk reached the page only after the upstream had sent its whole body');
    for (const c of chunks) assert.equal(c.size, Buffer.from(c.data, 'base64').length);
  });

  await check('allowed origin: a body cut short ends the stream with a message', async () => {
    await requireRoute(base, 'POST', '/v1/proxy/http/stream', '{}');
    const desc = { method: 'GET', url: `http://127.0.0.1:${upstream.port}/cut` };
    const r = await allowed.page.evaluate(([b, s]) => window.tavx.stream(b, s, null), [base, desc]);
    assert.equal(r.status, 200);
    assert.equal(r.trailing, '', 'the stream ended inside a line');
    const end = r.events.at(-1);
    assert.deepEqual(r.events.map((e) => e.type).filter((t, i, a) => t !== a[i - 1]), ['meta', 'chunk', 'end'],
      JSON.stringify(r.events));
    assert.equal(r.body, 'ten bytes\n');
    assert.equal(end.size, 10);
    assert.equal(typeof end.message, 'string', `the end line does not say the body was cut: ${JSON.stringify(end)}`);
    assert.notEqual(end.message, '');
  });

  await check('allowed origin: a stream the page aborts closes the upstream connection', async () => {
    await requireRoute(base, 'POST', '/v1/proxy/http/stream', '{}');
    const desc = { method: 'GET', url: `http://127.0.0.1:${upstream.port}/hold` };
    const r = await allowed.page.evaluate(([b, s]) => window.tavx.streamAbort(b, s), [base, desc]);
    assert.equal(r.status, 200);
    assert.deepEqual(r.events.map((e) => e.type), ['meta', 'chunk'], JSON.stringify(r.events));
    assert.equal(Buffer.from(r.events[1].data, 'base64').toString(), 'held line\n');
    assert.equal(r.aborted, 'AbortError');
    assert.equal(upstream.state.holdRequests, 1);
    assert.equal(await upstream.state.holdClosed, true,
      'the upstream body ran to its end: the relay kept reading after the page went away');
    const health = await fetch(`${base}/health`);
    assert.equal(health.status, 200);
  });

  await check('allowed origin: WebSocket tunnel through connect and attach', async () => {
    await requireRoute(base, 'POST', '/v1/proxy/ws/connect', '{}');
    const before = wsEcho.openConnections();
    const sends = [
      { text: 'hello through the tunnel' },
      { binary: [0, 1, 2, 250, 255] },
    ];
    const r = await allowed.page.evaluate(([b, t, m]) => window.tavx.tunnel(b, t, m),
      [base, `ws://127.0.0.1:${wsEcho.port}/echo`, sends]);
    assert.equal(r.connect.status, 200, JSON.stringify(r.connect));
    assert.equal(r.connect.contentType, JSON_TYPE);
    assert.deepEqual(Object.keys(r.connect.json), ['sessionId']);
    assert.match(r.sessionId, /^[0-9a-f]{32}$/);
    assert.deepEqual(r.messages, [
      { text: '{"type":"open"}' },
      { text: 'hello through the tunnel' },
      { binary: [0, 1, 2, 250, 255] },
      { text: '{"type":"closed","reason":"target closed"}' },
    ]);
    // The relay ends the client's connection without a close frame.
    assert.deepEqual({ code: r.closed.code, wasClean: r.closed.wasClean }, { code: 1006, wasClean: false });
    await targetsBackTo(before, 'the close request');
  });

  await check('allowed origin: large messages cross the tunnel whole', async () => {
    await requireRoute(base, 'POST', '/v1/proxy/ws/connect', '{}');
    // Both are longer than either side's write buffer, so each crosses as several frames.
    const text = '隧道'.repeat(12_000) + 'end';
    const sends = [{ binaryFill: [100_000, 3] }, { text }];
    const r = await allowed.page.evaluate(([b, t, m]) => window.tavx.tunnel(b, t, m),
      [base, `ws://127.0.0.1:${wsEcho.port}/echo`, sends]);
    assert.equal(r.connect.status, 200, JSON.stringify(r.connect));
    let sum = 0;
    for (let i = 0; i < 100_000; i++) sum = (sum * 31 + ((i * 7 + 3) & 0xff)) >>> 0;
    assert.deepEqual(r.messages, [
      { text: '{"type":"open"}' },
      { binaryLength: 100_000, checksum: sum },
      { textLength: text.length, text: text.slice(0, 20) },
      { text: '{"type":"closed","reason":"target closed"}' },
    ]);
  });

  await check('allowed origin: the page closes its tunnel WebSocket with a close frame', async () => {
    await requireRoute(base, 'POST', '/v1/proxy/ws/connect', '{}');
    const before = wsEcho.openConnections();
    const r = await allowed.page.evaluate(([b, t]) => window.tavx.tunnelClientClose(b, t, 4001),
      [base, `ws://127.0.0.1:${wsEcho.port}/echo`]);
    assert.equal(r.connect.status, 200, JSON.stringify(r.connect));
    assert.equal(r.messages[0], '{"type":"open"}');
    // The page's close frame is answered with one carrying the same code and no reason.
    assert.deepEqual(r.closed, { code: 4001, reason: '', wasClean: true });
    readable(r.closeRoute);
    assert.equal(r.closeRoute.status, 200);
    assert.deepEqual(r.closeRoute.json, { ok: true });
    expectJSONError(r.again, 404, 'session not found');
    assert.equal(r.second.opened, false, 'a closed session was attached again');
    await targetsBackTo(before, 'the page closed its WebSocket');
  });

  await check('allowed origin: a second attach is closed at once and the tunnel goes on', async () => {
    await requireRoute(base, 'POST', '/v1/proxy/ws/connect', '{}');
    const r = await allowed.page.evaluate(([b, t]) => window.tavx.tunnelSecondAttach(b, t),
      [base, `ws://127.0.0.1:${wsEcho.port}/echo`]);
    assert.equal(r.connect.status, 200, JSON.stringify(r.connect));
    assert.deepEqual(r.second, { opened: true, code: 1006, messages: [] },
      'the second WebSocket was not upgraded and dropped without a message');
    assert.deepEqual(r.firstMessages, ['{"type":"open"}', 'after the second attach',
      '{"type":"closed","reason":"target closed"}']);
    assert.equal(r.firstCode, 1006);
  });

  await check('allowed origin: a page that goes away ends its tunnels and their target connections', async () => {
    await requireRoute(base, 'POST', '/v1/proxy/ws/connect', '{}');
    const before = wsEcho.openConnections();
    const leaving = await openTestPage(ALLOWED);
    const TUNNELS = 12;
    const opened = await leaving.page.evaluate(([b, t, n]) =>
      Promise.all(Array.from({ length: n }, () => window.tavx.tunnelOpen(b, t))),
    [base, `ws://127.0.0.1:${wsEcho.port}/echo`, TUNNELS]);
    for (const r of opened) {
      assert.equal(r.connect.status, 200, JSON.stringify(r.connect));
      assert.equal(r.first, '{"type":"open"}');
    }
    assert.equal(wsEcho.openConnections(), before + TUNNELS);
    await leaving.page.close();
    // The relay tears a tunnel down as soon as the client's side ends: the target connection is
    // closed and the session can no longer be attached.
    await targetsBackTo(before, 'the page went away');
    for (const r of opened) {
      const attach = await fetch(`${base}/v1/proxy/ws/attach?sessionId=${r.sessionId}`);
      assert.equal(attach.status, 404);
      assert.deepEqual(await attach.json(), { error: 'session not found' });
    }
  });

  await check('disallowed origin: the browser blocks the same calls', async () => {
    const meToken = token ?? '0'.repeat(64);
    const me = await call(disallowed, 'GET', '/api/me', { token: meToken });
    assert.ok(me.blocked, `the browser let the page read the answer: ${JSON.stringify(me)}`);
    const health = await call(disallowed, 'GET', '/health', {});
    assert.ok(health.blocked, `the browser let the page read the answer: ${JSON.stringify(health)}`);
    // The server did answer both; the browser refused them for want of an allowed origin.
    const pre = await fetch(`${base}/api/me`, { method: 'OPTIONS', headers: { Origin: DISALLOWED } });
    assert.equal(pre.status, 204);
    assert.equal(pre.headers.get('access-control-allow-origin'), null);
    const get = await fetch(`${base}/health`, { headers: { Origin: DISALLOWED } });
    assert.equal(get.status, 200);
    assert.equal(get.headers.get('access-control-allow-origin'), null);
    await get.arrayBuffer();
    await expectLogged('OPTIONS', '/api/me');
    const cors = disallowed.console.filter((t) => t.includes('blocked by CORS policy'));
    assert.ok(cors.length >= 2, `the browser reported no CORS refusal: ${JSON.stringify(disallowed.console)}`);
  });

  let homepage = null;
  await check('homepage: the fixture front end is served and calls /health', async () => {
    await requireRoute(base, 'GET', '/');
    homepage = await context.newPage();
    const res = await homepage.goto(`${base}/`);
    assert.equal(res.status(), 200);
    await homepage.waitForSelector('#health[data-done]');
    assert.equal(await homepage.textContent('#health'), 'ok (tavirex)');

    // Unmatched API-looking paths get the JSON 404 even behind the homepage.
    const api = await homepage.evaluate(async () => {
      const out = [];
      for (const [method, p] of [['GET', '/api/nothing'], ['POST', '/v1/nothing'], ['POST', '/api/me']]) {
        const res = await fetch(p, { method });
        out.push({ method, p, status: res.status, type: res.headers.get('Content-Type'), body: await res.text() });
      }
      return out;
    });
    for (const a of api) {
      assert.deepEqual({ status: a.status, type: a.type, body: a.body },
        { status: 404, type: JSON_TYPE, body: '{"error":"接口不存在"}' }, `${a.method} ${a.p}`);
    }

    const pricing = await homepage.goto(`${base}/pricing`);
    assert.equal(pricing.status(), 200);
    assert.equal(new URL(homepage.url()).pathname, '/pricing');
    assert.equal(await homepage.textContent('#pricing'), 'Pricing');

    await homepage.goto(`${base}/`);
    await homepage.waitForSelector('#health[data-done]');
  });

  if (homepage) {
    const shot = path.join(artifacts, 'homepage.png');
    await homepage.screenshot({ path: shot, fullPage: true });
    console.log(`screenshot: ${path.relative(root, shot)}`);
  }
  if (srv.exited() !== null) {
    results.push({ name: 'server still running', outcome: 'failed', reason: `it ended: ${srv.exited()}` });
    console.log(`FAIL  the server ended during the run (${srv.exited()})`);
  }

  // A sanitized build reports memory errors while it runs and leaks when it exits.
  await check('server: stops on SIGTERM without a sanitizer report', async () => {
    if (srv.exited() === null) await stopChild(srv.child, 15_000);
    const log = serverLog.join('');
    const report = log.match(/^.*(ERROR: (Address|Leak|Thread)Sanitizer|runtime error:).*$/m);
    assert.equal(report, null, `the server reported: ${report?.[0]}`);
    assert.ok([0, 'SIGTERM'].includes(srv.exited()), `the server ended with ${srv.exited()}`);
  });
}

async function cleanup() {
  for (const fn of cleanups.reverse()) {
    try { await withTimeout(Promise.resolve().then(fn), 5000, 'cleanup'); } catch { /* best effort */ }
  }
  cleanups.length = 0;
}

function report() {
  fs.mkdirSync(artifacts, { recursive: true });
  fs.writeFileSync(path.join(artifacts, 'server.log'), serverLog.join(''));
  fs.writeFileSync(path.join(artifacts, 'results.json'), JSON.stringify(results, null, 2) + '\n');
  const n = (o) => results.filter((r) => r.outcome === o).length;
  console.log(`browser: ${n('passed')} passed, ${n('failed')} failed, ${n('skipped')} skipped`);
  return n('failed') === 0 && n('passed') > 0;
}

const watchdog = setTimeout(async () => {
  console.log(`FAIL  the browser suite did not finish within ${SUITE_MS / 1000} s`);
  results.push({ name: 'suite time limit', outcome: 'failed', reason: 'time-out' });
  report();
  await cleanup();
  process.exit(1);
}, SUITE_MS);

let ok = false;
try {
  await main();
  ok = report();
} catch (err) {
  console.log(`FAIL  set-up: ${err.stack || err.message}`);
  results.push({ name: 'set-up', outcome: 'failed', reason: err.message });
  report();
} finally {
  await cleanup();
  clearTimeout(watchdog);
}
process.exit(ok ? 0 : 1);
