#!/usr/bin/env bash
# Compiles the libraries with clang++ and its thread-safety analysis, every warning an error:
# a lock annotated in the code (pal/thread_safety.h) that is not held where the code says it is
# fails the build. A compile only: nothing is linked into tests or run.
# JOBS=N sets the parallel build jobs (default: one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/compiler_cache.sh
jobs=${JOBS:-$(nproc)}
libraries=(ry_platform ry_core ry_address ry_ipc ry_threadpool ry_registry ry_net ry_telnet_text ry_telnet)
cmake --preset thread-safety "${cache_flags[@]}" >/dev/null
cmake --build --preset thread-safety -j "$jobs" --target "${libraries[@]}"
