#!/usr/bin/env bash
# Builds (release) and runs one of the programs: shmbench (default) or ipc.
# Both run until stopped with Ctrl-C. JOBS=N sets the parallel build jobs (default: one per
# processor).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
program=${1:-shmbench}
case "$program" in
  shmbench) target=shmbench; path=apps/shmbench/shmbench ;;
  ipc) target=ipc; path=apps/ipc/ipc ;;
  *) echo "usage: scripts/run.sh [shmbench|ipc]" >&2; exit 2 ;;
esac
cmake --preset release >/dev/null
cmake --build --preset release -j "${JOBS:-$(nproc)}" --target "$target"
exec "build/release/$path"
