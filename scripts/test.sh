#!/usr/bin/env bash
# Installs what is missing, builds the sanitised build (ASan + UBSan, warnings as errors) in build/test
# and runs every test.
# Extra arguments go to ctest (for example: -L unit, -R Json).
#   VELASTRO_CMAKE_OPZIONI  further cache settings for the build's configuration (CI: .ci/run)
#   VELASTRO_CTEST_JOBS     tests run side by side (default: twice the cores, as many tests wait on
#                           their servers much of the time)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
# Compiler cache entries are shared between checkouts of the tree in different folders.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=true
jobs=$(nproc)
source "$here/scripts/tempi.sh"
read -r -a opzioni <<< "${VELASTRO_CMAKE_OPZIONI:-}"
vel_fase "sanitised build" bash -c 'cmake -S "$1" -B "$1/build/test" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELASTRO_SANITIZE=ON -DVELASTRO_WERROR=ON "${@:3}" && \
  cmake --build "$1/build/test" -j "$2"' _ "$here" "$jobs" ${opzioni[@]+"${opzioni[@]}"}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:suppressions=$here/tests/ui/support/asan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$here/build/test"
vel_fase "tests" ctest --output-on-failure -j "${VELASTRO_CTEST_JOBS:-$((2 * jobs))}" --timeout 600 "$@"
