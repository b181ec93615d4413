#!/usr/bin/env bash
# The fuzz build as CI checks it, in build/fuzz-ci: the README's fuzz build (clang, libFuzzer, every
# library instrumented with ASan and UBSan, warnings as errors) compiled without optimisation or debug
# information, the cheapest form that still compiles every library and fuzz target with clang and
# the fuzzer's instrumentation; then each target runs for a few seconds with its dictionary and its
# committed corpus.
#   bash scripts/fuzz.sh [build|run] [ctest arguments...]   (both steps when neither is named)
#   VELASTRO_FUZZ_SECONDI  seconds each target runs (default 3)
#   VELASTRO_FUZZ_SEME     libFuzzer's seed (default 1: every run tries the inputs in the same order,
#                          so a slower machine tries a part of what a faster one did; 0 is random)
#   VELASTRO_FUZZ_PROVE    inputs each target tries at most (default 5000: with the seed, a fast
#                          target tries the same inputs on every machine; -1 is no cap)
#   VELASTRO_CMAKE_OPZIONI further cache settings for the build's configuration
# Its units are of 32 files (VELASTRO_UNITY_LOTTO): without optimisation a larger share of a unit's
# time goes to the headers, which a larger unit parses once for more files.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
passi=${1:-tutto}
case "$passi" in
  build | run) shift ;;
  *) passi=tutto ;;
esac
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=true
jobs=$(nproc)
dir="$here/build/fuzz-ci"
source "$here/scripts/tempi.sh"
read -r -a opzioni <<< "${VELASTRO_CMAKE_OPZIONI:-}"
if [ "$passi" != run ]; then
  vel_fase "fuzz build" bash -c 'CC=clang CXX=clang++ cmake -S "$1" -B "$2" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELASTRO_FUZZ=ON -DVELASTRO_UNITY_LOTTO=32 \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O0 -DNDEBUG" \
    -DVELASTRO_FUZZ_SECONDI="${VELASTRO_FUZZ_SECONDI:-3}" -DVELASTRO_FUZZ_SEME="${VELASTRO_FUZZ_SEME:-1}" \
    -DVELASTRO_FUZZ_PROVE="${VELASTRO_FUZZ_PROVE:-5000}" "${@:4}" && \
  cmake --build "$2" -j "$3" --target fuzz_tutti' _ "$here" "$dir" "$jobs" ${opzioni[@]+"${opzioni[@]}"}
fi
if [ "$passi" != build ]; then
  cd "$dir"
  vel_fase "fuzz runs" ctest --output-on-failure -j "$jobs" -L fuzz "$@"
fi
