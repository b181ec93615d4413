#!/usr/bin/env bash
# Installs the Debian packages of deps/debian-packages.txt that are missing, and unpacks the packages
# of its "unpack:" lines into $VELASTRO_PEERS_DIR (default /usr/local/lib/velastro-peers).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
list="$here/deps/debian-packages.txt"
mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]*$//' "$list" | grep -v '^$' | grep -v '^unpack:' || true)
mapfile -t unpacked < <(sed -n -e 's/#.*//' -e 's/^unpack:[[:space:]]*//p' "$list" | sed 's/[[:space:]]*$//' | grep -v '^$' || true)
peers=${VELASTRO_PEERS_DIR:-/usr/local/lib/velastro-peers}
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# Called before the first command that needs root: a user who has every package needs no sudo.
need_root() {
  [ -z "$sudo" ] || command -v sudo >/dev/null 2>&1 && return 0
  echo "deps: $1, and sudo is not installed: run this script as root" >&2
  exit 1
}
# No package asks its questions (Postfix would ask for its mail configuration): sudo starts its
# command with a clean environment, so the setting goes on each apt-get and dpkg command line.
export DEBIAN_FRONTEND=noninteractive
quiet="env DEBIAN_FRONTEND=noninteractive"
updated=0

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all ${#wanted[@]} packages present"
else
  echo "deps: installing ${missing[*]}"
  need_root "packages are missing"
  # Servers installed for tests (Dovecot, Postfix, ...) must not start as system services: the tests
  # start their own instances on free loopback ports.
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    made_policy=1
  fi
  trap '[ "$made_policy" = 1 ] && $sudo rm -f "$policy"' EXIT
  $sudo $quiet apt-get update -q
  updated=1
  if ! $sudo $quiet apt-get install -y -q --no-install-recommends "${missing[@]}"; then
    # INN's set-up stops when this host's name carries no domain: give its configuration one (the
    # tests use their own configuration anyway) and finish configuring the unpacked packages.
    if [ -f /etc/news/inn.conf ] && ! grep -q '^domain:' /etc/news/inn.conf; then
      $sudo sed -i 's/^#domain:.*/domain:                      localdomain/' /etc/news/inn.conf
      $sudo $quiet dpkg --configure -a
    else
      exit 1
    fi
  fi
fi

# npm for the assistant server's peer test: Debian's package, unless the installed Node.js brings
# its own (some builds do, and conflict with Debian's).
if ! command -v npm >/dev/null 2>&1; then
  echo "deps: installing npm"
  need_root "npm is missing"
  [ "$updated" = 1 ] || { $sudo $quiet apt-get update -q; updated=1; }
  $sudo $quiet apt-get install -y -q --no-install-recommends npm
fi

# Packages that conflict with installed ones: their files only, unpacked into one private folder
# that the tests point at. No maintainer script runs and dpkg does not record them. The stamp file
# names what was unpacked; delete the folder to unpack anew.
if [ ${#unpacked[@]} -gt 0 ]; then
  stamp="$peers/.unpacked"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${unpacked[*]}" ]; then
    echo "deps: ${unpacked[*]} unpacked in $peers"
  else
    echo "deps: unpacking ${unpacked[*]} into $peers"
    need_root "the test servers are not unpacked"
    work=$(mktemp -d)
    chmod 755 "$work"
    trap '[ "${made_policy:-0}" = 1 ] && $sudo rm -f "${policy:-}"; rm -rf "$work"' EXIT
    if ! (cd "$work" && apt-get download -q "${unpacked[@]}"); then
      [ "$updated" = 1 ] || $sudo $quiet apt-get update -q
      (cd "$work" && apt-get download -q "${unpacked[@]}")
    fi
    mkdir -p "$work/root"
    for deb in "$work"/*.deb; do
      dpkg-deb -x "$deb" "$work/root"
    done
    printf '%s' "${unpacked[*]}" > "$work/root/.unpacked"
    $sudo mkdir -p "$(dirname "$peers")"
    $sudo rm -rf "$peers.old"
    [ ! -e "$peers" ] || $sudo mv "$peers" "$peers.old"
    $sudo cp -a "$work/root" "$peers"
    $sudo rm -rf "$peers.old"
  fi
fi
