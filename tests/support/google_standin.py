#!/usr/bin/python3
"""Local stand-in for Google's OAuth 2.0 token endpoint and user-info endpoint.

  POST /token               authorization-code exchange (form body)
  GET  /oauth2/v2/userinfo  the profile, for "Authorization: Bearer <access token>"

Behaviour comes from a JSON file (--config) that is read again on every request, so a test
can change it between requests without restarting the stand-in:

  {
    "code": "good-code",             code the token endpoint accepts
    "client_id": "...",              checked when present
    "client_secret": "...",          checked when present
    "access_token": "tok",           returned by the token endpoint, expected at user-info
    "userinfo_token": "tok",         expected at user-info instead (default: access_token)
    "token_status": 200,             status of a successful exchange (default 200)
    "omit_access_token": false,      answer the exchange without access_token
    "profile": {...},                user-info JSON object (served as it is)
    "profile_raw": "...",            user-info body text, instead of profile
    "profile_status": 200,
    "hang": ""                       "token", "userinfo" or "all": never answer there
  }

Every request is appended to --record as one JSON line with method, path, query, headers,
body and the decoded form, before it is answered (or left hanging). Once listening, the
port is written to --ready-file. Only loopback is served.
"""
import argparse
import json
import os
import signal
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = None
RECORD_LOCK = threading.Lock()


def load_config():
    try:
        with open(ARGS.config, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet: the record file is the log
        pass

    def record(self, body):
        parsed = urllib.parse.urlsplit(self.path)
        form = {}
        if self.headers.get("Content-Type", "").startswith("application/x-www-form-urlencoded"):
            form = {k: v for k, v in urllib.parse.parse_qsl(body, keep_blank_values=True)}
        line = {
            "method": self.command,
            "path": parsed.path,
            "query": parsed.query,
            "headers": {k: v for k, v in self.headers.items()},
            "body": body,
            "form": form,
        }
        with RECORD_LOCK:
            with open(ARGS.record, "a", encoding="utf-8") as f:
                f.write(json.dumps(line) + "\n")
        return form

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length).decode("utf-8", errors="replace") if length else ""

    def answer(self, status, payload, content_type="application/json"):
        data = payload if isinstance(payload, bytes) else payload.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def hang(self):
        # Hold the connection without a byte of answer until the client gives up.
        time.sleep(ARGS.hang_seconds)
        self.close_connection = True

    def do_POST(self):
        body = self.read_body()
        form = self.record(body)
        cfg = load_config()
        if urllib.parse.urlsplit(self.path).path != "/token":
            return self.answer(404, '{"error":"not_found"}')
        if cfg.get("hang") in ("token", "all"):
            return self.hang()
        ok = (form.get("grant_type") == "authorization_code"
              and form.get("code") == cfg.get("code")
              and ("client_id" not in cfg or form.get("client_id") == cfg["client_id"])
              and ("client_secret" not in cfg or form.get("client_secret") == cfg["client_secret"]))
        if not ok:
            return self.answer(400, '{"error":"invalid_grant","error_description":"Bad Request"}')
        token = {"token_type": "Bearer", "expires_in": 3599, "scope": "openid email profile"}
        if not cfg.get("omit_access_token"):
            token["access_token"] = cfg.get("access_token", "")
        self.answer(int(cfg.get("token_status", 200)), json.dumps(token))

    def do_GET(self):
        self.record("")
        cfg = load_config()
        if urllib.parse.urlsplit(self.path).path != "/oauth2/v2/userinfo":
            return self.answer(404, '{"error":"not_found"}')
        if cfg.get("hang") in ("userinfo", "all"):
            return self.hang()
        expected = cfg.get("userinfo_token", cfg.get("access_token", ""))
        if self.headers.get("Authorization") != "Bearer " + expected:
            return self.answer(401, json.dumps(
                {"error": {"code": 401, "message": "Invalid Credentials", "status": "UNAUTHENTICATED"}}))
        if "profile_raw" in cfg:
            return self.answer(int(cfg.get("profile_status", 200)), cfg["profile_raw"])
        self.answer(int(cfg.get("profile_status", 200)), json.dumps(cfg.get("profile", {})))


def main():
    global ARGS
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--config", required=True, help="JSON behaviour file, read on every request")
    p.add_argument("--record", required=True, help="JSON-lines file of the requests received")
    p.add_argument("--ready-file", required=True, help="written with the port once listening")
    p.add_argument("--hang-seconds", type=float, default=60.0)
    ARGS = p.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
    server.daemon_threads = True  # hanging requests must not hold up the exit
    tmp = ARGS.ready_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(f"{server.server_address[1]}\n")
    os.replace(tmp, ARGS.ready_file)

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
