#!/usr/bin/env bash
# Installs what is missing, builds the program in build/release and starts it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
# Compiler cache entries are shared between checkouts of the tree in different folders.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=true
cmake -S "$here" -B "$here/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$here/build/release" -j "$(nproc)" --target velastro
# Without a desktop the toolkit aborts with a message that points at a broken installation instead.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "run.sh: no desktop to open the window on (DISPLAY is not set); the program is built:" \
    "$here/build/release/app/velastro" >&2
  exit 1
fi
exec "$here/build/release/app/velastro" "$@"
