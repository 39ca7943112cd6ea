#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UBSan in build/fuzz, and runs
# each for SECONDS (default 60) on its seed corpus.
#   scripts/fuzz.sh          each target for 60 s
#   scripts/fuzz.sh 600      each target for ten minutes
# The seeds in <folder>/fuzz/corpus/<name> are read only; what a run finds goes to
# build/fuzz/corpus/<name>, and a crashing input to build/fuzz/artifacts/. The script fails when a
# target finds a crash, a leak or a broken check.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
scripts/setup-deps.sh --fuzz
source scripts/compiler_cache.sh

build=build/fuzz
jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))
cmake -S . -B "$build" -G "Unix Makefiles" "${cache_flags[@]}" \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
  -DRY_BUILD_TESTS=OFF -DRY_BUILD_BENCH=OFF -DRY_BUILD_FUZZERS=ON -DRY_WERROR=ON >/dev/null

# name, folder of its seeds, largest input
targets=(
  "line_framer telnet/fuzz/corpus/line_framer 4096"
  "reply_reader telnet/fuzz/corpus/reply_reader 66000"
  "security_client telnet/fuzz/corpus/security_client 70000"
  "reply_view telnet/fuzz/corpus/reply_view 66000"
  "channel_section apps/rychannel/fuzz/corpus/channel_section 4096"
)
names=()
for t in "${targets[@]}"; do names+=("${t%% *}_fuzz"); done
cmake --build "$build" -j "$jobs" --target "${names[@]}"

mkdir -p "$build/artifacts"
for t in "${targets[@]}"; do
  read -r name seeds maxlen <<<"$t"
  binary=$(find "$build" -type f -name "${name}_fuzz" -perm -u+x | head -n 1)
  work="$build/corpus/$name"
  mkdir -p "$work"
  echo "=== fuzz $name for ${seconds}s"
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$binary" -max_total_time="$seconds" -max_len="$maxlen" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name-" "$work" "$seeds"
done
