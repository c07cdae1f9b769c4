#!/bin/sh
# Stand-in for systemctl (and groupadd) in the service control tests. Appends its arguments to
# calls.txt beside itself and keeps the unit's state in state.txt ("LoadState ActiveState
# SubState"); fail.txt, when present, is printed to standard error and the call fails.
here=$(dirname "$0")
printf '%s\n' "$*" >> "$here/calls.txt"
if [ -f "$here/fail.txt" ]; then
  cat "$here/fail.txt" >&2
  exit 1
fi
state() { printf '%s %s %s\n' "$1" "$2" "$3" > "$here/state.txt"; }
if [ -f "$here/state.txt" ]; then
  read -r load active sub < "$here/state.txt"
else
  load=not-found active=inactive sub=dead
fi
case "$1" in
  enable) state loaded inactive dead ;;
  disable) state not-found inactive dead ;;
  start)
    if [ "$load" = not-found ]; then
      echo "Failed to start $2: Unit $2 not found." >&2
      exit 5
    fi
    state loaded active running ;;
  stop) state loaded inactive dead ;;
  is-active)
    echo "$active"
    [ "$active" = active ] || exit 3 ;;
  show) printf 'LoadState=%s\nActiveState=%s\nSubState=%s\n' "$load" "$active" "$sub" ;;
esac
exit 0
