#!/bin/sh
# The machine step of the install: the group "brevanto", the machine folders and the machine key.
# The Debian package runs it as its postinst; after a plain `cmake --install` run it once as root
# (<prefix>/lib/brevanto/brevanto-machine-setup). Safe to run again: it only creates what is
# missing and puts owners and modes right.
#
# The service runs as root and the desktop program (and brevanto-cli) as a person's account;
# both must read and replace each other's files. So:
#   /var/lib/brevanto           2750 root:brevanto  members may enter, not replace the key
#   /var/lib/brevanto/machine.key 0640 root:brevanto the secret of the machine-bound protection
#   /var/lib/brevanto/config    2770 root:brevanto  config.ini, the stores, the log; setgid, so
#                                                    everything created in it keeps the group
# Add every person who runs the desktop program to the group: usermod -aG brevanto <user>
# (effective at their next sign-in).
#
# BREVANTO_ROOT (empty by default) puts everything below another root folder; the tests use it
# to run this script against a scratch copy of /etc and /var.
set -eu

case "${1:-configure}" in
  configure) ;;
  abort-upgrade | abort-remove | abort-deconfigure) exit 0 ;;
  *) ;;
esac

root=${BREVANTO_ROOT:-}
group=brevanto
state_dir="$root/var/lib/brevanto"
config_dir="$state_dir/config"
key_file="$state_dir/machine.key"

group_id() {
  awk -F: -v name="$group" '$1 == name { print $3; exit }' "$root/etc/group"
}

if [ -z "$(group_id)" ]; then
  if [ -n "$root" ]; then
    groupadd --system --prefix "$root" "$group"
  else
    groupadd --system "$group"
  fi
fi
gid=$(group_id)
if [ -z "$gid" ]; then
  echo "brevanto-machine-setup: group '$group' could not be created" >&2
  exit 1
fi

mkdir -p "$state_dir" "$config_dir"
chown "0:$gid" "$state_dir" "$config_dir"
chmod 2750 "$state_dir"
chmod 2770 "$config_dir"

# Files an earlier run left with another group or mode (a program started before this step,
# or under a umask other than 007) join the group again.
chown -R ":$gid" "$config_dir"
chmod -R g+rwX "$config_dir"
find "$config_dir" -type d -exec chmod g+s {} +

if [ ! -e "$key_file" ]; then
  # Written whole under a private name, then moved into place.
  tmp="$key_file.new.$$"
  (umask 077 && head -c 32 /dev/urandom >"$tmp")
  mv "$tmp" "$key_file"
fi
size=$(wc -c <"$key_file")
if [ "$size" -ne 32 ]; then
  # Never replaced: every stored secret of this machine depends on it.
  echo "brevanto-machine-setup: $key_file is $size bytes, not 32; left as it is" >&2
fi
chown "0:$gid" "$key_file"
chmod 0640 "$key_file"

exit 0
