#!/bin/sh
# The package's prerm. When the package goes (not on an upgrade, whose files replace these), the
# backup service is stopped and its unit removed: a unit left behind would try to start a program
# that is no longer there at every boot. A machine without systemd, or a service that was never
# installed, does not stop the removal; what could not be done is said on standard error.
#
# BREVANTO_CLI (tests only) names the command-line tool to use instead of the installed one.
set -u

case "${1:-}" in
  remove | deconfigure) ;;
  *) exit 0 ;;
esac

cli=${BREVANTO_CLI:-@BREVANTO_INSTALLED_PROGRAM_DIR_FULL@/brevanto-cli}
[ -x "$cli" ] || exit 0

# Stop first: the service ends the plan it is running, then exits; removing the unit alone
# would leave the process running from deleted files until the next boot. A service that is not
# installed cannot be stopped either; only the removal's answer tells that apart.
"$cli" service stop >/dev/null 2>&1 || true
if ! answer=$("$cli" service uninstall 2>&1); then
  case "$answer" in
    *"Servis kurulu degil"*) ;;
    *) echo "brevanto: yedekleme servisi kaldirilamadi ($answer); elle kaldirin: brevanto-cli service uninstall" >&2 ;;
  esac
fi
exit 0
