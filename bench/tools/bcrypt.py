#!/usr/bin/python3
"""bcrypt through the system's crypt(3) (libxcrypt, the library the server links).

  bcrypt.py hash PASSWORD     prints a cost-10 "$2b$" hash of PASSWORD
  bcrypt.py time N            prints the mean seconds of one cost-10 hash over N hashes
"""
import sys
import time
import warnings

warnings.simplefilter("ignore", DeprecationWarning)
import crypt  # noqa: E402

if sys.argv[1] == "hash":
    print(crypt.crypt(sys.argv[2], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10)))
else:
    n = int(sys.argv[2])
    salt = crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10)
    t0 = time.perf_counter()
    for _ in range(n):
        crypt.crypt("bench-password", salt)
    print(f"{(time.perf_counter() - t0) / n:.6f}")
