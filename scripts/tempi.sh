# Sourced by the build scripts. vel_fase NAME COMMAND...: runs the command and then writes to standard
# error how long it took, in seconds of wall time and of CPU time (user + system) spent by the
# command and everything it waited for, so that a CI log shows where its time budget goes.
# Returns the command's status.
vel_fase() {
  local nome=$1
  shift
  (
    inizio=$(date +%s)
    esito=0
    "$@" || esito=$?
    # The second line of `times` is the CPU time of this subshell's children, e.g. "12m3.5s 1m2.0s"
    # (run here, not in a command substitution, whose own subshell has no children).
    conto=$(mktemp)
    times > "$conto"
    sed -n 2p "$conto" | awk -v nome="$nome" -v muro=$(($(date +%s) - inizio)) -v esito="$esito" '
      function secondi(t,  m) { m = t; sub(/m.*/, "", m); sub(/^[0-9]+m/, "", t); sub(/s$/, "", t); return m * 60 + t }
      { u = secondi($1); s = secondi($2)
        printf "[tempo] %s: %d s wall, %.0f s CPU (%.0f user + %.0f sys), exit %d\n", nome, muro, u + s, u, s, esito }' >&2
    rm -f "$conto"
    exit "$esito"
  )
}
