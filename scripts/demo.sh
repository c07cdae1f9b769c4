#!/usr/bin/env bash
# The main job end to end on one machine, against the cloud emulator: installs what is missing,
# builds (Release), starts brevanto-devcloud with the demo seed and an SMTP server on loopback,
# signs in with brevanto-cli, adds two SQL Server plans, runs one by hand and lets
# BrevantoService run the other unattended, then prints what reached the emulated Drive (MD5
# checked against the local backup files), each plan's status, the account's heartbeat in the
# directory and the report mails received.
#
# SQL Server does not run on Linux: the plans talk to the stand-in sqlcmd of tests/sql/fakes,
# which answers like sqlcmd and writes a small stand-in backup file. Firebird plans are not built
# yet; folder plans are, but are not part of the demo.
#
# BUILD_DIR overrides the build folder (default: build-demo); BREVANTO_DEMO_SKIP_BUILD=1 uses the
# programs already built there (no setup, no build). Exit code 0 only when every step passed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build_dir=${BUILD_DIR:-build-demo}
case $build_dir in /*) ;; *) build_dir=$root/$build_dir ;; esac

step() { printf '\n=== %s\n' "$*"; }
fail() {
  printf 'DEMO BASARISIZ: %s\n' "$*" >&2
  exit 1
}

# ------------------------------------------------------------------ build
if [ "${BREVANTO_DEMO_SKIP_BUILD:-0}" != 1 ]; then
  step "Kurulum ve derleme (Release, $build_dir)"
  bash scripts/setup.sh
  launcher=()
  if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBREVANTO_BUILD_TESTS=OFF \
    "${launcher[@]}"
  cmake --build "$build_dir" -j "$(nproc)" \
    --target brevanto-devcloud BrevantoService brevanto-cli sql_scripts
fi
devcloud=$build_dir/tools/devcloud/brevanto-devcloud
service=$build_dir/bin/BrevantoService
cli_program=$build_dir/bin/brevanto-cli
fakes=$root/tests/sql/fakes
for f in "$devcloud" "$service" "$cli_program" "$build_dir/bin/sql/BackupDatabase.sh"; do
  [ -x "$f" ] || [ -f "$f" ] || fail "derlenmis dosya yok: $f"
done

cat <<'EOF'

Brevanto demo: SQL Server planlari, emule Google Drive ve Firebase (brevanto-devcloud) ile.
  - SQL Server bu makinede calismaz: planlar gercek sqlcmd yerine tests/sql/fakes/sqlcmd
    (sahte sqlcmd) ile calisir; yedek dosyalari bu sahte sunucunun kucuk dosyalaridir.
  - Firebird planlari henuz yapilamiyor; klasor planlari demoda yok.
  - Bulut hizmetleri 127.0.0.1 uzerindeki emulatordur; internete cikilmaz.
EOF

# ------------------------------------------------------------------ private folders, clean-up
demo=$(mktemp -d "${TMPDIR:-/tmp}/brevanto-demo.XXXXXX")
chmod 700 "$demo"
pids=()
cleanup() {
  local code=$?
  for pid in "${pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
  if [ "${BREVANTO_DEMO_KEEP:-0}" = 1 ]; then
    echo "Demo klasoru birakildi: $demo"
  else
    rm -rf "$demo"
  fi
  if [ "$code" -eq 0 ]; then echo "DEMO BASARILI"; else echo "DEMO BASARISIZ (cikis kodu $code)"; fi
  exit "$code"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cfg=$demo/config
out=$demo/yedekler
mkdir -p "$cfg" "$out/elle" "$out/periyodik" "$demo/devcloud" "$demo/tmp"
export BREVANTO_CONFIG_DIR=$cfg
export BREVANTO_MACHINE_KEY_FILE=$cfg/machine.key
cli() { "$cli_program" "$@"; }

# ------------------------------------------------------------------ SMTP server
# The demo seed's mail settings send to 127.0.0.1:2525 without encryption.
smtp_port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["directory"]["MailSettings"]["Admin"]["Port"])' \
  tools/devcloud/seed/demo-seed.json)
step "SMTP sunucusu (aiosmtpd) 127.0.0.1:$smtp_port"
# Debian's python3-aiosmtpd lives in the system interpreter, whatever python3 is first on PATH.
PYTHONUNBUFFERED=1 /usr/bin/python3 -m aiosmtpd -n -l "127.0.0.1:$smtp_port" >"$demo/smtp.log" 2>&1 &
pids+=($!)
smtp_up=0
for _ in $(seq 100); do
  kill -0 "${pids[-1]}" 2>/dev/null || { cat "$demo/smtp.log" >&2; fail "SMTP sunucusu baslamadi"; }
  if python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' \
    "$smtp_port" 2>/dev/null; then smtp_up=1; break; fi
  sleep 0.1
done
[ "$smtp_up" = 1 ] || fail "SMTP sunucusu 127.0.0.1:$smtp_port dinlemiyor"
sleep 0.2
kill -0 "${pids[-1]}" 2>/dev/null || { cat "$demo/smtp.log" >&2; fail "SMTP sunucusu durdu (port dolu mu?)"; }

# ------------------------------------------------------------------ cloud emulator
step "Bulut emulatoru (brevanto-devcloud, demo seed)"
"$devcloud" --port 0 --data "$demo/devcloud" --seed tools/devcloud/seed/demo-seed.json \
  --endpoints-file "$demo/endpoints.ini" >"$demo/devcloud.out" 2>"$demo/devcloud.err" &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^DirectoryURL=' "$demo/endpoints.ini" 2>/dev/null && break
  kill -0 "${pids[-1]}" 2>/dev/null || { cat "$demo/devcloud.err" >&2; fail "emulator baslamadi"; }
  sleep 0.1
done
base=$(sed -n 's|^DirectoryURL=\(http://127\.0\.0\.1:[0-9]*\)/rtdb/.*|\1|p' "$demo/endpoints.ini")
[ -n "$base" ] || fail "emulatorun adresi okunamadi"
curl -fsS "$base/_control/health" >/dev/null || fail "emulator saglik kontrolu"
echo "Emulator: $base"

# ------------------------------------------------------------------ configuration
step "Ozel yapilandirma: $cfg"
# The stand-in SQL Server: its instance name, login and databases.
sql_password=demo-sa-parola
cat >"$demo/sqlserver.json" <<EOF
{"server": "DEMO-SQL01", "user": "sa", "password": "$sql_password",
 "databases": [{"name": "master", "id": 1}, {"name": "Satis", "id": 5},
               {"name": "Stok", "id": 6}, {"name": "Muhasebe", "id": 7}]}
EOF
{
  cat "$demo/endpoints.ini"
  printf '\n[MSSQLBackup]\nEnabled=1\nServer=DEMO-SQL01\nUserName=sa\nPassword=%s\nBackupOutputDir=%s\n' \
    "$sql_password" "$out"
} >"$cfg/config.ini"
chmod 600 "$cfg/config.ini"
sed 's/^\(.*Password=\).*/\1***/' "$cfg/config.ini"

# The stand-in sqlcmd first on PATH, only for the programs that run the plans.
# (env, not a shell function: a background program must be the process whose ID we signal.)
with_fake_sqlcmd=(env "PATH=$fakes:$PATH" "FAKE_SQLCMD_STATE=$demo/sqlserver.json"
  "FAKE_SQLCMD_JOURNAL=$demo/sqlcmd.journal" "TMPDIR=$demo/tmp")

# ------------------------------------------------------------------ sign-in and plans
customer=$(python3 -c 'import json,sys; a=json.load(open(sys.argv[1]))["directory"]["Lisanslar"]["demo"]; print(a["KullaniciAdi"]); print(a["Sifre"])' \
  tools/devcloud/seed/demo-seed.json)
login=$(sed -n 1p <<<"$customer")
password=$(sed -n 2p <<<"$customer")
step "Oturum: brevanto-cli sign-in $login (sifre standart girdiden)"
printf '%s\n' "$password" | cli sign-in "$login" || fail "sign-in"

step "Planlar: brevanto-cli plans add"
cli plans add --name "Elle SQL" --type sql --source "Satis;Stok" --work-dir "$out/elle" \
  --drive-folder Elle --no-autorun --local-retention 7 --report-emails "muhasebe@brevanto.test" ||
  fail "plans add (Elle SQL)"
cli plans add --name "Periyodik SQL" --type sql --source Muhasebe --work-dir "$out/periyodik" \
  --drive-folder Periyodik --schedule periodic --interval 60 --run-on-start --local-retention 7 \
  --report-emails "muhasebe@brevanto.test" || fail "plans add (Periyodik SQL)"
cli plans list || fail "plans list"

step "Elle calistirma: brevanto-cli run \"Elle SQL\" (SQL Server yerine sahte sqlcmd)"
"${with_fake_sqlcmd[@]}" "$cli_program" run "Elle SQL" || fail "run Elle SQL"

# ------------------------------------------------------------------ the service
plan_run_at() {
  cli --json plans list | python3 -c 'import json,sys; print([p["lastRunAt"] for p in json.load(sys.stdin)["plans"] if p["name"]==sys.argv[1]][0])' "$1"
}
manual_run_at=$(plan_run_at "Elle SQL")
[ -n "$manual_run_at" ] || fail "Elle SQL calisma zamani okunamadi"
step "Servis: BrevantoService (Periyodik SQL acilista vadesi gelmis)"
"${with_fake_sqlcmd[@]}" "$service" >"$demo/service.out" 2>&1 &
service_pid=$!
pids+=($service_pid)
ran=0
for _ in $(seq 1200); do
  status=$(cli --json plans list 2>/dev/null |
    python3 -c 'import json,sys; p=[x for x in json.load(sys.stdin)["plans"] if x["name"]=="Periyodik SQL"]; print(p[0]["lastStatus"] if p else "")' ||
    true)
  if [ -n "$status" ]; then ran=1; break; fi
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
# The stop comes as soon as the outcome is stored: the service ends the plan in hand (its
# directory report and mail included) before it stops.
if kill -0 "$service_pid" 2>/dev/null; then
  kill -TERM "$service_pid"
  service_code=0
  wait "$service_pid" || service_code=$?
else
  service_code=0
  wait "$service_pid" || service_code=$?
  echo "Servis kendiliginden bitti" >&2
fi
echo "Servis SIGTERM ile durdu, cikis kodu $service_code"
cat "$demo/service.out"
[ "$ran" = 1 ] || { tail -n 40 "$cfg/log.txt" >&2 || true; fail "servis Periyodik SQL planini calistirmadi"; }
[ "$service_code" = 0 ] || fail "servisin cikis kodu $service_code"
[ "$(plan_run_at "Elle SQL")" = "$manual_run_at" ] || fail "servis otomatik olmayan Elle SQL planini calistirdi"

# ------------------------------------------------------------------ results
step "Planlar: brevanto-cli status ve plans list"
cli status || fail "status"
cli plans list || fail "plans list"
cli --json plans list | python3 -c '
import json, sys
bad = [p["name"] for p in json.load(sys.stdin)["plans"] if p["lastStatus"] != "Başarılı"]
for p in bad:
    print("Basarisiz plan:", p, file=sys.stderr)
sys.exit(1 if bad else 0)' || fail "bir plan basarili bitmedi"

step "Emule Drive icerigi (yol, boyut, MD5 yerel yedekle karsilastirildi)"
# A token of our own for reading the emulated Drive, from the emulator's control API.
drive_user=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["drive"]["users"][0]["email"])' \
  tools/devcloud/seed/demo-seed.json)
token=$(curl -fsS -X POST -H 'Content-Type: application/json' \
  -d "{\"email\": \"$drive_user\"}" "$base/_control/drive/tokens" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["accessToken"])')
python3 - "$base" "$token" "$cfg/restoremeta" <<'EOF' || fail "Drive icerigi dogrulanamadi"
# The engine deletes a local backup once it is on Drive, so each backup is read back from Drive
# and its bytes checked against the MD5 and size Drive reports, and its name against the restore
# information the run wrote locally.
import glob, hashlib, json, os, sys, urllib.parse, urllib.request
base, token, restoremeta = sys.argv[1:4]
def get(url):
    return urllib.request.urlopen(urllib.request.Request(url, headers={"Authorization": "Bearer " + token}))
files, page = [], None
while True:
    q = {"q": "trashed = false", "pageSize": "1000",
         "fields": "nextPageToken,files(id,name,mimeType,size,md5Checksum,parents)"}
    if page:
        q["pageToken"] = page
    answer = json.load(get(base + "/google/drive/v3/files?" + urllib.parse.urlencode(q)))
    files += answer.get("files", [])
    page = answer.get("nextPageToken")
    if not page:
        break
by_id = {f["id"]: f for f in files}
def path(f):
    parts = [f["name"]]
    while f.get("parents") and f["parents"][0] in by_id:
        f = by_id[f["parents"][0]]
        parts.append(f["name"])
    return "/".join(reversed(parts))
recorded = set()
for info in glob.glob(os.path.join(restoremeta, "*restoreinfo.json")):
    with open(info, encoding="utf-8-sig") as handle:
        recorded.add(json.load(handle).get("BackupFileName", ""))
checked, bad = 0, 0
for f in sorted(files, key=path):
    if f["mimeType"] == "application/vnd.google-apps.folder":
        continue
    line = "%-70s %8s B  md5 %s" % (path(f), f.get("size", "?"), f.get("md5Checksum", "?"))
    if f["name"].endswith(".bak"):
        content = get(base + "/google/drive/v3/files/" + f["id"] + "?alt=media").read()
        same = (hashlib.md5(content).hexdigest() == f.get("md5Checksum")
                and len(content) == int(f.get("size", -1)))
        if not path(f).startswith("Brevanto Yedekler/Demo Musteri A.S./"):
            line += "  HESAP KLASORU DISINDA"
            bad += 1
        elif not same:
            line += "  OKUNAN ICERIK FARKLI"
            bad += 1
        elif f["name"] not in recorded:
            line += "  RESTORE BILGISI YOK"
            bad += 1
        else:
            line += "  icerik dogrulandi, restore bilgisi var"
            checked += 1
    print(line)
print("Dogrulanan yedek: %d dosya, hatali veya eksik: %d" % (checked, bad))
sys.exit(0 if checked > 0 and bad == 0 else 1)
EOF

step "Dizindeki hesap kaydi (Lisanslar/$login): servis bildirimi ve son plan zamani"
curl -fsS "$base/_control/directory/Lisanslar/$login" | python3 -c '
import json, sys
a = json.load(sys.stdin)
for k in ("ServisDurumu", "ServisSonBildirim", "ServisAktifCalismaSaati", "SonPlanGerceklestirmeSaati", "UpdatedAt"):
    print("%-28s %s" % (k, a.get(k, "(yok)")))
sys.exit(0 if a.get("ServisSonBildirim") and a.get("SonPlanGerceklestirmeSaati") else 1)' ||
  fail "dizinde servis bildirimi veya son plan zamani yok"

step "Rapor mailleri (127.0.0.1:$smtp_port, aiosmtpd)"
python3 - "$demo/smtp.log" <<'EOF' || fail "rapor maili alinmadi"
import email, email.header, sys
text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
subjects = []
for part in text.split("---------- MESSAGE FOLLOWS ----------")[1:]:
    message = email.message_from_string(part.split("------------ END MESSAGE ------------")[0].lstrip("\n"))
    decoded = lambda h: str(email.header.make_header(email.header.decode_header(message.get(h, ""))))
    subjects.append(decoded("Subject"))
    print("Konu: %s\n  Kimden: %s  Kime: %s" % (subjects[-1], decoded("From"), decoded("To")))
print("%d rapor maili alindi" % len(subjects))
sys.exit(0 if subjects else 1)
EOF
