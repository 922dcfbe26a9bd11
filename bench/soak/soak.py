#!/usr/bin/env python3
"""A bounded soak run against a running server: every route family mixed, RSS sampled over time.

Usage: soak.py --port P --pid PID [--seconds 600] [--workers 8] [--out FILE]

Local peers on loopback only: an HTTP upstream for the relay and a WebSocket echo target for the
tunnel. Fails (exit 1) when a request gets an answer it should not, or when RSS keeps growing over
the second half of the run.
"""
import argparse
import base64
import hashlib
import http.client
import http.server
import json
import os
import random
import socket
import socketserver
import struct
import sys
import threading
import time

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


# ---- local peers ---------------------------------------------------------------------------------

class Upstream(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        size = 1024
        if self.path.startswith("/bytes/"):
            size = min(int(self.path.split("/")[2] or 0), 1 << 20)
        body = b"x" * size
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class ThreadingHTTP(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        got = sock.recv(n - len(buf))
        if not got:
            raise ConnectionError("closed")
        buf += got
    return buf


def read_frame(sock):
    b0, b1 = recv_exact(sock, 2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", recv_exact(sock, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", recv_exact(sock, 8))[0]
    mask = recv_exact(sock, 4) if b1 & 0x80 else None
    data = recv_exact(sock, n)
    if mask:
        data = bytes(c ^ mask[i % 4] for i, c in enumerate(data))
    return b0 & 0x0F, data, bool(b0 & 0x80)


def read_message(sock, on_ping=None):
    """One whole message, its fragments joined; control frames in between are answered or skipped."""
    opcode, parts = None, []
    while True:
        op, data, fin = read_frame(sock)
        if op >= 8:
            if op == 8:
                return op, data
            if op == 9 and on_ping:
                on_ping(data)
            continue
        if opcode is None:
            opcode = op
        parts.append(data)
        if fin:
            return opcode, b"".join(parts)


def write_frame(sock, opcode, data, masked):
    head = bytes([0x80 | opcode])
    n = len(data)
    bit = 0x80 if masked else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", n)
    if masked:
        mask = os.urandom(4)
        head += mask
        data = bytes(c ^ mask[i % 4] for i, c in enumerate(data))
    sock.sendall(head + data)


def read_head(sock):
    """An HTTP head, read a byte at a time so that nothing behind it is consumed."""
    buf = bytearray()
    while not buf.endswith(b"\r\n\r\n"):
        got = sock.recv(1)
        if not got:
            raise ConnectionError("closed")
        buf += got
        if len(buf) > 65536:
            raise ConnectionError("head too long")
    return bytes(buf[:-4]).decode("latin-1")


def ws_echo_target(listener):
    def serve(conn):
        try:
            with conn:
                head = read_head(conn)
                key = ""
                for line in head.split("\r\n")[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "sec-websocket-key":
                        key = value.strip()
                accept = base64.b64encode(hashlib.sha1(key.encode() + WS_GUID).digest()).decode()
                conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " + accept + "\r\n\r\n").encode())
                while True:
                    op, data = read_message(conn, lambda d: write_frame(conn, 10, d, False))
                    if op == 8:
                        write_frame(conn, 8, data[:2], False)
                        return
                    write_frame(conn, op, data, False)
        except (OSError, ConnectionError):
            pass

    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


# ---- the load ------------------------------------------------------------------------------------

class Unexpected(Exception):
    pass


class Worker:
    def __init__(self, soak, n):
        self.soak = soak
        self.n = n
        self.rng = random.Random(n)
        self.conn = None
        self.token = None
        self.workspace = None
        self.mock_base = None

    def request(self, method, path, body=None, headers=None, expect=(200,)):
        headers = dict(headers or {})
        if body is not None and not isinstance(body, bytes):
            body = json.dumps(body).encode()
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.soak.port, timeout=30)
            try:
                self.conn.request(method, path, body=body, headers=headers)
                resp = self.conn.getresponse()
                data = resp.read()
                break
            except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError):
                # A keep-alive connection closed by the server between two requests: one retry.
                self.conn.close()
                self.conn = None
                if attempt == 1:
                    raise
        if resp.getheader("Connection", "").lower() == "close":
            self.conn.close()
            self.conn = None
        if resp.status not in expect:
            raise Unexpected("%s %s -> %d %s" % (method, path, resp.status, data[:200]))
        return resp.status, data

    def auth(self):
        return {"Authorization": "Bearer " + self.token}

    def sign_up(self):
        email = "soak%d-%d-%d@soak.test" % (os.getpid(), self.n, self.rng.randrange(1 << 30))
        _, data = self.request("POST", "/api/auth/register", {"email": email, "password": "secret1"}, expect=(201,))
        self.token = json.loads(data)["token"]
        _, data = self.request("GET", "/api/me", headers=self.auth())
        self.workspace = json.loads(data)["workspaces"][0]["id"]
        self.email = email

    # Each family: one or a few requests with their expected answers.
    def health(self):
        self.request("GET", "/health")

    def echo(self):
        self.request("GET", "/v1/echo/get?a=1&a=2&b=%20")
        self.request("POST", "/v1/echo/json", b'{"k":"v"}', {"Content-Type": "application/json"})
        self.request("POST", "/v1/echo/form", b"a=1&b=2", {"Content-Type": "application/x-www-form-urlencoded"})
        boundary = "soakboundary"
        mp = ("--%s\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n--%s--\r\n" % (boundary, boundary)).encode()
        self.request("POST", "/v1/echo/multipart", mp, {"Content-Type": "multipart/form-data; boundary=" + boundary})
        self.request("GET", "/v1/echo/cookies", headers={"Cookie": "a=b; c=d"})
        self.request("GET", "/v1/echo/bearer", headers={"Authorization": "Bearer t"})

    def account(self):
        if self.token is None or self.rng.random() < 0.05:
            self.sign_up()
        self.request("GET", "/api/me", headers=self.auth())
        data = "".join(self.rng.choice("ab\"\\\n<é空") for _ in range(self.rng.randrange(1, 20000)))
        self.request("PUT", "/api/workspaces/%d" % self.workspace, {"data": data}, self.auth())
        _, got = self.request("GET", "/api/workspaces/%d" % self.workspace, headers=self.auth())
        if json.loads(got)["data"] != data:
            raise Unexpected("workspace read back differs")
        if self.rng.random() < 0.1:
            self.request("POST", "/api/teams", {"name": "t%d" % self.rng.randrange(1000)}, self.auth(), expect=(201,))
        self.request("POST", "/api/auth/login", {"email": self.email, "password": "secret1"})

    def mock(self):
        if self.token is None:
            self.sign_up()
        if self.mock_base is None or self.rng.random() < 0.02:
            endpoints = [{"method": "GET", "path": "/users", "status": 200, "body": '{"id":"{{uuid}}","n":"{{int 1 9}}"}'},
                         {"method": "POST", "path": "/items", "status": 201, "body": '{"ok":true}'}]
            _, data = self.request("PUT", "/api/workspaces/%d/mock" % self.workspace, {"endpoints": endpoints}, self.auth())
            self.mock_base = json.loads(data)["base"]
        # Per caller and token the limiter allows 60 a minute: 429 is an expected answer here.
        self.request("GET", self.mock_base + "/users", expect=(200, 429))
        self.request("POST", self.mock_base + "/items", b"{}", expect=(201, 429))
        self.request("GET", self.mock_base + "/none", expect=(404, 429))

    def relay(self):
        up = "http://127.0.0.1:%d" % self.soak.upstream_port
        size = self.rng.choice((0, 100, 5000, 200000))
        _, data = self.request("POST", "/v1/proxy/http", {"method": "GET", "url": "%s/bytes/%d" % (up, size)})
        if json.loads(data).get("size") != size:
            raise Unexpected("relay size differs")
        self.request("POST", "/v1/proxy/http", {"method": "POST", "url": up + "/echo",
                                                 "body": {"mode": "json", "raw": '{"a":1}'}})
        _, data = self.request("POST", "/v1/proxy/http/stream", {"method": "GET", "url": "%s/bytes/%d" % (up, size)})
        lines = [json.loads(l) for l in data.decode().splitlines() if l.strip()]
        if not lines or lines[0].get("type") != "meta" or lines[-1].get("type") != "end":
            raise Unexpected("stream shape")
        if lines[-1].get("size", 0) != size:
            raise Unexpected("stream size differs")

    def tunnel(self):
        _, data = self.request("POST", "/v1/proxy/ws/connect",
                               {"url": "ws://127.0.0.1:%d/echo" % self.soak.ws_port, "headers": {"X-Soak": "1"}})
        sid = json.loads(data)["sessionId"]
        sock = socket.create_connection(("127.0.0.1", self.soak.port), timeout=30)
        try:
            key = base64.b64encode(os.urandom(16)).decode()
            sock.sendall(("GET /v1/proxy/ws/attach?sessionId=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                          % (sid, key)).encode())
            head = read_head(sock)
            if not head.startswith("HTTP/1.1 101"):
                raise Unexpected("attach: " + head.split("\r\n")[0])
            op, msg = read_message(sock)
            if msg != b'{"type":"open"}':
                raise Unexpected("attach: first message %r" % msg[:60])
            for i in range(self.rng.randrange(1, 6)):
                payload = os.urandom(self.rng.randrange(1, 70000))
                write_frame(sock, 2, payload, True)
                op, back = read_message(sock)
                if op != 2 or back != payload:
                    raise Unexpected("tunnel echo differs")
            if self.rng.random() < 0.5:
                write_frame(sock, 8, struct.pack("!H", 1000), True)
                read_message(sock)
        finally:
            sock.close()
        self.request("POST", "/v1/proxy/ws/close", {"sessionId": sid})

    def homepage(self):
        self.request("GET", "/", expect=(200, 404))
        self.request("GET", "/api/none", expect=(404,))

    def run(self, deadline):
        families = [self.health, self.echo, self.account, self.mock, self.relay, self.tunnel, self.homepage]
        while time.monotonic() < deadline and not self.soak.stop.is_set():
            fam = self.rng.choice(families)
            try:
                fam()
                self.soak.count(fam.__name__, None)
            except Exception as e:  # noqa: BLE001 - every failure is counted and reported
                self.soak.count(fam.__name__, "%s: %s" % (type(e).__name__, e))
                if self.conn:
                    self.conn.close()
                    self.conn = None


class Soak:
    def __init__(self, port, pid):
        self.port = port
        self.pid = pid
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.ok = {}
        self.failed = {}
        self.errors = []

    def count(self, family, error):
        with self.lock:
            if error is None:
                self.ok[family] = self.ok.get(family, 0) + 1
            else:
                self.failed[family] = self.failed.get(family, 0) + 1
                if len(self.errors) < 20:
                    self.errors.append("%s: %s" % (family, error))

    def rss_kib(self):
        try:
            with open("/proc/%d/status" % self.pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            return None
        return None


def slope_mib_per_min(samples):
    n = len(samples)
    if n < 3:
        return 0.0
    mt = sum(t for t, _ in samples) / n
    mr = sum(r for _, r in samples) / n
    num = sum((t - mt) * (r - mr) for t, r in samples)
    den = sum((t - mt) ** 2 for t, _ in samples) or 1.0
    return num / den * 60 / 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--seconds", type=int, default=600)
    ap.add_argument("--workers", type=int, default=8)
    ap.add_argument("--sample", type=int, default=10)
    ap.add_argument("--out", default="")
    args = ap.parse_args()
    seconds = max(10, min(args.seconds, 3600))

    soak = Soak(args.port, args.pid)
    upstream = ThreadingHTTP(("127.0.0.1", 0), Upstream)
    soak.upstream_port = upstream.server_address[1]
    threading.Thread(target=upstream.serve_forever, daemon=True).start()
    ws_listener = socket.socket()
    ws_listener.bind(("127.0.0.1", 0))
    ws_listener.listen(128)
    soak.ws_port = ws_listener.getsockname()[1]
    threading.Thread(target=ws_echo_target, args=(ws_listener,), daemon=True).start()

    start = time.monotonic()
    deadline = start + seconds
    workers = [Worker(soak, i) for i in range(args.workers)]
    threads = [threading.Thread(target=w.run, args=(deadline,), daemon=True) for w in workers]
    for t in threads:
        t.start()

    samples = []
    print("%8s %10s %10s %8s" % ("seconds", "rss_mib", "requests", "failed"), flush=True)
    while time.monotonic() < deadline:
        time.sleep(min(args.sample, max(0.0, deadline - time.monotonic())))
        rss = soak.rss_kib()
        if rss is None:
            soak.errors.append("the server process is gone")
            soak.stop.set()
            break
        t = time.monotonic() - start
        samples.append((t, rss))
        with soak.lock:
            done, failed = sum(soak.ok.values()), sum(soak.failed.values())
        print("%8.0f %10.1f %10d %8d" % (t, rss / 1024, done, failed), flush=True)
    soak.stop.set()
    for t in threads:
        t.join(timeout=60)
    upstream.shutdown()
    ws_listener.close()

    second_half = [s for s in samples if s[0] >= seconds / 2]
    slope = slope_mib_per_min(second_half)
    peak = max((r for _, r in samples), default=0) / 1024
    growth_limit = 1.0  # MiB per minute over the second half
    report = {
        "seconds": seconds,
        "workers": args.workers,
        "ok": soak.ok,
        "failed": soak.failed,
        "errors": soak.errors,
        "rss_mib": [[round(t), round(r / 1024, 1)] for t, r in samples],
        "rss_peak_mib": round(peak, 1),
        "rss_slope_second_half_mib_per_min": round(slope, 3),
    }
    text = json.dumps(report, ensure_ascii=False)
    for fam in sorted(set(soak.ok) | set(soak.failed)):
        print("%-10s ok %8d  failed %6d" % (fam, soak.ok.get(fam, 0), soak.failed.get(fam, 0)))
    for e in soak.errors:
        print("  " + e)
    print("rss peak %.1f MiB, second-half slope %.3f MiB/min" % (peak, slope))
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")
    failed = sum(soak.failed.values()) > 0 or (soak.errors and "gone" in soak.errors[-1])
    if failed:
        print("soak: FAILED: unexpected answers or failures", file=sys.stderr)
    if len(second_half) < 6:
        print("soak: too short to judge RSS growth (%d samples in the second half)" % len(second_half))
    elif slope > growth_limit:
        print("soak: FAILED: RSS grows by %.2f MiB/min over the second half" % slope, file=sys.stderr)
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
