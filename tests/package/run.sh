#!/usr/bin/env bash
# The Debian package as an operator gets it: built by scripts/package, its contents read with
# dpkg-deb, checked by lintian and systemd-analyze, then extracted into a temporary root and
# its server run from there (the packaged working directory, under MemoryDenyWriteExecute as
# the unit runs it, with a notify socket as systemd gives it) against the test database.
#   tests/package/run.sh BUILD_DIR
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "$1" && pwd)"
work="$build/package-test"
rm -rf "$work"
mkdir -p "$work"
fail() {
  echo "package test: $*" >&2
  exit 1
}

# ---- build ----
deb="$(BREVALO_PACKAGE_BUILD_DIR="$build/package-build" bash "$root/scripts/package")"
[ -f "$deb" ] || fail "scripts/package printed no package"
version="$(dpkg-deb -f "$deb" Version)"
arch="$(dpkg-deb -f "$deb" Architecture)"
[ "$(basename "$deb")" = "brevalo_${version}_${arch}.deb" ] || fail "file name $(basename "$deb")"
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

# ---- control fields and contents ----
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libmariadb3 libssl3 libpcre2-8-0 libgit2 libboost-context libsystemd0 libcurl4; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/brevalo/brevalo.env ||
  fail "/etc/brevalo/brevalo.env is not a conffile"
dpkg-deb -c "$deb" | awk '{print $1, $6}' | sed 's| \./| /|' >"$work/contents"
has() { grep -qx -- "$1" "$work/contents" || fail "the package lacks: $1"; }
has "-rwxr-xr-x /usr/bin/brevalo"
has "-rw-r--r-- /lib/systemd/system/brevalo.service"
has "-rw------- /etc/brevalo/brevalo.env"
has "-rw-r--r-- /usr/share/doc/brevalo/copyright"
for f in swagger-ui.css swagger-ui-bundle.js swagger-ui-standalone-preset.js; do
  has "-rw-r--r-- /usr/share/brevalo/node_modules/swagger-ui-dist/$f"
done
# Every run-time file of the checkout, whatever its name: the front end and the database's.
(cd "$root" && git ls-files assets db ':!:**/.*' | grep -E '^assets/|\.sql$') >"$work/expected"
[ -s "$work/expected" ] || fail "no run-time files found in the checkout"
while read -r f; do has "-rw-r--r-- /usr/share/brevalo/$f"; done <"$work/expected"

# ---- lintian: no error ----
lintian --no-tag-display-limit "$deb" >"$work/lintian" 2>&1 || true
grep -v '^running with root privileges' "$work/lintian" || true
! grep -q '^E:' "$work/lintian" || fail "lintian reports errors"

# ---- the unit ----
tree="$work/root"
mkdir -p "$tree"
dpkg-deb -x "$deb" "$tree"
# systemd-analyze resolves the unit's dependencies (multi-user.target...) inside --root.
mkdir -p "$tree/usr/lib/systemd"
ln -s /lib/systemd/system "$tree/usr/lib/systemd/system"
unit="$tree/lib/systemd/system/brevalo.service"
# verify only warns about unknown keys or values: any output is a finding.
systemd-analyze verify --man=no --root="$tree" "$unit" >"$work/verify" 2>&1 ||
  { cat "$work/verify"; fail "systemd-analyze verify failed"; }
[ ! -s "$work/verify" ] || { cat "$work/verify"; fail "systemd-analyze verify found problems"; }
systemd-analyze security --offline=true --root="$tree" brevalo.service >"$work/security" 2>&1 || true
score="$(sed -n 's/.*Overall exposure level for brevalo.service: \([0-9.]*\).*/\1/p' "$work/security")"
[ -n "$score" ] || { cat "$work/security"; fail "no exposure level"; }
echo "package: systemd-analyze security exposure $score"
awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || { cat "$work/security"; fail "exposure $score > 2.0"; }
grep -qx 'WorkingDirectory=/usr/share/brevalo' "$unit" || fail "the unit's working directory"
grep -qx 'MemoryDenyWriteExecute=yes' "$unit" || fail "the unit allows writable code"

# ---- the extracted server ----
rm "$tree/usr/lib/systemd/system"
bin="$tree/usr/bin/brevalo"
share="$tree/usr/share/brevalo"
# shellcheck disable=SC1091
. "$build/test-mariadb/env"
db="brevalo_pkg_$$"
sql() { mariadb --no-defaults --socket="$SOCKET" -u"$ADMIN" "$@"; }
sql -e "CREATE DATABASE \`$db\` CHARACTER SET utf8mb4"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sql -e "DROP DATABASE IF EXISTS \`$db\`" || true
}
trap cleanup EXIT
# The schema and the texts as the package ships them.
sql "$db" <"$share/db/schema.sql"
sql "$db" <"$share/db/seed.sql"

[ "$(cd "$share" && "$bin" -version 2>&1 | sed -n 's/.*Version: //p')" = "$version" ] ||
  fail "the server's version is not the package's ($version)"

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
notify="$work/notify.sock"
# The notify socket's datagrams, one a line, as systemd would receive them.
python3 - "$notify" >"$work/notices" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
while True:
    print(s.recv(4096).decode(), flush=True)
PY
pids+=($!)
for _ in $(seq 100); do [ -S "$notify" ] && break; sleep 0.1; done
[ -S "$notify" ] || fail "no notify socket"

touch "$work/started"  # after the extraction: the tree's files are older
# The server as the unit runs it: the packaged working directory and MemoryDenyWriteExecute
# (here through prctl PR_SET_MDWE, which also refuses writable executable memory), under strace
# to see which system calls it makes.
(
  cd "$share"
  # The packaged settings file's own assignments (LOG_FORMAT=json), as EnvironmentFile= reads it.
  exec env -i PATH=/usr/bin:/bin NOTIFY_SOCKET="$notify" \
    $(grep -E '^[A-Z_]+=' "$tree/etc/brevalo/brevalo.env") \
    DB_HOST=127.0.0.1 DB_PORT="$PORT" DB_USER="$USER" DB_PASSWORD="$PASSWORD" DB_NAME="$db" \
    SERVER_HOST=127.0.0.1 SERVER_PORT="$port" AUTH_JWT_SECRET=package-test-secret \
    AUTH_JWT_EXPIRATION=900 AUTH_REFRESH_EXPIRATION=3600 \
    python3 -c '
import ctypes, os, sys
if ctypes.CDLL(None, use_errno=True).prctl(65, 1, 0, 0, 0) != 0:
    sys.exit("prctl(PR_SET_MDWE) failed: errno %d" % ctypes.get_errno())
os.execv(sys.argv[1], sys.argv[1:])' /usr/bin/strace -f -qq -o "$work/strace" -- "$bin"
) >"$work/server.out" 2>"$work/server.err" &
tracer=$!
pids+=("$tracer")

for _ in $(seq 200); do grep -qx READY=1 "$work/notices" && break; sleep 0.05; done
grep -qx READY=1 "$work/notices" || { cat "$work/server.err"; fail "no READY=1 from the server"; }
server="$(pgrep -P "$tracer")"
[ -n "$server" ] || fail "no server process under strace"
url="http://127.0.0.1:$port"
get() { curl -sS -o "$work/body" -w '%{http_code}' "$@"; }
[ "$(get "$url/health")" = 200 ] || fail "/health: $(cat "$work/body")"
[ "$(get "$url/")" = 200 ] && grep -q '<script' "$work/body" || fail "the front end's page"
# Its modules under the names the server gives them from their content, read from the packaged
# (read-only) folder.
main_js=$(grep -o '/js/main\.[0-9a-f]\{12\}\.js' "$work/body" | head -n 1)
[ -n "$main_js" ] && [ "$(get "$url$main_js")" = 200 ] && grep -q 'import' "$work/body" ||
  fail "the front end's hashed module names"
[ "$(get "$url/swagger")" = 302 ] || fail "/swagger"
[ "$(get -L "$url/swagger")" = 200 ] && grep -q 'swagger-ui-bundle.js' "$work/body" ||
  fail "/swagger/index.html"
[ "$(get "$url/swagger/ui/swagger-ui-bundle.js")" = 200 ] || fail "the Swagger UI copy"
[ "$(get "$url/favicon.ico")" = 200 ] || fail "/favicon.ico"
# The password rule's regular expression runs without its JIT under MemoryDenyWriteExecute.
register() {
  get -H 'Content-Type: application/json' -d "{\"email\":\"op$$@example.com\",\"password\":\"$1\",
    \"confirm_password\":\"$1\",\"first_name\":\"Op\",\"last_name\":\"Erator\"}" \
    "$url/api/v1/public/auth/register"
}
[ "$(register short)" = 400 ] || fail "a weak password: $(cat "$work/body")"
[ "$(register 'Str0ng!Passw0rd')" = 201 ] || fail "a strong password: $(cat "$work/body")"

kill -TERM "$server"
status=0
wait "$tracer" || status=$? # strace ends with the status of the program it ran
[ "$status" = 0 ] || { cat "$work/server.err"; fail "the server exited with $status"; }
grep -qx STOPPING=1 "$work/notices" || fail "no STOPPING=1 from the server"
# The packaged settings ask for JSON: every line the server wrote is one object.
python3 - "$work/server.out" "$work/server.err" <<'PY' || fail "a log line that is not JSON"
import json, sys
for name in sys.argv[1:]:
    for line in open(name, encoding="utf-8"):
        if not isinstance(json.loads(line), dict):
            sys.exit("not an object: " + line)
PY
grep -q '"msg":"request"' "$work/server.out" || fail "no JSON access line"
! grep -q 'not possible to load env' "$work/server.err" || fail "the packaged .env was not read"
# Every system call the server made is one the unit's SystemCallFilter= lets through.
python3 - "$unit" "$work/strace" <<'PY' || fail "the server needs system calls the unit refuses"
import re, subprocess, sys
groups, current = {}, None
for line in subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True,
                           text=True, check=True).stdout.splitlines():
    item = line.strip()
    if not item or item.startswith("#"):
        continue
    if not line.startswith(" ") and item.startswith("@"):
        current = groups.setdefault(item, [])
    elif current is not None:
        current.append(item)
def expand(names):
    out = set()
    for name in names:
        out |= expand(groups[name]) if name.startswith("@") else {name}
    return out
allowed, denied = set(), set()
for line in open(sys.argv[1]):
    if line.startswith("SystemCallFilter="):
        value = line.split("=", 1)[1].strip()
        if value.startswith("~"):
            denied |= expand(value[1:].split())
        else:
            allowed |= expand(value.split())
used = {m.group(1) for m in re.finditer(r"^\d+ +([a-z0-9_]+)\(", open(sys.argv[2]).read(), re.M)}
refused = sorted(used - (allowed - denied))
print("package: %d distinct system calls, all allowed" % len(used) if not refused else
      "package: refused by the unit: " + " ".join(refused))
sys.exit(1 if refused or not used else 0)
PY
# Nothing in the packaged tree was written (the unit mounts it read-only).
changed="$(find "$tree" -newer "$work/started")"
[ -z "$changed" ] || fail "the server wrote into its tree: $changed"
echo "package: 1 passed, 0 failed"
