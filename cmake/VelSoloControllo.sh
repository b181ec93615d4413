#!/bin/sh
# Compiler launcher of the units that are only checked (-fsyntax-only, cmake/Velastro.cmake): runs
# the compiler's command, then makes the object file it names, empty, so that the build tool sees
# the unit done and checks it again only when the unit or one of its headers changes.
"$@" || exit
uscita=
prima=
for a in "$@"; do
  if [ "$prima" = "-o" ]; then
    uscita=$a
  fi
  prima=$a
done
if [ -n "$uscita" ]; then
  : > "$uscita"
fi
