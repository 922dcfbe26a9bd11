#!/usr/bin/env python3
"""Opens N keep-alive connections to host:port, sends one GET /health on each and reads the
answer, then holds them all open until standard input closes or a line arrives."""
import selectors
import socket
import sys
import time

host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
deadline = time.monotonic() + float(sys.argv[4] if len(sys.argv) > 4 else 60)
request = b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n"
sel = selectors.DefaultSelector()
open_socks = []
pending = {}
answered = 0
batch = 200

while (len(open_socks) < count or pending) and time.monotonic() < deadline:
    while len(open_socks) < count and len(pending) < batch:
        s = socket.create_connection((host, port), timeout=10)
        s.sendall(request)
        s.setblocking(False)
        open_socks.append(s)
        pending[s] = b""
        sel.register(s, selectors.EVENT_READ)
    for key, _ in sel.select(timeout=1):
        s = key.fileobj
        data = s.recv(4096)
        if not data:
            sys.exit("server closed a connection")
        pending[s] += data
        if pending[s].endswith(b'"service":"tavirex"}'):
            sel.unregister(s)
            del pending[s]
            answered += 1

if answered != count:
    sys.exit(f"only {answered} of {count} connections answered in time")
print(f"holding {count}", flush=True)
sys.stdin.readline()
for s in open_socks:
    s.close()
