#!/usr/bin/env bash
# Builds and runs the whole test suite, once per preset given (default: release).
#   scripts/test.sh                  release build
#   scripts/test.sh release asan tsan   also under AddressSanitizer+UBSan and ThreadSanitizer
# JOBS=N sets the parallel build and test jobs (default: one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh
source scripts/compiler_cache.sh

jobs=${JOBS:-$(nproc)}
presets=("$@")
((${#presets[@]})) || presets=(release)
for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" "${cache_flags[@]}" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  ctest --preset "$preset" -j "$jobs"
done
