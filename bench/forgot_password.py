#!/usr/bin/python3
"""Forgot-password for an existing and for an unknown address: does the answer's time tell
whether an account exists? Starts its own MariaDB (tests/support/test-db), a recording relay
that takes RELAY_DELAY_MS (200) to accept each message, and the server; then asks
forgot-password ROUNDS (50) times for each kind of address, alternating, each existing
account once (a second request within the hour sends nothing, which would measure another
path), and prints the medians and their difference.

  bench/forgot_password.py                     build/brevalo
  SERVER=/path/to/brevalo bench/forgot_password.py   another build (an older one, say)

Run with Debian's interpreter (/usr/bin/python3): the relay needs python3-aiosmtpd.
"""
import http.client
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.environ.get("SERVER", os.path.join(ROOT, "build", "brevalo"))
ROUNDS = int(os.environ.get("ROUNDS", "50"))
RELAY_DELAY_MS = int(os.environ.get("RELAY_DELAY_MS", "200"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what, seconds=20):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if proc is not None and proc.poll() is not None:
            sys.exit(f"{what} ended early")
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"{what} did not listen on {port}")


def read_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            env[k] = v
    return env


def sql(db, statements, database=None):
    args = ["mariadb", "--no-defaults", f"--socket={db['SOCKET']}", f"-u{db['ADMIN']}"]
    if database:
        args.append(database)
    subprocess.run(args, input=statements, text=True, check=True)


def forgot(port, email):
    body = json.dumps({"email": email})
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    start = time.perf_counter()
    conn.request("POST", "/api/v1/public/auth/forgot-password", body,
                 {"Content-Type": "application/json"})
    resp = conn.getresponse()
    resp.read()
    elapsed = time.perf_counter() - start
    conn.close()
    if resp.status != 200:
        sys.exit(f"forgot-password for {email}: {resp.status}")
    return elapsed * 1000


def main():
    work = tempfile.mkdtemp(prefix="brevalo-forgot-")
    procs = []
    db_dir = os.path.join(work, "db")
    try:
        subprocess.run(["bash", os.path.join(ROOT, "tests/support/test-db"), "start", db_dir],
                       check=True, stdout=subprocess.DEVNULL)
        db = read_env(os.path.join(db_dir, "env"))
        sql(db, "CREATE DATABASE bench_forgot;")
        with open(os.path.join(ROOT, "db/schema.sql")) as f:
            sql(db, f.read(), "bench_forgot")
        with open(os.path.join(ROOT, "db/seed.sql")) as f:
            sql(db, f.read(), "bench_forgot")
        # Verified local accounts, one per round: each gets one reset token and one mail.
        sql(db, "INSERT INTO orbo_customers (email, password, is_active, email_verified, "
                "provider, created_at, updated_at) SELECT CONCAT('known', seq, '@bench.example'), "
                "'x', 1, 1, 'local', "
                f"NOW(3), NOW(3) FROM seq_1_to_{ROUNDS};", "bench_forgot")

        relay_port = free_port()
        relay = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(ROOT, "tests/support/smtp_relay.py"), "--port",
             str(relay_port), "--out", os.path.join(work, "mail"), "--accept-delay-ms",
             str(RELAY_DELAY_MS)])
        procs.append(relay)
        wait_port(relay_port, relay, "relay")

        # The server's files (front end, migrations) without the repository's .env.
        run_dir = os.path.join(work, "run")
        os.makedirs(run_dir)
        for d in ("assets", "app", "db"):
            os.symlink(os.path.join(ROOT, d), os.path.join(run_dir, d))
        port = free_port()
        env = {"PATH": os.environ.get("PATH", ""), "DB_HOST": "127.0.0.1",
               "DB_PORT": db["PORT"], "DB_USER": db["USER"], "DB_PASSWORD": db["PASSWORD"],
               "DB_NAME": "bench_forgot", "SERVER_HOST": "127.0.0.1", "SERVER_PORT": str(port),
               "AUTH_JWT_SECRET": "bench-secret", "AUTH_JWT_EXPIRATION": "900",
               "AUTH_REFRESH_EXPIRATION": "3600", "AUTH_THROTTLE_ENABLED": "false",
               "EMAIL_ENABLED": "true", "EMAIL_SMTP_HOST": "127.0.0.1",
               "EMAIL_SMTP_PORT": str(relay_port), "EMAIL_SMTP_USER": "u",
               "EMAIL_SMTP_PASSWORD": "p", "EMAIL_TIMEOUT": "10"}
        server = subprocess.Popen([SERVER], cwd=run_dir, env=env, stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(work, "server.err"), "w"))
        procs.append(server)
        wait_port(port, server, "server")

        for i in range(5):  # connections, statements and caches warm
            forgot(port, f"warm{i}@bench.example")
        known, unknown = [], []
        for i in range(1, ROUNDS + 1):
            known.append(forgot(port, f"known{i}@bench.example"))
            unknown.append(forgot(port, f"nobody{i}@bench.example"))
        mk, mu = statistics.median(known), statistics.median(unknown)
        print(f"server: {SERVER}")
        print(f"relay accepts each message after {RELAY_DELAY_MS} ms; {ROUNDS} requests each")
        print(f"existing account: median {mk:.2f} ms (min {min(known):.2f}, max {max(known):.2f})")
        print(f"unknown address:  median {mu:.2f} ms (min {min(unknown):.2f}, "
              f"max {max(unknown):.2f})")
        print(f"difference of the medians: {mk - mu:+.2f} ms")
    finally:
        for p in reversed(procs):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()
        subprocess.run(["bash", os.path.join(ROOT, "tests/support/test-db"), "stop", db_dir],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
