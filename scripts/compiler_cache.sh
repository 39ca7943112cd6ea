# Sourced by the build scripts. When ccache is installed, every compile goes through it, so a
# build of sources it has compiled before (a fresh clone on the same machine, the other presets'
# shared files, a rerun after a small change) takes what it made last time instead of compiling
# again. The clone's own folder is the base, so two clones of one tree share their results.
cache_flags=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"
  cache_flags=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
