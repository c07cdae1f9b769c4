#!/usr/bin/env bash
# Starts the real Brevanto program on a virtual display (Xvfb) against brevanto-devcloud with the
# demo seed, signs in through its sign-in window, and saves a screenshot of the main window:
#   <build>/screenshots/real-login.png and real-main-window.png
# BUILD_DIR overrides the build folder (default: build). Needs xvfb, xdotool and ImageMagick
# (scripts/setup.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
work=$(mktemp -d)
shots="$build_dir/screenshots"
mkdir -p "$shots"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

seed=tools/devcloud/seed/demo-seed.json
"$build_dir/tools/devcloud/brevanto-devcloud" --port 0 --seed "$seed" \
  --endpoints-file "$work/endpoints.ini" >"$work/devcloud.out" 2>"$work/devcloud.err" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/endpoints.ini" ] && break; sleep 0.1; done
[ -s "$work/endpoints.ini" ] || { cat "$work/devcloud.err" >&2; exit 1; }

export BREVANTO_CONFIG_DIR="$work/config" BREVANTO_MACHINE_KEY_FILE="$work/machine.key"
mkdir -p "$BREVANTO_CONFIG_DIR"
cp "$work/endpoints.ini" "$BREVANTO_CONFIG_DIR/config.ini"
read -r login password < <(python3 -c 'import json,sys
a = json.load(open(sys.argv[1]))["directory"]["Lisanslar"]["demo"]
print(a["KullaniciAdi"], a["Sifre"])' "$seed")

# A remembered sign-in and two plans, as a machine that has been used before.
cli="$build_dir/bin/brevanto-cli"
printf '%s\n' "$password" | "$cli" sign-in "$login" >/dev/null
"$cli" plans add --name "Muhasebe Gunluk" --type sql --source Muhasebe --drive-folder Muhasebe \
  --schedule daily --time 02:00 >/dev/null
"$cli" plans add --name "Belgeler" --type folder --source "$work" --drive-folder Belgeler \
  --no-autorun >/dev/null

display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

(cd "$work" && exec "$OLDPWD/$build_dir/bin/Brevanto") >"$work/brevanto.out" 2>&1 &
pids+=($!)
window=""
for _ in $(seq 150); do
  window=$(xdotool search --name "^Zelvo Bulut Yedekleme$" 2>/dev/null | head -1) && [ -n "$window" ] && break
  sleep 0.2
done
[ -n "$window" ] || { cat "$work/brevanto.out" >&2; exit 1; }
sleep 1
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
xdotool type --delay 30 "$password"
import -window root "$shots/real-login.png"
xdotool key Return

main=""
for _ in $(seq 150); do
  main=$(xdotool search --name "^Zelvo Bulut Yedekleme v" 2>/dev/null | head -1) && [ -n "$main" ] && break
  sleep 0.2
done
[ -n "$main" ] || { cat "$work/brevanto.out" >&2; exit 1; }
# The storage card and the service badge are read on workers: give them a moment.
sleep 4
import -window root "$shots/real-main-window.png"
echo "screenshots: $shots/real-login.png $shots/real-main-window.png"
