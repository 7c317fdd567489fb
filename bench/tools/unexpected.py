#!/usr/bin/python3
"""Reads the server's /metrics text (a file) and prints how many answers it counted whose status
a soak does not expect: anything but 2xx and 304, apart from 401 and 429 on sign-in (the wrong
passwords the load sends on purpose).

  unexpected.py METRICS_FILE
"""
import re
import sys

odd = 0
for line in open(sys.argv[1], encoding="utf-8"):
    m = re.match(r'brevalo_http_requests_total\{(.*)\} (\S+)$', line.strip())
    if not m:
        continue
    labels = dict(re.findall(r'(\w+)="([^"]*)"', m.group(1)))
    status = labels.get("status", "")
    if status.startswith("2") or status == "304":
        continue
    if status in ("401", "429") and labels.get("route", "").endswith("/auth/login"):
        continue
    odd += int(float(m.group(2)))
print(odd)
