#!/usr/bin/env bash
# Folder plan benchmark, whole programs: brevanto-cli runs a folder plan of FOLDER_FILES small
# files in FOLDER_DIRS folders against a separate brevanto-devcloud (demo seed: an account quota
# and a policy that lets .txt files through). Reported:
#   - first run: Drive requests per file (goal: one upload per file, plus the folders);
#   - second, unchanged run: Drive requests (goal: at most folders + listing pages + a constant)
#     and wall time as a ratio to md5sum over the same tree (goal: at most 1.5), best of three,
#     with the CPU time of our process and of the emulator beside it;
#   - ComputeFileMD5 over HASH_MB MiB against md5sum over the same file (goal: at least 1.0).
# The emulator keeps its state in memory: a data folder would rewrite its whole state file for
# every upload and time that instead of us. Timing decides nothing; the figures are for reading.
#   BUILD_DIR     build folder (default: build-bench)
#   FOLDER_FILES  files in the tree (default: 10000)
#   FOLDER_DIRS   folders they are spread over (default: 100)
#   HASH_MB       size of the digest file (default: 1024)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build-bench}
files=${FOLDER_FILES:-10000}
dirs=${FOLDER_DIRS:-100}
hash_mb=${HASH_MB:-1024}
command -v jq >/dev/null || { echo "bench-folder: needs jq" >&2; exit 1; }
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVANTO_BUILD_BENCH=ON \
    > /dev/null
fi
cmake --build "$build_dir" --target brevanto-devcloud brevanto-cli sql_scripts FileHasherBench \
  > /dev/null
devcloud=$build_dir/tools/devcloud/brevanto-devcloud
cli_program=$build_dir/bin/brevanto-cli

work=$(mktemp -d)
chmod 700 "$work"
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
clock_ticks=$(getconf CLK_TCK)
# CPU seconds (user + system) the emulator has used so far: it runs on the same cores as we do.
emulator_cpu() {
  sed 's/^.*) //' "/proc/$emulator_pid/stat" | awk -v t="$clock_ticks" '{ print ($12 + $13) / t }'
}
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { print b - a }'; }

# --- the tree: FOLDER_DIRS folders, the files spread evenly, 200 to 4000 bytes each ------------
tree=$work/tree
python3 - "$tree" "$files" "$dirs" <<'EOF'
import os, random, sys
root, files, dirs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(20261213)
for i in range(files):
    folder = os.path.join(root, "klasor%03d" % (i % dirs))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "dosya%05d.txt" % i), "wb") as out:
        out.write(rng.randbytes(rng.randint(200, 4000)))
EOF

# --- emulator, sign-in, plan --------------------------------------------------------------------
"$devcloud" --port 0 --seed tools/devcloud/seed/demo-seed.json \
  --endpoints-file "$work/endpoints.ini" > /dev/null 2> "$work/emulator.log" &
emulator_pid=$!
for _ in $(seq 100); do grep -q '^DirectoryURL=' "$work/endpoints.ini" 2>/dev/null && break; sleep 0.1; done
base=$(sed -n 's|^DirectoryURL=\(http://127\.0\.0\.1:[0-9]*\)/rtdb/.*|\1|p' "$work/endpoints.ini")
[ -n "$base" ] || { cat "$work/emulator.log" >&2; echo "bench-folder: emulator did not start" >&2; exit 1; }

mkdir -p "$work/config" "$work/tmp"
cp "$work/endpoints.ini" "$work/config/config.ini"
export BREVANTO_CONFIG_DIR=$work/config BREVANTO_MACHINE_KEY_FILE=$work/config/machine.key
export TMPDIR=$work/tmp
login=$(jq -r '.directory.Lisanslar.demo.KullaniciAdi' tools/devcloud/seed/demo-seed.json)
password=$(jq -r '.directory.Lisanslar.demo.Sifre' tools/devcloud/seed/demo-seed.json)
printf '%s\n' "$password" | "$cli_program" sign-in "$login" > /dev/null
"$cli_program" plans add --name "Klasor Bench" --type folder --source "$tree" \
  --drive-folder KlasorBench --no-autorun > /dev/null

# One run: wall time, then the Drive requests of the journal (listing pages counted apart).
run_plan() {  # label
  curl -fsS -X DELETE "$base/_control/journal" > /dev/null
  local start seconds emulator_before
  emulator_before=$(emulator_cpu)
  start=$(now)
  /usr/bin/time -f "%U %S" -o "$work/run.cpu" "$cli_program" run "Klasor Bench" > "$work/run.out" 2>&1 ||
    { cat "$work/run.out" >&2; echo "bench-folder: $1 run failed" >&2; exit 1; }
  seconds=$(seconds_since "$start")
  local emulator_seconds
  emulator_seconds=$(awk -v a="$emulator_before" -v b="$(emulator_cpu)" 'BEGIN { print b - a }')
  curl -fsS "$base/_control/journal" > "$work/journal.json"
  local drive uploads listings folders
  drive=$(jq '[.[] | select(.path | startswith("/google/"))] | length' "$work/journal.json")
  uploads=$(jq '[.[] | select(.path | startswith("/google/upload/"))] | length' "$work/journal.json")
  listings=$(jq '[.[] | select(.method == "GET" and .path == "/google/drive/v3/files"
    and (.query | contains("md5Checksum")))] | length' "$work/journal.json")
  folders=$(jq '[.[] | select(.method == "POST" and .path == "/google/drive/v3/files")] | length' \
    "$work/journal.json")
  local cpu
  cpu=$(awk '{ print $1 + $2 }' "$work/run.cpu")
  echo "$seconds $drive $uploads $listings $folders $cpu $emulator_seconds"
}

read -r first_s first_drive first_uploads first_listings first_folders first_cpu first_emulator \
  < <(run_plan first)
first_message=$(grep -o '[0-9]* dosya kontrol edildi.*' "$work/run.out" | head -1 || true)
# Unchanged runs and md5sum over the same tree, from the page cache, the best of three each: a
# single run of a few tenths of a second says more about the machine than about either.
smaller() { awk -v a="$1" -v b="$2" 'BEGIN { print (b != "" && b < a) ? b : a }'; }
second_s=""
md5sum_s=""
for _ in 1 2 3; do
  read -r s second_drive second_uploads second_listings second_folders cpu emulator \
    < <(run_plan second)
  second_s=$(smaller "$s" "$second_s")
  second_cpu=$(smaller "$cpu" "${second_cpu:-}")
  second_emulator=$(smaller "$emulator" "${second_emulator:-}")
  start=$(now)
  find "$tree" -type f -print0 | xargs -0 md5sum > /dev/null
  md5sum_s=$(smaller "$(seconds_since "$start")" "$md5sum_s")
done
second_message=$(grep -o '[0-9]* dosya kontrol edildi.*' "$work/run.out" | head -1 || true)

echo "bench: folder plan, $files files in $dirs folders (brevanto-cli run, devcloud journal)"
echo "  first run:  $first_message"
awk -v s="$first_s" -v d="$first_drive" -v u="$first_uploads" -v f="$first_folders" -v n="$files" \
  'BEGIN { printf "    %.2f s, %d Drive requests = %.3f per file (%d uploads, %d new folders; goal: one upload per file plus the folders)\n", s, d, d / n, u, f }'
echo "  second run: $second_message"
awk -v s="$second_s" -v d="$second_drive" -v l="$second_listings" -v u="$second_uploads" \
  -v dirs="$dirs" 'BEGIN { printf "    %.2f s, %d Drive requests = %d listing pages (%d mirrored folders, up to twenty a query) + %d uploads (restore information) + %d other (goal: at most folders + pages + a constant)\n", s, d, l, dirs + 1, u, d - l - u }'
# The run waits for the emulator's answers as well (it builds every listed entry) and shares the
# cores with it, so the CPU time of our process and of the emulator is given beside the wall time
# (each the best of the runs; the emulator's in clock ticks of /proc, 1/CLK_TCK s).
awk -v ours="$second_s" -v cpu="$second_cpu" -v ref="$md5sum_s" -v emu="$second_emulator" \
  'BEGIN { printf "    md5sum over the tree %.2f s; wall-time ratio %.2f (goal <= 1.5); our CPU time %.2f s, ratio %.2f; emulator CPU time %.3f s\n", ref, ours / ref, cpu, cpu / ref, emu }'

# --- ComputeFileMD5 against md5sum --------------------------------------------------------------
head -c $((hash_mb * 1048576)) /dev/urandom > "$work/hash.bin"
cat "$work/hash.bin" > /dev/null
best_md5sum=""
for _ in 1 2 3; do
  start=$(now)
  digest=$(md5sum "$work/hash.bin" | cut -d' ' -f1)
  t=$(seconds_since "$start")
  best_md5sum=$(awk -v a="$t" -v b="$best_md5sum" 'BEGIN { print (b != "" && b < a) ? b : a }')
done
BREVANTO_BENCH_FILE=$work/hash.bin BREVANTO_BENCH_MD5=$digest \
  "$build_dir/bench/FileHasherBench" --benchmark_format=json --benchmark_repetitions=3 \
  > "$work/hash.json"
if [ "$(jq -r '.benchmarks[0].error_occurred // false' "$work/hash.json")" = true ]; then
  echo "bench-folder: $(jq -r '.benchmarks[0].error_message' "$work/hash.json")" >&2
  exit 1
fi
# The best of three, like md5sum's.
ours_hash=$(jq -r '[.benchmarks[] | select(.run_type == "iteration") | .real_time] | min / 1000' \
  "$work/hash.json")
echo "bench: ComputeFileMD5, $hash_mb MiB from the page cache"
awk -v ours="$ours_hash" -v ref="$best_md5sum" -v mb="$hash_mb" \
  'BEGIN { printf "  md5sum %.0f MB/s (%.2f s), ComputeFileMD5 %.0f MB/s (%.2f s); ratio %.2f (goal >= 1.0)\n", mb / ref, ref, mb / ours, ours, ref / ours }'
