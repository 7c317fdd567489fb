#!/usr/bin/python3
"""Opens N keep-alive connections to 127.0.0.1:PORT, sends one GET PATH on each and reads the
answer, then holds them idle until a line arrives on stdin (or HOLD seconds pass), and closes
them. Prints "open N" once every connection has had its answer.

  idle_conns.py PORT N PATH HOLD
"""
import selectors
import socket
import sys

port, n, path, hold = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
req = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
socks = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(req)
    socks.append(s)
    # Read answers in chunks so the listen queue never holds too many at once.
    if len(socks) % 500 == 0 or i == n - 1:
        for t in socks[-500:]:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = t.recv(65536)
                if not chunk:
                    raise SystemExit("connection closed early")
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            while len(body) < length:
                body += t.recv(65536)
print(f"open {len(socks)}", flush=True)
sel = selectors.DefaultSelector()
sel.register(sys.stdin, selectors.EVENT_READ)
sel.select(timeout=hold)
for s in socks:
    s.close()
