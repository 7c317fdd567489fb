#!/usr/bin/python3
"""Memory figures of the server under hostile loads, each on a fresh process (no database):

  flood  300 clients each sending a 4 MB body slowly (about 20 s): peak RSS, RSS 60 s later
  bind   one 4 MB JSON body of small values posted to the login route: peak RSS (VmHWM)
  idle   5,000 idle keep-alive connections opened, then closed: RSS idle, held, 60 s later

  memory.py BINARY [flood|bind|idle ...]   (run from the repository root; env passes through)
"""
import os
import socket
import subprocess
import sys
import time

binary = sys.argv[1]
scenarios = sys.argv[2:] or ["flood", "bind", "idle"]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024.0  # MB
    return 0.0


def start():
    port = free_port()
    # Every connection comes from 127.0.0.1: the per-address caps would refuse the crowd.
    env = dict(os.environ, SERVER_PORT=str(port), SERVER_HOST="127.0.0.1", DB_HOST="127.0.0.1",
               DB_PORT="1", SERVER_MAX_CLIENT_CONNECTIONS="0", SERVER_MAX_CLIENT_BODY_MEMORY="0")
    p = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.02)
    # A few ordinary requests so that "idle" is a warm server.
    for _ in range(20):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        while s.recv(65536):
            pass
        s.close()
    time.sleep(1)
    return p, port


def wait_rss(pid, seconds):
    time.sleep(seconds)
    return status(pid, "VmRSS")


def flood(pid, port):
    size = 4_000_000
    head = (f"POST /api/v1/public/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: "
            f"application/json\r\nContent-Length: {size}\r\n\r\n").encode()
    socks = []
    for _ in range(300):
        s = socket.create_connection(("127.0.0.1", port))
        s.setblocking(False)
        try:
            s.send(head)
        except OSError:
            pass
        socks.append([s, 0])
    piece = b"x" * 65536
    peak = 0.0
    rounds = size // len(piece) + 1
    refused = 0
    for _ in range(rounds):
        for entry in socks:
            s, sent = entry
            if s is None or sent >= size:
                continue
            try:
                entry[1] += s.send(piece[: min(len(piece), size - sent)])
            except BlockingIOError:
                pass
            except OSError:
                entry[0] = None
                refused += 1
                s.close()
        peak = max(peak, status(pid, "VmRSS"))
        time.sleep(20.0 / rounds)
    time.sleep(2)
    peak = max(peak, status(pid, "VmRSS"))
    for s, _ in socks:
        if s is not None:
            s.close()
    after = wait_rss(pid, 60)
    return f"flood: peak {peak:.1f} MB, cut off early {refused} of 300, 60 s after {after:.1f} MB"


def bind(pid, port):
    body = b'{"email":"a@b.c","password":"p","pad":[' + b"0," * 1_999_990 + b"0]}"
    before = status(pid, "VmHWM")
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall((f"POST /api/v1/public/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: "
               f"application/json\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n"
               ).encode() + body)
    answer = b""
    while chunk := s.recv(65536):
        answer += chunk
    s.close()
    peak = status(pid, "VmHWM")
    return (f"bind: body {len(body) / 1e6:.1f} MB, peak RSS before {before:.1f} MB, "
            f"after {peak:.1f} MB (+{peak - before:.1f}); answer {answer.split(b' ')[1].decode()}")


def idle(pid, port):
    rest = status(pid, "VmRSS")
    tool = os.path.join(os.path.dirname(__file__), "idle_conns.py")
    c = subprocess.Popen(["/usr/bin/python3", tool, str(port), "5000", "/health", "5"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    c.stdout.readline()
    held = status(pid, "VmRSS")
    c.stdin.close()  # the connections go
    c.wait()
    after = wait_rss(pid, 60)
    return (f"idle: RSS idle {rest:.1f} MB, 5,000 held {held:.1f} MB, 60 s after they left "
            f"{after:.1f} MB ({after / rest:.2f}x idle)")


for name in scenarios:
    p, port = start()
    try:
        print(globals()[name](p.pid, port), flush=True)
    finally:
        p.terminate()
        p.wait()
