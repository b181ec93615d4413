#!/usr/bin/env bash
# Installs what is missing, builds the sanitised build (ASan + UBSan, warnings as errors) in build/test
# and runs every test.
# Extra arguments go to ctest (for example: -L unit, -R Json).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
# Compiler cache entries are shared between checkouts of the tree in different folders.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=true
jobs=$(nproc)
cmake -S "$here" -B "$here/build/test" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELASTRO_SANITIZE=ON -DVELASTRO_WERROR=ON
cmake --build "$here/build/test" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:suppressions=$here/tests/ui/support/asan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$here/build/test"
ctest --output-on-failure -j "$jobs" --timeout 600 "$@"
