#!/bin/sh
# Runs one browser test file: tests/browser/run.sh SERVER_BIN BUILD_DIR FILE
# The npm packages (playwright-core, Swagger UI) come from scripts/deps (npm ci at the root).
set -eu
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [ ! -f "$root/node_modules/playwright-core/package.json" ]; then
  echo "browser tests: node_modules is missing; run scripts/deps" >&2
  exit 1
fi
export BREVALO_SERVER_BIN="$1" BREVALO_BUILD_DIR="$2"
cd "$root/tests/browser"
exec node --test --test-reporter=spec "$3"
