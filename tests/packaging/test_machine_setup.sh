#!/bin/sh
# The machine step of the install (packaging/linux/brevanto-machine-setup.sh, the .deb's postinst)
# run against a scratch root folder: group, folders, modes, the machine key, a second run, an
# earlier layout put right. Needs root (chown); exits 77 (skipped) otherwise.
set -eu

script=$1
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }

. "$(dirname "$0")/checks.sh"

new_root() {
  root=$(mktemp -d)
  mkdir -p "$root/etc"
  printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
  printf 'root:*::\nnogroup:*::\n' >"$root/etc/gshadow"
  cp /etc/passwd "$root/etc/passwd"
}
gid_of() { awk -F: '$1 == "brevanto" { print $3 }' "$root/etc/group"; }
mode_owner() { stat -c '%a %u:%g' "$1"; }

# A fresh machine.
new_root
BREVANTO_ROOT=$root sh "$script" configure 0.1.0
gid=$(gid_of)
check "one group brevanto" 1 "$(grep -c '^brevanto:' "$root/etc/group")"
check "system group id" yes "$([ "$gid" -lt 1000 ] && echo yes || echo no)"
check "state folder" "2750 0:$gid" "$(mode_owner "$root/var/lib/brevanto")"
check "config folder" "2770 0:$gid" "$(mode_owner "$root/var/lib/brevanto/config")"
check "machine key" "640 0:$gid" "$(mode_owner "$root/var/lib/brevanto/machine.key")"
check "machine key size" 32 "$(wc -c <"$root/var/lib/brevanto/machine.key")"
check "nothing else in the state folder" "config machine.key" \
  "$(ls "$root/var/lib/brevanto" | tr '\n' ' ' | sed 's/ $//')"
key=$(od -An -tx1 "$root/var/lib/brevanto/machine.key" | tr -d ' \n')

# Run again (an upgrade): nothing changes, above all not the key.
BREVANTO_ROOT=$root sh "$script" configure 0.1.0
check "still one group" 1 "$(grep -c '^brevanto:' "$root/etc/group")"
check "same key" "$key" "$(od -An -tx1 "$root/var/lib/brevanto/machine.key" | tr -d ' \n')"
check "same group id" "$gid" "$(gid_of)"

# An aborted upgrade touches nothing.
chmod 0600 "$root/var/lib/brevanto/machine.key"
BREVANTO_ROOT=$root sh "$script" abort-upgrade 0.1.0
check "abort-upgrade leaves modes" "600 0:$gid" "$(mode_owner "$root/var/lib/brevanto/machine.key")"
rm -rf "$root"

# A machine where a program ran before the step: key and files of root alone.
new_root
mkdir -p "$root/var/lib/brevanto/config/restoremeta"
head -c 32 /dev/urandom >"$root/var/lib/brevanto/machine.key"
chmod 0600 "$root/var/lib/brevanto/machine.key"
chmod 0755 "$root/var/lib/brevanto" "$root/var/lib/brevanto/config/restoremeta"
echo x >"$root/var/lib/brevanto/config/backupplans.json"
chmod 0644 "$root/var/lib/brevanto/config/backupplans.json"
key=$(od -An -tx1 "$root/var/lib/brevanto/machine.key" | tr -d ' \n')
BREVANTO_ROOT=$root sh "$script"
gid=$(gid_of)
check "earlier key kept" "$key" "$(od -An -tx1 "$root/var/lib/brevanto/machine.key" | tr -d ' \n')"
check "earlier key joins the group" "640 0:$gid" "$(mode_owner "$root/var/lib/brevanto/machine.key")"
check "earlier store joins the group" "664 0:$gid" \
  "$(mode_owner "$root/var/lib/brevanto/config/backupplans.json")"
check "earlier subfolder joins the group" "2775 0:$gid" \
  "$(mode_owner "$root/var/lib/brevanto/config/restoremeta")"
rm -rf "$root"

# A key of the wrong size is reported and never replaced.
new_root
mkdir -p "$root/var/lib/brevanto"
printf 'short' >"$root/var/lib/brevanto/machine.key"
BREVANTO_ROOT=$root sh "$script" configure 2>"$root/err"
check "short key kept" short "$(cat "$root/var/lib/brevanto/machine.key")"
check "short key reported" 1 "$(grep -c 'not 32' "$root/err")"
rm -rf "$root"

finish
