#!/usr/bin/env bash
# Installs what the build and the test suite need that a fresh Debian 12 machine may lack: the
# compilers (g++, and clang, with which the suite also builds a program against the installed
# package and scripts/fuzz.sh builds the fuzz targets), CMake and make, GoogleTest, Google
# Benchmark, ccache (the build scripts compile through it when it is there), Python 3 (the tests
# drive the programs from Python, and CMake refuses to configure the tests without it) and
# Python's headers with pybind11 (the channel's Python module) and venv (the module's install is
# tested the README's way, into a virtual environment). Safe to run again: it only calls apt-get
# when a package is missing. Optional benchmark peers (Boost) are installed only with --bench;
# --fuzz is accepted for the fuzz script (clang is always installed now).
set -euo pipefail

packages=(cmake make ccache g++ clang python3 python3-dev python3-venv pybind11-dev libgtest-dev libgmock-dev libbenchmark-dev)
for option in "$@"; do
  case "$option" in
    --bench) packages+=(libboost-dev) ;;
    --fuzz) ;;
    *) echo "usage: scripts/setup-deps.sh [--bench] [--fuzz]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null; then
      echo "scripts/setup-deps.sh: these packages are missing: ${missing[*]}" >&2
      echo "install them as root (apt-get install ${missing[*]}), or install sudo" >&2
      exit 1
    fi
    sudo_cmd=(sudo)
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
