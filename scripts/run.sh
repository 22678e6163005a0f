#!/usr/bin/env bash
# Installs, builds and runs the main job: the headless service on the
# default data folder, its engine started once the service answers. The
# mixed port of the profile (127.0.0.1:7890 unless taken) then carries
# traffic until Ctrl-C. Arguments go to `ostrel daemon run`.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build build/release --target ostrel ostrel-app
ostrel="$PWD/build/release/cmd/ostrel/ostrel"

# Beside the service: start the engine once the service answers. $$ is the
# service itself after the exec below.
(
  for _ in $(seq 1 300); do
    kill -0 $$ 2>/dev/null || exit 0
    if "$ostrel" --json status >/dev/null 2>&1; then
      exec "$ostrel" core start
    fi
    sleep 0.1
  done
  echo "run.sh: the service did not answer within 30 s" >&2
) &
exec "$ostrel" daemon run "$@"
