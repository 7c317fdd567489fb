#!/usr/bin/python3
"""The account flows of a memory soak: WORKERS threads, each on one keep-alive connection to
127.0.0.1:PORT, for SECONDS seconds. Each worker signs in a bench account (bench1000@ …
bench1999@, the password from BENCH_PASSWORD), reads the guarded product lookup with the access
token it got, renews the pair with its refresh token (rotation: the old token dies), reads
again with the new access token, three rounds, then signs out and takes the next account.
Every 20th step is a registration of a new address instead, every 10th a sign-in with a wrong
password for an account no flow signs in to (bench0@ … bench999@).

Every answer is checked against the status its step expects (a wrong password may also meet
the account's limit: 401 or 429), and the tokens against what the next step needs. Prints

  FLOWS <requests> <unexpected> <sign-ins> <refreshes> <guarded> <sign-outs> <registrations> <wrong>

and, when there were any, the first unexpected answers, so a soak whose flows failed cannot
pass as one that only read.

  flows.py PORT WORKERS SECONDS
"""
import http.client
import json
import os
import re
import sys
import threading
import time

port, workers, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
password = os.environ.get("BENCH_PASSWORD", "")
run_id = f"{int(time.time())}-{os.getpid()}"
guarded = ("/api/v1/restricted/product-description/get-product-description"
           "?productID=1500&productShopID=1&productLangID=1")
keys = ("requests", "unexpected", "login", "refresh", "guarded", "logout", "register", "wrong")
totals = dict.fromkeys(keys, 0)
firsts = []
lock = threading.Lock()
deadline = time.monotonic() + seconds


def refresh_cookie(resp):
    for name, value in resp.getheaders():
        if name.lower() == "set-cookie":
            m = re.match(r"refresh_token=([0-9a-f]+);", value)
            if m:
                return m.group(1)
    return None


def worker(wid):
    stats = dict.fromkeys(keys, 0)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    account, n = 1000 + wid * 97 % 1000, 0
    step, access, refresh, rounds = "login", None, None, 0
    mine = []

    def call(method, path, body=None, headers=None):
        h = dict(headers or {})
        if body is not None:
            h["Content-Type"] = "application/json"
            body = json.dumps(body)
        conn.request(method, path, body=body, headers=h)
        resp = conn.getresponse()
        data = resp.read()
        stats["requests"] += 1
        return resp, data

    def unexpected(kind, status):
        stats["unexpected"] += 1
        if len(mine) < 10:
            mine.append(f"{kind}:{status}")

    while time.monotonic() < deadline:
        n += 1
        if step == "login" and n % 20 == 0:
            email = f"soak-{run_id}-{wid}-{n}@bench.test"
            resp, _ = call("POST", "/api/v1/public/auth/register", {
                "email": email, "password": "Soak-Passw0rd!1", "confirm_password": "Soak-Passw0rd!1",
                "first_name": "Soak", "last_name": "Flow", "lang": "en"})
            if resp.status == 201:
                stats["register"] += 1
            else:
                unexpected("register", resp.status)
            continue
        if step == "login" and n % 10 == 0:
            resp, _ = call("POST", "/api/v1/public/auth/login",
                           {"email": f"bench{n % 1000}@bench.test", "password": f"wrong-{n}"})
            if resp.status in (401, 429):
                stats["wrong"] += 1
            else:
                unexpected("wrong", resp.status)
            continue
        if step in ("login", "refresh"):
            if step == "login":
                resp, data = call("POST", "/api/v1/public/auth/login",
                                  {"email": f"bench{account}@bench.test", "password": password})
            else:
                resp, data = call("POST", "/api/v1/public/auth/refresh",
                                  headers={"Cookie": f"refresh_token={refresh}"})
            token = None
            if resp.status == 200:
                try:
                    token = json.loads(data).get("access_token")
                except ValueError:
                    token = None
            new_refresh = refresh_cookie(resp)
            if resp.status != 200 or not token or not new_refresh or new_refresh == refresh:
                unexpected(step, resp.status)
                step = "login"
                continue
            stats[step] += 1
            access, refresh, step = token, new_refresh, "guarded"
        elif step == "guarded":
            resp, _ = call("GET", guarded, headers={"Authorization": f"Bearer {access}"})
            if resp.status != 200:
                unexpected("guarded", resp.status)
                step = "login"
                continue
            stats["guarded"] += 1
            rounds += 1
            step = "logout" if rounds % 4 == 0 else "refresh"
        else:
            resp, _ = call("POST", "/api/v1/public/auth/logout",
                           headers={"Cookie": f"refresh_token={refresh}"})
            if resp.status != 200:
                unexpected("logout", resp.status)
            else:
                stats["logout"] += 1
            account = 1000 + (account - 999) % 1000
            step = "login"
    conn.close()
    with lock:
        for k in keys:
            totals[k] += stats[k]
        firsts.extend(mine)


threads = [threading.Thread(target=worker, args=(i,)) for i in range(workers)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print("FLOWS " + " ".join(str(totals[k]) for k in keys))
if firsts:
    print("UNEXPECTED " + " ".join(firsts[:40]))
