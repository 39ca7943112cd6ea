#!/usr/bin/env bash
# Installs what the build needs that a fresh Debian 12 machine may lack. Safe to run again:
# it only calls apt-get when a package is missing. Optional benchmark peers (Boost) are
# installed only with --bench, clang (for the fuzz targets) only with --fuzz.
set -euo pipefail

packages=(cmake make g++ libgtest-dev libgmock-dev libbenchmark-dev python3-dev pybind11-dev)
for option in "$@"; do
  case "$option" in
    --bench) packages+=(libboost-dev) ;;
    --fuzz) packages+=(clang) ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
