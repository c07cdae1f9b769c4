#!/bin/sh
# Runs a test program without the capabilities that let root read any file, so the cases about
# files this process may not read run under root too. Others run the program as it is.
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null 2>&1; then
  exec setpriv --bounding-set -dac_override,-dac_read_search "$@"
fi
exec "$@"
