#!/bin/sh
# Validates app/api/openapi.json with the pinned OpenAPI validator, installing it
# from the lock file on first use.
set -eu
cd "$(dirname "$0")"
if [ ! -f node_modules/@apidevtools/swagger-parser/package.json ]; then
  # npm keeps its cache under $HOME, which a CI environment may not set.
  export npm_config_cache="${npm_config_cache:-${HOME:-/tmp}/.npm}"
  npm ci --no-audit --no-fund --silent
fi
exec node validate.mjs "${1:-../../app/api/openapi.json}"
