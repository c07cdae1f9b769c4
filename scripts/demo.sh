#!/usr/bin/env bash
# The main job end to end on one machine, against the cloud emulator: installs what is missing,
# builds (Release), starts brevanto-devcloud with the demo seed, an SMTP server and a private
# Firebird server on loopback, signs in with brevanto-cli, adds two SQL Server plans, a folder plan
# over a sample folder (Turkish names, some files the account's backup policy leaves out) and a
# Firebird plan over a database made with isql-fb, runs one SQL plan by hand and lets
# BrevantoService run the others unattended, then prints what reached the emulated Drive (read
# back and MD5 checked; folder files against the local files, the Firebird backup restored with
# gbak), each plan's status, the account's heartbeat in the directory and the report mails.
#
# SQL Server does not run on Linux: the SQL plans talk to the stand-in sqlcmd of tests/sql/fakes,
# which answers like sqlcmd and writes a small stand-in backup file. Firebird is the real one
# (Debian's firebird3.0 server, gbak and isql-fb).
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
  - Firebird plani gercek Firebird ile calisir: demo 127.0.0.1 uzerinde kendine ait bir
    Firebird sunucusu baslatir, isql-fb ile ornek veritabani olusturur, yedegi gbak alir.
  - Klasor plani ornek bir klasoru yedekler; hesabin yedekleme politikasinin disladigi
    dosyalar (*.tmp, ~*, listede olmayan uzantilar) Drive'a gitmemelidir.
  - Bulut hizmetleri 127.0.0.1 uzerindeki emulatordur; internete cikilmaz.
EOF

# ------------------------------------------------------------------ private folders, clean-up
demo=$(mktemp -d "${TMPDIR:-/tmp}/brevanto-demo.XXXXXX")
chmod 700 "$demo"
pids=()
fb_pid=
cleanup() {
  local code=$?
  for pid in "${pids[@]}"; do
    # The Firebird server lingers after a polite stop; its files are the demo's own.
    [ "$pid" = "$fb_pid" ] && kill -KILL "$pid" 2>/dev/null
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
mkdir -p "$cfg" "$out/elle" "$out/periyodik" "$out/firebird" "$demo/devcloud" "$demo/tmp"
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

# ------------------------------------------------------------------ Firebird server
# A Firebird server of the demo's own: its root folder, security database, lock folder and a free
# loopback port, so the machine's Firebird (if any) is neither needed nor touched.
fb_root=$demo/fbroot
fb_password='Demo-Fb-ğ1'
fb_lib=
for d in /usr/lib/*/firebird/3.0 /usr/lib/firebird/3.0; do
  [ -d "$d/plugins" ] && { fb_lib=$d; break; }
done
[ -n "$fb_lib" ] && [ -x /usr/sbin/firebird ] || fail "Firebird 3 sunucusu kurulu degil (scripts/setup.sh)"
fb_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
step "Firebird sunucusu (ozel, 127.0.0.1:$fb_port)"
mkdir -p "$fb_root/lock"
for name in plugins intl UDF lib firebird.msg; do ln -s "$fb_lib/$name" "$fb_root/$name"; done
printf 'RemoteServicePort = %s\nRemoteBindAddress = 127.0.0.1\nSecurityDatabase = %s\nUserManager = Srp\nAuthServer = Srp\n' \
  "$fb_port" "$fb_root/security3.fdb" >"$fb_root/firebird.conf"
fb_env=(env "FIREBIRD=$fb_root" "FIREBIRD_LOCK=$fb_root/lock")
printf "CREATE DATABASE '%s';\n" "$fb_root/security3.fdb" >"$fb_root/security.sql"
"${fb_env[@]}" isql-fb -q -i "$fb_root/security.sql" >"$fb_root/isql.out" 2>&1 ||
  { cat "$fb_root/isql.out" >&2; fail "Firebird guvenlik veritabani olusturulamadi"; }
printf "CREATE USER SYSDBA PASSWORD '%s' USING PLUGIN Srp;\nCOMMIT;\n" "$fb_password" >"$fb_root/security.sql"
"${fb_env[@]}" isql-fb -q -ch UTF8 "$fb_root/security3.fdb" -i "$fb_root/security.sql" \
  >"$fb_root/isql.out" 2>&1 || { cat "$fb_root/isql.out" >&2; fail "Firebird SYSDBA olusturulamadi"; }
"${fb_env[@]}" /usr/sbin/firebird >"$fb_root/server.log" 2>&1 &
fb_pid=$!
pids+=($fb_pid)
fb_up=0
for _ in $(seq 300); do
  kill -0 "$fb_pid" 2>/dev/null || break
  if ISC_USER=SYSDBA ISC_PASSWORD=$fb_password fbsvcmgr "127.0.0.1/$fb_port:service_mgr" \
    info_server_version >"$fb_root/probe.out" 2>&1; then fb_up=1; break; fi
  sleep 0.1
done
[ "$fb_up" = 1 ] || { cat "$fb_root/server.log" "$fb_root/probe.out" >&2; fail "Firebird sunucusu baslamadi"; }
sed -n 's/^ *//p' "$fb_root/probe.out" | head -n 1
fb_isql() { ISC_USER=SYSDBA ISC_PASSWORD=$fb_password isql-fb -q -ch UTF8 "$@"; }

# The sample database: a Turkish-named folder, a table with Turkish text, made through the server.
fb_data=$demo/firebird-veri-ğüşıöç
fb_db=$fb_data/kasa.fdb
fb_row='Şube Ağrı: Çağlayan Gümüşsuyu Işıklar Öztürk'
mkdir -p "$fb_data"
cat >"$demo/fbdata.sql" <<SQL
CREATE DATABASE '127.0.0.1/$fb_port:$fb_db' DEFAULT CHARACTER SET UTF8;
CREATE TABLE SUBE (ID INTEGER NOT NULL PRIMARY KEY, AD VARCHAR(80));
INSERT INTO SUBE (ID, AD) VALUES (1, 'Merkez İstanbul');
INSERT INTO SUBE (ID, AD) VALUES (2, '$fb_row');
COMMIT;
SQL
fb_isql -i "$demo/fbdata.sql" >"$demo/fbdata.out" 2>&1 && [ -f "$fb_db" ] &&
  ! grep -q 'Statement failed' "$demo/fbdata.out" ||
  { cat "$demo/fbdata.out" >&2; fail "Firebird ornek veritabani olusturulamadi"; }
echo "Veritabani: $fb_db ($(stat -c %s "$fb_db") B, 2 satir)"

# ------------------------------------------------------------------ sample folder
# The account's policy (demo seed, Ofis_Politika_1) takes *.docx, *.xlsx, *.pdf, *.txt and leaves
# out *.tmp and ~*; the .jpg matches no include mask.
folder_src=$demo/belgeler
step "Ornek klasor: $folder_src"
mkdir -p "$folder_src/Gündem"
printf 'Şube raporu: ciro arttı, gider azaldı.\n' >"$folder_src/Şube Raporu.docx"
printf 'Çalışma planı;Ocak;Şubat\n' >"$folder_src/Çalışma Planı.xlsx"
printf 'Toplantı notları: öğle arası 12:30, ığdır şubesi.\n' >"$folder_src/Gündem/Toplantı Notları Ğ.txt"
head -c 20000 /dev/urandom >"$folder_src/Gündem/Özet.pdf"
printf 'gecici\n' >"$folder_src/geçici-çıktı.tmp"
printf 'kilit\n' >"$folder_src/~\$Şube Raporu.docx"
head -c 3000 /dev/urandom >"$folder_src/fotoğraf.jpg"
folder_included=("Şube Raporu.docx" "Çalışma Planı.xlsx" "Gündem/Toplantı Notları Ğ.txt" "Gündem/Özet.pdf")
folder_excluded=("geçici-çıktı.tmp" "~\$Şube Raporu.docx" "fotoğraf.jpg")
(cd "$folder_src" && find . -type f -printf '  %P  (%s B)\n' | sort)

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
  printf '\n[FirebirdBackup]\nEnabled=1\nServer=127.0.0.1\nPort=%s\nUserName=SYSDBA\nPassword=%s\nBackupOutputDir=%s\n' \
    "$fb_port" "$fb_password" "$out/firebird"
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
cli plans add --name "Belgeler" --type folder --source "$folder_src" --drive-folder Belgeler \
  --schedule periodic --interval 60 --run-on-start --report-emails "muhasebe@brevanto.test" ||
  fail "plans add (Belgeler)"
cli plans add --name "Firebird Muhasebe" --type firebird --source "$fb_db" --work-dir "$out/firebird" \
  --drive-folder Firebird --schedule periodic --interval 60 --run-on-start --local-retention 7 \
  --report-emails "muhasebe@brevanto.test" || fail "plans add (Firebird Muhasebe)"
cli plans list || fail "plans list"

step "Elle calistirma: brevanto-cli run \"Elle SQL\" (SQL Server yerine sahte sqlcmd)"
"${with_fake_sqlcmd[@]}" "$cli_program" run "Elle SQL" || fail "run Elle SQL"

# ------------------------------------------------------------------ the service
plan_run_at() {
  cli --json plans list | python3 -c 'import json,sys; print([p["lastRunAt"] for p in json.load(sys.stdin)["plans"] if p["name"]==sys.argv[1]][0])' "$1"
}
manual_run_at=$(plan_run_at "Elle SQL")
[ -n "$manual_run_at" ] || fail "Elle SQL calisma zamani okunamadi"
service_plans=("Periyodik SQL" "Belgeler" "Firebird Muhasebe")
step "Servis: BrevantoService (${service_plans[*]}: acilista calisacak)"
"${with_fake_sqlcmd[@]}" "$service" >"$demo/service.out" 2>&1 &
service_pid=$!
pids+=($service_pid)
ran=0
for _ in $(seq 1200); do
  # Every plan the service is to run has an outcome stored.
  if cli --json plans list 2>/dev/null | python3 -c '
import json, sys
plans = {x["name"]: x for x in json.load(sys.stdin)["plans"]}
sys.exit(0 if all(plans.get(n, {}).get("lastStatus") for n in sys.argv[1:]) else 1)' \
    "${service_plans[@]}"; then
    ran=1
    break
  fi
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
[ "$ran" = 1 ] || { tail -n 40 "$cfg/log.txt" >&2 || true; fail "servis su planlari calistirmadi: ${service_plans[*]}"; }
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

step "Planlarin etkinligi (servisin gunlugu, $cfg/log.txt)"
grep -E 'Backup plani calistiriliyor|politikasi|Drive upload denemesi|Upload HTTP|Mail raporu|Servis durdurma' \
  "$cfg/log.txt" | cut -c 12- || fail "servisin gunlugunde plan etkinligi yok"
# 7 files in the sample folder, 4 of them within the policy.
grep -qF "(plan: Belgeler): 7 dosyadan 4 tanesi yedeklenecek." "$cfg/log.txt" ||
  fail "Belgeler planinda yedekleme politikasi uygulanmadi"

step "Emule Drive icerigi (yol, boyut; her dosya geri okundu, MD5 ve yerel karsiligi karsilastirildi)"
# A token of our own for reading the emulated Drive, from the emulator's control API.
drive_user=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["drive"]["users"][0]["email"])' \
  tools/devcloud/seed/demo-seed.json)
token=$(curl -fsS -X POST -H 'Content-Type: application/json' \
  -d "{\"email\": \"$drive_user\"}" "$base/_control/drive/tokens" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["accessToken"])')
mkdir -p "$demo/indirilen"
python3 - "$base" "$token" "$cfg/restoremeta" "$folder_src" "$out" "$demo/indirilen" \
  "${#folder_included[@]}" "${folder_included[@]}" "${folder_excluded[@]}" <<'EOF' ||
# The engine deletes a SQL Server backup once it is on Drive, so each file is read back from Drive
# and its bytes checked against the MD5 and size Drive reports; a backup's name against the
# restore information the run wrote locally (and its bytes against a local copy still kept); a
# folder plan's file against the local file. Files the policy leaves out must not be on Drive.
import glob, hashlib, json, os, sys, urllib.parse, urllib.request
base, token, restoremeta, folder_src, out, downloads = sys.argv[1:7]
n_in = int(sys.argv[7])
included, excluded = sys.argv[8:8 + n_in], sys.argv[8 + n_in:]
account = "Brevanto Yedekler/Demo Musteri A.S./"
folder_prefix = account + "Belgeler/"
meta_prefix = account + "restoremeta/"
plan_names = {"Elle SQL", "Periyodik SQL", "Belgeler", "Firebird Muhasebe"}
def get(url):
    return urllib.request.urlopen(urllib.request.Request(url, headers={"Authorization": "Bearer " + token}))
def md5(data):
    return hashlib.md5(data).hexdigest()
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
kept = {}
for local in glob.glob(os.path.join(out, "**", "*"), recursive=True):
    if os.path.isfile(local):
        kept.setdefault(os.path.basename(local), local)
checked, bad, on_drive = 0, 0, set()
def complain(text):
    global bad
    bad += 1
    return "  " + text
for f in sorted(files, key=path):
    if f["mimeType"] == "application/vnd.google-apps.folder":
        continue
    p = path(f)
    line = "%-70s %8s B  md5 %s" % (p, f.get("size", "?"), f.get("md5Checksum", "?"))
    if p.startswith(account + "Ornek/"):
        print(line + "  (demo seed dosyasi)")
        continue
    if not p.startswith(account):
        print(line + complain("HESAP KLASORU DISINDA"))
        continue
    content = get(base + "/google/drive/v3/files/" + f["id"] + "?alt=media").read()
    if md5(content) != f.get("md5Checksum") or len(content) != int(f.get("size", -1)):
        print(line + complain("OKUNAN ICERIK FARKLI"))
        continue
    if p.startswith(folder_prefix):
        rel = p[len(folder_prefix):]
        on_drive.add(rel)
        local = os.path.join(folder_src, rel)
        if rel in excluded:
            line += complain("POLITIKA DISI DOSYA DRIVE'DA")
        elif not os.path.isfile(local):
            line += complain("YEREL KARSILIGI YOK")
        elif md5(open(local, "rb").read()) != md5(content):
            line += complain("YEREL DOSYADAN FARKLI")
        else:
            line += "  yerel dosyayla ayni"
            checked += 1
    elif p.startswith(meta_prefix) and f["name"] == "plans.json":
        names = {x.get("Name") for x in json.loads(content.decode("utf-8-sig"))}
        if not plan_names <= names:
            line += complain("PLAN LISTESI EKSIK: %s" % sorted(plan_names - names))
        else:
            line += "  plan listesi (4 plan)"
            checked += 1
    elif p.startswith(meta_prefix):
        local = os.path.join(restoremeta, f["name"])
        if not os.path.isfile(local):
            line += complain("YEREL RESTORE BILGISI YOK")
        elif md5(open(local, "rb").read()) != md5(content):
            line += complain("YEREL RESTORE BILGISINDEN FARKLI")
        else:
            line += "  yerel restore bilgisiyle ayni"
            checked += 1
    elif f["name"] not in recorded:
        line += complain("RESTORE BILGISI YOK")
    elif f["name"] in kept and md5(open(kept[f["name"]], "rb").read()) != md5(content):
        line += complain("YEREL YEDEKTEN FARKLI")
    else:
        line += "  icerik dogrulandi, restore bilgisi var"
        if f["name"] in kept:
            line += ", yerel kopyayla ayni"
        if f["name"].lower().endswith(".fbk"):
            with open(os.path.join(downloads, f["name"]), "wb") as handle:
                handle.write(content)
        checked += 1
    print(line)
for rel in included:
    if rel not in on_drive:
        print("Drive'da yok: " + folder_prefix + rel + complain("EKSIK"))
for rel in excluded:
    print("Politika disi, Drive'da yok (beklenen): " + rel)
print("Dogrulanan dosya: %d, hatali veya eksik: %d" % (checked, bad))
sys.exit(0 if checked > 0 and bad == 0 else 1)
EOF
  fail "Drive icerigi dogrulanamadi"

step "Drive'dan indirilen Firebird yedegi gbak ile geri yuklendi"
fbk=$(find "$demo/indirilen" -name '*.fbk' | head -n 1)
[ -n "$fbk" ] || fail "Drive'da Firebird yedegi (.fbk) yok"
restored=$demo/geri-muhasebe.fdb
ISC_USER=SYSDBA ISC_PASSWORD=$fb_password gbak -c "$fbk" "127.0.0.1/$fb_port:$restored" \
  >"$demo/gbak-restore.out" 2>&1 || { cat "$demo/gbak-restore.out" >&2; fail "gbak geri yukleme"; }
printf 'SET LIST ON;\nSELECT ID, AD FROM SUBE ORDER BY ID;\n' >"$demo/select.sql"
fb_isql "127.0.0.1/$fb_port:$restored" -i "$demo/select.sql" >"$demo/select.out" 2>&1 ||
  { cat "$demo/select.out" >&2; fail "geri yuklenen veritabani okunamadi"; }
sed -n 's/^AD  *//p' "$demo/select.out" | sed 's/^/  SUBE.AD: /'
grep -qF "$fb_row" "$demo/select.out" || fail "geri yuklenen veritabaninda Turkce satir yok"
echo "Geri yuklenen veritabaninda Turkce satir var: $fb_row"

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
