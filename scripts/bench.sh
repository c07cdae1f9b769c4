#!/usr/bin/env bash
# Whole-program benchmarks. Every figure is set against a reference measured in the same run on
# the same machine; timing decides nothing here, the figures are for reading.
#   BUILD_DIR  build folder, configured here with the benchmarks on (default: build-bench)
#   SIZE_MB    payload of the Drive transfer and engine sections in MiB (default: 1024)
#   SECTIONS   which sections run (default: "drive engine idle folder")
# The folder-plan section (scripts/bench-folder.sh) reads FOLDER_FILES, FOLDER_DIRS and HASH_MB.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build-bench}
size_mb=${SIZE_MB:-1024}
sections=" ${SECTIONS:-drive engine idle folder} "
want() { [[ "$sections" == *" $1 "* ]]; }
command -v /usr/bin/time >/dev/null || { echo "bench: needs GNU time (package time)" >&2; exit 1; }
command -v jq >/dev/null || { echo "bench: needs jq" >&2; exit 1; }

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVANTO_BUILD_BENCH=ON \
  > /dev/null
cmake --build "$build_dir" -j "$(nproc)" --target brevanto-devcloud DriveTransferBench \
  EngineUploadBench

work=$(mktemp -d)
emulator_pid=""
cleanup() {
  if [ -n "$emulator_pid" ] && kill -0 "$emulator_pid" 2>/dev/null; then
    kill -TERM "$emulator_pid"
    wait "$emulator_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { print b - a }'; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / 1048576 / s }'; }
ratio() { awk -v ours="$1" -v ref="$2" 'BEGIN { printf "%.2f", ref / ours }'; }  # from seconds
peak_mib() { awk '/Maximum resident set size/ { printf "%.1f", $NF / 1024 }' "$1"; }

# --- Drive transfers and the engine's upload -----------------------------------------------------
# UploadFileResumable and DownloadFile (bench/DriveTransferBench.cpp, our own process) against
# curl, all talking to one brevanto-devcloud process: curl sends the file in one PUT and in a loop
# of 8 MiB PUTs (the product's chunk size), and downloads it with -o.
total=$((size_mb * 1048576))
chunk=8388608
echo "bench: payload of ${size_mb} MiB for the Drive and engine sections"
head -c "$total" /dev/urandom > "$work/payload"
(cd "$work" && split -b "$chunk" -d -a 5 payload chunk.)
payload_md5=$(md5sum "$work/payload" | cut -d' ' -f1)
cat "$work/payload" "$work"/chunk.* > /dev/null  # every contender starts from the page cache

# The demo seed gives the engine section its signed-in account and Drive token pool; the Drive
# section works with a user of its own.
"$build_dir/tools/devcloud/brevanto-devcloud" --endpoints-file "$work/endpoints.ini" \
  --seed tools/devcloud/seed/demo-seed.json \
  > /dev/null 2> "$work/emulator.log" &
emulator_pid=$!
for _ in $(seq 100); do grep -q '^GoogleApiURL=' "$work/endpoints.ini" 2>/dev/null && break; sleep 0.1; done
api=$(sed -n 's/^GoogleApiURL=//p' "$work/endpoints.ini")
base=${api%/google}
curl -sf -X POST "$base/_control/drive/users" -d '{"email":"bench@devcloud.test"}' > /dev/null
token=$(curl -sf -X POST "$base/_control/drive/tokens" -d '{"email":"bench@devcloud.test"}' |
  jq -r .accessToken)

open_session() {
  curl -sf -D - -o /dev/null -X POST \
    "$api/upload/drive/v3/files?uploadType=resumable&fields=id,size,md5Checksum" \
    -H "Authorization: Bearer $token" -H "Content-Type: application/json; charset=UTF-8" \
    -H "X-Upload-Content-Type: application/octet-stream" -H "X-Upload-Content-Length: $total" \
    -d "{\"name\":\"$1\"}" | tr -d '\r' | sed -n 's/^[Ll]ocation: //p'
}
check_md5() {  # answer file of the last PUT
  [ "$(jq -r .md5Checksum "$1")" = "$payload_md5" ] || { echo "bench: $2: MD5 differs" >&2; exit 1; }
}

curl_single_put() {
  local location start code
  location=$(open_session curl-single.bin)
  start=$(now)
  code=$(curl -s -o "$work/answer.json" -w '%{http_code}' -T "$work/payload" -H "Expect:" \
    -H "Content-Range: bytes 0-$((total - 1))/$total" "$location")
  [ "$code" = 200 ] || { echo "bench: curl single PUT answered $code" >&2; exit 1; }
  seconds_since "$start"
}

curl_chunk_loop() {
  local location start code offset=0 length last part
  location=$(open_session curl-chunks.bin)
  start=$(now)
  for part in "$work"/chunk.*; do
    length=$(stat -c %s "$part")
    last=$((offset + length - 1))
    code=$(curl -s -o "$work/answer.json" -w '%{http_code}' -T "$part" -H "Expect:" \
      -H "Content-Range: bytes $offset-$last/$total" "$location")
    case "$code" in
      308 | 200 | 201) ;;
      *) echo "bench: curl chunk at $offset answered $code" >&2; exit 1 ;;
    esac
    offset=$((last + 1))
  done
  seconds_since "$start"
}

curl_download() {
  local start
  start=$(now)
  curl -sf -o "$work/curl-download.bin" -H "Authorization: Bearer $token" \
    "$api/drive/v3/files/$file_id?alt=media"
  seconds_since "$start"
  [ "$(md5sum "$work/curl-download.bin" | cut -d' ' -f1)" = "$payload_md5" ] ||
    { echo "bench: curl download differs" >&2; exit 1; }
  rm -f "$work/curl-download.bin"
}

run_ours() {  # benchmark filter, time file, json file, extra environment...
  local filter=$1 timefile=$2 json=$3
  shift 3
  env BREVANTO_BENCH_API_URL="$api" BREVANTO_BENCH_TOKEN="$token" \
    BREVANTO_BENCH_FILE="$work/payload" "$@" \
    /usr/bin/time -v -o "$timefile" "$build_dir/bench/DriveTransferBench" \
    --benchmark_filter="$filter" --benchmark_format=json > "$json"
  if [ "$(jq -r '.benchmarks[0].error_occurred // false' "$json")" = true ]; then
    echo "bench: $filter: $(jq -r '.benchmarks[0].error_message' "$json")" >&2
    exit 1
  fi
  jq -r '.benchmarks[0].real_time / 1000' "$json"  # milliseconds -> seconds
}

best() { awk -v a="$1" -v b="$2" 'BEGIN { print (b != "" && b < a) ? b : a }'; }
peak_max() { awk -v a="$1" -v b="$2" 'BEGIN { print (b != "" && b > a) ? b : a }'; }

# Two rounds, contenders interleaved, the best time of each kept: the writeback of earlier
# uploads and the page cache then weigh on everyone alike. Dirty pages are flushed before each.
if want drive; then
echo "bench: drive transfers"
curl_single="" curl_chunks="" ours_upload="" ours_upload_rss=""
for round in 1 2; do
  sync
  t=$(curl_single_put)
  curl_single=$(best "$t" "$curl_single")
  check_md5 "$work/answer.json" "curl single PUT"
  sync
  t=$(curl_chunk_loop)
  curl_chunks=$(best "$t" "$curl_chunks")
  check_md5 "$work/answer.json" "curl chunk loop"
  file_id=$(jq -r .id "$work/answer.json")
  sync
  t=$(run_ours BM_UploadFileResumable "$work/up.time" "$work/up.json")
  ours_upload=$(best "$t" "$ours_upload")
  ours_upload_rss=$(peak_max "$(peak_mib "$work/up.time")" "$ours_upload_rss")
done

curl_download_s="" ours_download="" ours_download_rss=""
for round in 1 2; do
  sync
  t=$(curl_download)
  curl_download_s=$(best "$t" "$curl_download_s")
  sync
  t=$(run_ours BM_DownloadFile "$work/down.time" "$work/down.json" \
    BREVANTO_BENCH_FILE_ID="$file_id" BREVANTO_BENCH_DEST="$work/our-download.bin")
  ours_download=$(best "$t" "$ours_download")
  ours_download_rss=$(peak_max "$(peak_mib "$work/down.time")" "$ours_download_rss")
  [ "$(md5sum "$work/our-download.bin" | cut -d' ' -f1)" = "$payload_md5" ] ||
    { echo "bench: DownloadFile result differs" >&2; exit 1; }
  rm -f "$work/our-download.bin"
done
curl_download=$curl_download_s

printf '  upload   curl, one PUT           %6s MB/s  (%.2f s)\n' \
  "$(mbps "$total" "$curl_single")" "$curl_single"
printf '  upload   curl, 8 MiB PUT loop    %6s MB/s  (%.2f s)\n' \
  "$(mbps "$total" "$curl_chunks")" "$curl_chunks"
printf '  upload   UploadFileResumable     %6s MB/s  (%.2f s)  ratio %s to the curl loop (goal >= 0.8), %s to one PUT\n' \
  "$(mbps "$total" "$ours_upload")" "$ours_upload" "$(ratio "$ours_upload" "$curl_chunks")" \
  "$(ratio "$ours_upload" "$curl_single")"
printf '           peak RSS of our process %6s MiB (bound 48 MiB)\n' "$ours_upload_rss"
printf '  download curl -o                 %6s MB/s  (%.2f s)\n' \
  "$(mbps "$total" "$curl_download")" "$curl_download"
printf '  download DownloadFile            %6s MB/s  (%.2f s)  ratio %s to curl -o\n' \
  "$(mbps "$total" "$ours_download")" "$ours_download" "$(ratio "$ours_download" "$curl_download")"
printf '           peak RSS of our process %6s MiB\n' "$ours_download_rss"
fi

# PackAndUpload of one backup file, no archiving (bench/EngineUploadBench.cpp: the space check,
# the upload, the MD5 check of the stored copy and the revision pins), against curl's 8 MiB PUT
# loop of the same bytes to the same emulator. The engine signs in as the seed's account.
run_engine() {  # time file -> seconds
  local out=$work/engine.out
  env BREVANTO_CONFIG_DIR="$work/engine-config" \
    BREVANTO_MACHINE_KEY_FILE="$work/engine-config/machine.key" \
    BREVANTO_BENCH_FILE="$work/engine/Bench_.bak" \
    /usr/bin/time -v -o "$1" "$build_dir/bench/EngineUploadBench" > "$out" ||
    { echo "bench: EngineUploadBench failed: $(tail -n +2 "$out")" >&2; exit 1; }
  grep -q 'MD5 dogrulandi' "$out" || { echo "bench: engine upload not verified" >&2; exit 1; }
  head -n 1 "$out"
}
if want engine; then
  echo "bench: engine upload pipeline"
  mkdir -p "$work/engine-config" "$work/engine"
  chmod 700 "$work/engine-config"
  cp "$work/endpoints.ini" "$work/engine-config/config.ini"
  ln "$work/payload" "$work/engine/Bench_.bak"
  loop_s="" engine_s="" engine_rss=""
  for round in 1 2; do
    sync
    t=$(curl_chunk_loop)
    loop_s=$(best "$t" "$loop_s")
    check_md5 "$work/answer.json" "curl chunk loop"
    sync
    t=$(run_engine "$work/engine.time")
    engine_s=$(best "$t" "$engine_s")
    engine_rss=$(peak_max "$(peak_mib "$work/engine.time")" "$engine_rss")
  done
  printf '  upload   curl, 8 MiB PUT loop    %6s MB/s  (%.2f s)\n' \
    "$(mbps "$total" "$loop_s")" "$loop_s"
  printf '  upload   PackAndUpload           %6s MB/s  (%.2f s)  ratio %s to the curl loop (goal >= 0.9)\n' \
    "$(mbps "$total" "$engine_s")" "$engine_s" "$(ratio "$engine_s" "$loop_s")"
  printf '           peak RSS of our process %6s MiB (bound 48 MiB)\n' "$engine_rss"
fi
rm -f "$work"/chunk.*

# --- Service idle ------------------------------------------------------------------------------
if want idle; then
  BUILD_DIR="$build_dir" bash scripts/bench-service-idle.sh
fi

# --- Folder plans and the file digest ------------------------------------------------------------
if want folder; then
  BUILD_DIR="$build_dir" bash scripts/bench-folder.sh
fi
