#!/usr/bin/env bash
# Measures brevanto-devcloud with curl as the client: a resumable upload in 8 MiB chunks and a
# download of the same file (1 GiB by default), with the MB/s of each, the emulator's peak RSS,
# and a reference on the same machine (curl reading and writing the same bytes without the
# emulator). Not part of the test suite; timing decides nothing here.
#   BUILD_DIR  build folder holding tools/devcloud/brevanto-devcloud (default: build)
#   SIZE_MB    payload size in MiB (default: 1024)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build}
size_mb=${SIZE_MB:-1024}
chunk=8388608  # the product's chunk size: 8 MiB, a multiple of 256 KiB
bin="$build_dir/tools/devcloud/brevanto-devcloud"
[ -x "$bin" ] || { echo "bench-devcloud: build $bin first" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "bench-devcloud: needs GNU time (package time)" >&2; exit 1; }

work=$(mktemp -d)
emulator_pid=""
time_pid=""
cleanup() {
  if [ -n "$emulator_pid" ] && kill -0 "$emulator_pid" 2>/dev/null; then kill -TERM "$emulator_pid"; fi
  if [ -n "$time_pid" ]; then wait "$time_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / 1048576 / s }'; }

total=$((size_mb * 1048576))
echo "bench-devcloud: preparing ${size_mb} MiB of random data"
head -c "$total" /dev/urandom > "$work/payload"
(cd "$work" && split -b "$chunk" -d -a 5 payload chunk.)
payload_md5=$(md5sum "$work/payload" | cut -d' ' -f1)

/usr/bin/time -v -o "$work/time.txt" "$bin" --data "$work/data" --endpoints-file "$work/endpoints.ini" \
  > /dev/null 2> "$work/emulator.log" &
time_pid=$!
for _ in $(seq 100); do [ -s "$work/endpoints.ini" ] && break; sleep 0.1; done
emulator_pid=$(pgrep -P "$time_pid")
api=$(sed -n 's/^GoogleApiURL=//p' "$work/endpoints.ini")
base=${api%/google}

curl -sf -X POST "$base/_control/drive/users" -d '{"email":"bench@devcloud.test"}' > /dev/null
token=$(curl -sf -X POST "$base/_control/drive/tokens" -d '{"email":"bench@devcloud.test"}' | jq -r .accessToken)

# --- resumable upload ---------------------------------------------------------------------
location=$(curl -sf -D - -o /dev/null -X POST \
  "$api/upload/drive/v3/files?uploadType=resumable&fields=id,size,md5Checksum" \
  -H "Authorization: Bearer $token" -H "Content-Type: application/json; charset=UTF-8" \
  -H "X-Upload-Content-Type: application/octet-stream" -H "X-Upload-Content-Length: $total" \
  -d '{"name":"bench.bin"}' | tr -d '\r' | sed -n 's/^[Ll]ocation: //p')
[ -n "$location" ] || { echo "bench-devcloud: no session" >&2; exit 1; }

start=$(now)
offset=0
result=""
for part in "$work"/chunk.*; do
  length=$(stat -c %s "$part")
  last=$((offset + length - 1))
  code=$(curl -s -o "$work/answer.json" -w '%{http_code}' -T "$part" -H "Expect:" \
    -H "Content-Range: bytes $offset-$last/$total" "$location")
  case "$code" in
    308) ;;
    200|201) result=$(cat "$work/answer.json") ;;
    *) echo "bench-devcloud: chunk at $offset answered $code" >&2; exit 1 ;;
  esac
  offset=$((last + 1))
done
upload_seconds=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
file_id=$(echo "$result" | jq -r .id)
[ "$(echo "$result" | jq -r .md5Checksum)" = "$payload_md5" ] || { echo "bench-devcloud: MD5 differs" >&2; exit 1; }

# --- download -------------------------------------------------------------------------------
start=$(now)
downloaded=$(curl -sf -o /dev/null -w '%{size_download}' -H "Authorization: Bearer $token" \
  "$api/drive/v3/files/$file_id?alt=media")
download_seconds=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
[ "$downloaded" = "$total" ] || { echo "bench-devcloud: downloaded $downloaded of $total bytes" >&2; exit 1; }

kill -TERM "$emulator_pid"
wait "$time_pid" || true
emulator_pid=""
time_pid=""
peak_kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")

# --- reference: curl moving the same bytes through files, no emulator ----------------------
start=$(now)
for part in "$work"/chunk.*; do curl -s -o "$work/copy" "file://$part"; done
reference_write=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
start=$(now)
curl -s -o /dev/null "file://$work/payload"
reference_read=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')

echo "bench-devcloud: ${size_mb} MiB, chunks of $((chunk / 1048576)) MiB"
printf '  upload   %6s MB/s  (%.2f s)   reference curl file copy per chunk %6s MB/s, ratio %.2f\n' \
  "$(mbps "$total" "$upload_seconds")" "$upload_seconds" "$(mbps "$total" "$reference_write")" \
  "$(awk -v a="$reference_write" -v b="$upload_seconds" 'BEGIN { print a / b }')"
printf '  download %6s MB/s  (%.2f s)   reference curl file read          %6s MB/s, ratio %.2f\n' \
  "$(mbps "$total" "$download_seconds")" "$download_seconds" "$(mbps "$total" "$reference_read")" \
  "$(awk -v a="$reference_read" -v b="$download_seconds" 'BEGIN { print a / b }')"
echo "  emulator peak RSS ${peak_kb} KiB"
