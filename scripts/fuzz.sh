#!/usr/bin/env bash
# The fuzz build as CI checks it: configures the README's fuzz build (clang, libFuzzer, every
# library instrumented with ASan and UBSan, warnings as errors) in build/fuzz-ci, builds every fuzz
# target and runs each for a few seconds with its dictionary and committed corpus.
#   VELASTRO_FUZZ_SECONDI  seconds each target runs (default 5)
# Extra arguments go to ctest (for example: -R cache_posta).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=true
jobs=$(nproc)
dir="$here/build/fuzz-ci"
CC=clang CXX=clang++ cmake -S "$here" -B "$dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELASTRO_FUZZ=ON \
  -DVELASTRO_FUZZ_SECONDI="${VELASTRO_FUZZ_SECONDI:-5}"
cmake --build "$dir" -j "$jobs" --target fuzz_tutti
cd "$dir"
ctest --output-on-failure -j "$jobs" -L fuzz "$@"
