#!/usr/bin/env bash
# Rebuilds the web UI (web/) into internal/webui/dist, which the C++ build
# embeds. The built files are kept in the tree, so only changes to web/
# need this.
set -euo pipefail
cd "$(dirname "$0")/../web"
npm ci --no-audit --no-fund
npx vitest run
npm run build
