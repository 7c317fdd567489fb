#!/bin/sh
# Validates app/api/openapi.json with the pinned OpenAPI validator, installing it
# from the lock file on first use:
#   run.sh [DOCUMENT]                               the document itself
#   run.sh --answers DOCUMENT SERVER_BIN BUILD_DIR  real answers of the server against it
set -eu
cd "$(dirname "$0")"
if [ ! -f node_modules/@apidevtools/swagger-parser/package.json ] || [ ! -f node_modules/ajv/package.json ]; then
  # npm keeps its cache under $HOME, which a CI environment may not set.
  export npm_config_cache="${npm_config_cache:-${HOME:-/tmp}/.npm}"
  npm ci --no-audit --no-fund --silent
fi
if [ "${1:-}" = --answers ]; then
  export BREVALO_SERVER_BIN="$3" BREVALO_BUILD_DIR="$4"
  exec node answers.mjs "$2"
fi
exec node validate.mjs "${1:-../../app/api/openapi.json}"
