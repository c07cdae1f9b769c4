#!/bin/sh
# The package's prerm with a stand-in command-line tool that records its calls: the service is
# stopped and removed when the package goes, left alone on an upgrade, and neither a service
# that was never installed nor a failing removal stops the package's removal.
set -eu

script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/checks.sh"

# The stand-in: appends its arguments to calls.txt; uninstall answers as told by answer.txt.
cat >"$work/cli" <<'CLI'
#!/bin/sh
here=$(dirname "$0")
echo "$*" >>"$here/calls.txt"
if [ "$*" = "service uninstall" ] && [ -f "$here/answer.txt" ]; then
  cat "$here/answer.txt" >&2
  exit 1
fi
exit 0
CLI
chmod +x "$work/cli"

run() {  # run <dpkg arguments...>; prints the exit code, keeps standard error in err.txt
  rm -f "$work/calls.txt"
  code=0
  BREVANTO_CLI=$work/cli sh "$script" "$@" 2>"$work/err.txt" || code=$?
  echo "$code"
}
calls() { [ -f "$work/calls.txt" ] && paste -sd, "$work/calls.txt" || echo none; }

check "remove: exit code" 0 "$(run remove)"
check "remove: stopped, then removed" "service stop,service uninstall" "$(calls)"
check "deconfigure: stopped, then removed" "service stop,service uninstall" "$(run deconfigure >/dev/null; calls)"
for action in upgrade failed-upgrade; do
  check "$action: exit code" 0 "$(run "$action" 1.2.3)"
  check "$action: service left alone" none "$(calls)"
done

echo "Servis kurulu degil: BrevantoBackupService.service" >"$work/answer.txt"
check "never installed: exit code" 0 "$(run remove)"
check "never installed: nothing said" "" "$(cat "$work/err.txt")"

echo "Failed to connect to bus" >"$work/answer.txt"
check "removal failed: exit code" 0 "$(run remove)"
check "removal failed: said so" yes \
  "$(grep -q 'kaldirilamadi (Failed to connect to bus)' "$work/err.txt" && echo yes || echo no)"

rm -f "$work/cli"
check "tool missing: exit code" 0 "$(run remove)"

finish
