#!/bin/sh
# SQL Server work for the backup engine, through sqlcmd.
#
#   /bin/sh BackupDatabase.sh -Mode test|listDatabases|tdeStatus|backup \
#       -ConfigPath FILE -PayloadPath FILE -ResultPath FILE
#
# Config:  server, userName, password, backupOutputDir
# Payload: backup: databaseName, backupDirectory, backupFileName, useCompression, backupType
#          tdeStatus: databaseName;  listDatabases: includeSystem
# Always writes one JSON object to -ResultPath (success, message, mode keys).
# Exit code: 0 success, 1 failure, 2 bad command line.
#
# The password reaches sqlcmd only through SQLCMDPASSWORD in the child's environment.
# The T-SQL goes through a private temporary file, UTF-8.

umask 077

# @preamble

# ---------------------------------------------------------------- SQL Server

find_sqlcmd() {
    if SQLCMD=$(command -v sqlcmd 2>/dev/null) && [ -n "$SQLCMD" ]; then
        return 0
    fi
    for fs_c in /opt/mssql-tools18/bin/sqlcmd /opt/mssql-tools/bin/sqlcmd; do
        if [ -x "$fs_c" ]; then
            SQLCMD=$fs_c
            return 0
        fi
    done
    fail "sqlcmd bulunamadi. SQL Server komut satiri araclarini (mssql-tools) kurun veya sqlcmd'yi PATH'e ekleyin."
}

# T-SQL quoting: identifiers in brackets with ] doubled, texts as N'...' with ' doubled.
qident() {
    printf '[%s]' "$(printf '%s' "$1" | sed 's/]/]]/g')"
}

qtext() {
    printf "N'%s'" "$(printf '%s' "$1" | sed "s/'/''/g")"
}

# Runs a T-SQL batch. Result sets go to $WORK/out.txt, errors to $WORK/err.txt.
run_sql() { # sql
    printf '%s\n' "$1" >"$WORK/query.sql"
    # -b: non-zero exit on an error; -r0: errors to stderr; -W/-s TAB/-w: parseable rows.
    set -- -S "$SERVER" -d master -b -r0 -W -w 65535 -s "$TAB" -l 30 -i "$WORK/query.sql"
    if [ -n "$USER_NAME" ]; then
        set -- -U "$USER_NAME" "$@"
    else
        set -- -E "$@"
    fi
    # The password goes into the child's environment only, never onto a command line.
    (
        if [ -n "$PASSWORD" ]; then
            SQLCMDPASSWORD=$PASSWORD
            export SQLCMDPASSWORD
        else
            unset SQLCMDPASSWORD
        fi
        exec "$SQLCMD" "$@"
    ) </dev/null >"$WORK/out.txt" 2>"$WORK/err.txt" &
    CHILD=$!
    wait "$CHILD"
    rs_rc=$?
    CHILD=
    return "$rs_rc"
}

# The server's error text of the last run_sql, one line, without the "Msg n, Level n" headers.
sql_error() {
    se_txt=$(grep -v -E '^Msg [0-9]+, Level [0-9]+, State [0-9]+' "$WORK/err.txt" 2>/dev/null)
    se_txt=$(one_line "$se_txt")
    if [ -z "$se_txt" ]; then
        se_txt=$(one_line "$(tail -n 5 "$WORK/out.txt" 2>/dev/null)")
    fi
    [ -n "$se_txt" ] || se_txt="sqlcmd hata verdi."
    printf '%s' "$se_txt"
}

# First result set of out.txt that has the given columns, as a JSON array of objects.
# A column written "?Name" may be missing (older servers); it is then left out.
sql_table() { # columns...
    st_want=$(printf '%s,' "$@")
    awk -F "$TAB" -v want="${st_want%,}" '
        BEGIN { n = split(want, w, ",") }
        state == 0 {
            split("", idx)
            for (i = 1; i <= NF; i++) idx[$i] = i
            ok = 1
            for (j = 1; j <= n; j++) {
                c = w[j]; opt = (substr(c, 1, 1) == "?"); if (opt) c = substr(c, 2)
                if (!(c in idx) && !opt) ok = 0
            }
            if (ok) state = 1
            next
        }
        state == 1 { state = 2; next }
        state == 2 {
            if ($0 == "") exit
            line = ""
            for (j = 1; j <= n; j++) {
                c = w[j]; if (substr(c, 1, 1) == "?") c = substr(c, 2)
                v = (c in idx) ? $(idx[c]) : "\001"
                line = line (j > 1 ? "\t" : "") v
            }
            print line
        }' "$WORK/out.txt" |
        jq -R -s -c --arg cols "${st_want%,}" '
            ($cols | split(",") | map(ltrimstr("?"))) as $c
            | split("\n") | map(select(length > 0) | split("\t") as $v
                | [range(0; $c | length) | select(($v[.] // "") != "\u0001") | {($c[.]): ($v[.] // "")}]
                | add // {})'
}

nullable() { # jq filter fragment: "NULL" printed by sqlcmd becomes empty
    printf '%s' 'if . == null or . == "NULL" then "" else . end'
}

mode_test() {
    run_sql "SET NOCOUNT ON;
SELECT CAST(@@SERVERNAME AS nvarchar(256)) AS ServerName,
       CAST(SERVERPROPERTY('ProductVersion') AS nvarchar(128)) AS ProductVersion,
       CAST(SERVERPROPERTY('Edition') AS nvarchar(128)) AS Edition;" ||
        fail "SQL Server baglantisi basarisiz: $(sql_error)"
    sql_table ServerName ProductVersion Edition >"$WORK/t.json"
    mt_name=$(jq -r '.[0].ServerName // ""' "$WORK/t.json")
    mt_ver=$(jq -r '.[0].ProductVersion // ""' "$WORK/t.json")
    mt_ed=$(jq -r '.[0].Edition // ""' "$WORK/t.json")
    if [ -z "$mt_ver" ]; then
        fail "SQL Server yaniti okunamadi: $(one_line "$(head -c 300 "$WORK/out.txt")")"
    fi
    set_str serverName "$mt_name"
    set_str productVersion "$mt_ver"
    set_str edition "$mt_ed"
    finish_ok "SQL Server baglantisi basarili: $mt_name (surum $mt_ver, $mt_ed)."
}

mode_list_databases() {
    ld_filter=
    # master, tempdb, model and msdb are ids 1 to 4; tempdb can never be backed up.
    if [ "$(jbool "$WORK/payload.json" includeSystem)" != true ]; then
        ld_filter="
  AND database_id > 4"
    fi
    run_sql "SET NOCOUNT ON;
SELECT name AS DatabaseName
FROM sys.databases
WHERE name <> N'tempdb'
  AND state_desc = N'ONLINE'
  AND source_database_id IS NULL
  AND is_in_standby = 0$ld_filter
ORDER BY name;" || fail "Veritabani listesi alinamadi: $(sql_error)"
    ld_list=$(sql_table DatabaseName | jq -c 'map(.DatabaseName)')
    set_json databases "$ld_list"
    finish_ok "$(printf '%s' "$ld_list" | jq -r length) veritabani bulundu."
}

require_database_name() {
    DB_NAME=$(jget_trim "$WORK/payload.json" databaseName)
    [ -n "$DB_NAME" ] || fail "Veritabani adi (databaseName) verilmedi."
    has_ctl "$DB_NAME" && fail "Veritabani adi gecersiz karakter iceriyor."
}

mode_tde_status() {
    require_database_name
    set_str databaseName "$DB_NAME"
    set_json tdeSupported false
    set_json tdeIsEncrypted false
    set_json tdeDetailAvailable false
    set_str tdeThumbprint ""
    set_str tdeCertName ""
    set_str tdeError ""
    # sys.databases is readable by every login; the key view needs VIEW SERVER STATE.
    run_sql "SET NOCOUNT ON;
SELECT name AS DatabaseName, CAST(is_encrypted AS int) AS IsEncrypted
FROM sys.databases
WHERE name = $(qtext "$DB_NAME");" || {
        set_str tdeError "$(sql_error)"
        fail "TDE durumu sorgulanamadi: $(sql_error)"
    }
    sql_table DatabaseName IsEncrypted >"$WORK/db.json"
    if [ "$(jq length "$WORK/db.json")" = 0 ]; then
        set_str tdeError "Veritabani bulunamadi: $DB_NAME"
        fail "Veritabani bulunamadi: $DB_NAME"
    fi
    td_flag=$(jq -r '.[0].IsEncrypted' "$WORK/db.json")
    set_json tdeSupported true

    run_sql "SET NOCOUNT ON;
SELECT CAST(k.encryption_state AS int) AS EncryptionState,
       CONVERT(varchar(130), k.encryptor_thumbprint, 2) AS Thumbprint,
       COALESCE(c.name, a.name) AS CertName
FROM sys.dm_database_encryption_keys AS k
LEFT JOIN master.sys.certificates AS c ON c.thumbprint = k.encryptor_thumbprint
LEFT JOIN master.sys.asymmetric_keys AS a ON a.thumbprint = k.encryptor_thumbprint
WHERE k.database_id = DB_ID($(qtext "$DB_NAME"));"
    td_rc=$?
    if [ "$td_rc" != 0 ]; then
        # Only the flag of sys.databases is known: encrypted or not, without the certificate.
        td_err="TDE anahtar ayrintisi okunamadi: $(sql_error)"
        set_str tdeError "$td_err"
        if [ "$td_flag" = 1 ]; then
            set_json tdeIsEncrypted true
            finish_ok "$DB_NAME veritabani TDE ile sifreli; sertifika ayrintisi okunamadi."
        fi
        finish_ok "$DB_NAME veritabani TDE ile sifreli degil (sys.databases); $td_err"
    fi
    sql_table EncryptionState Thumbprint CertName >"$WORK/key.json"
    td_state=$(jq -r '.[0].EncryptionState // ""' "$WORK/key.json")
    td_thumb=$(jq -r ".[0].Thumbprint // \"\" | $(nullable) | ascii_upcase" "$WORK/key.json")
    td_cert=$(jq -r ".[0].CertName // \"\" | $(nullable)" "$WORK/key.json")
    set_str tdeEncryptionState "$td_state"
    # States 2 to 6 (encrypting, encrypted, key change, decrypting, protection change)
    # all leave encrypted pages behind; 1 is a key without encryption.
    case $td_state in
    2 | 3 | 4 | 5 | 6) td_enc=true ;;
    *) if [ "$td_flag" = 1 ]; then td_enc=true; else td_enc=false; fi ;;
    esac
    set_json tdeIsEncrypted "$td_enc"
    if [ "$td_enc" != true ]; then
        finish_ok "$DB_NAME veritabani TDE ile sifreli degil."
    fi
    if [ -z "$td_thumb" ]; then
        set_str tdeError "Sifreleme anahtarinin sertifika bilgisi bulunamadi."
        finish_ok "$DB_NAME veritabani TDE ile sifreli; sertifika bilgisi bulunamadi."
    fi
    set_json tdeDetailAvailable true
    set_str tdeThumbprint "$td_thumb"
    set_str tdeCertName "$td_cert"
    finish_ok "$DB_NAME veritabani TDE ile sifreli (sertifika: ${td_cert:-bilinmiyor}, thumbprint: $td_thumb)."
}

# The backup header: the file list with its TDE thumbprint, and the backup set itself.
read_backup_header() { # path
    set_str bakTdeThumbprint ""
    set_str bakTdeCheckError ""
    set_json bakFileList '[]'
    set_str bakFileListError ""
    set_str bakHeaderError ""
    if run_sql "SET NOCOUNT ON;
RESTORE FILELISTONLY FROM DISK = $(qtext "$1");"; then
        sql_table LogicalName PhysicalName Type '?TDEThumbprint' >"$WORK/files.json"
        set_json bakFileList "$(jq -c 'map({logicalName: .LogicalName, physicalName: .PhysicalName, type: .Type})' "$WORK/files.json")"
        if [ "$(jq length "$WORK/files.json")" = 0 ]; then
            set_str bakFileListError "Yedek dosyasinda veritabani dosyasi listesi bos."
            set_str bakTdeCheckError "Yedek dosyasinda veritabani dosyasi listesi bos."
        elif [ "$(jq 'all(has("TDEThumbprint"))' "$WORK/files.json")" != true ]; then
            set_str bakTdeCheckError "Sunucu yedek basliginda TDEThumbprint bilgisi vermiyor."
        else
            # Same form as tdeStatus: hexadecimal, upper case, without 0x.
            set_str bakTdeThumbprint "$(jq -r "map(.TDEThumbprint | $(nullable) | ltrimstr(\"0x\") | ltrimstr(\"0X\")
                | ascii_upcase | select(length > 0)) | first // \"\"" "$WORK/files.json")"
        fi
    else
        rb_err=$(sql_error)
        set_str bakFileListError "Yedek dosya listesi okunamadi: $rb_err"
        set_str bakTdeCheckError "Yedek basligi okunamadi: $rb_err"
    fi
    if run_sql "SET NOCOUNT ON;
RESTORE HEADERONLY FROM DISK = $(qtext "$1");"; then
        sql_table DatabaseName BackupType >"$WORK/head.json"
        set_str bakDatabaseName "$(jq -r '.[0].DatabaseName // ""' "$WORK/head.json")"
        case $(jq -r '.[0].BackupType // ""' "$WORK/head.json") in
        1) set_str bakBackupType Full ;;
        5) set_str bakBackupType Diff ;;
        *) set_str bakBackupType "$(jq -r '.[0].BackupType // ""' "$WORK/head.json")" ;;
        esac
    else
        set_str bakHeaderError "Yedek basligi (HEADERONLY) okunamadi: $(sql_error)"
    fi
}

mode_backup() {
    require_database_name
    bk_dir=$(jget_trim "$WORK/payload.json" backupDirectory)
    [ -n "$bk_dir" ] || bk_dir=$(jget_trim "$WORK/config.json" backupOutputDir)
    [ -n "$bk_dir" ] || fail "Yedek klasoru verilmedi (backupDirectory ve backupOutputDir bos)."
    bk_name=$(jget_trim "$WORK/payload.json" backupFileName)
    [ -n "$bk_name" ] || fail "Yedek dosya adi (backupFileName) verilmedi."
    case $bk_name in
    */* | *\\*) fail "Yedek dosya adi klasor icermemeli: $bk_name" ;;
    esac
    if has_ctl "$bk_dir" || has_ctl "$bk_name"; then
        fail "Yedek yolu gecersiz karakter iceriyor."
    fi
    bk_type=$(jget_trim "$WORK/payload.json" backupType | tr '[:upper:]' '[:lower:]')
    case $bk_type in
    "" | full) bk_type=Full ;;
    diff | differential) bk_type=Diff ;;
    *) fail "Gecersiz yedek turu (backupType): $(jget "$WORK/payload.json" backupType)" ;;
    esac
    bk_compress=$(jbool "$WORK/payload.json" useCompression)

    # The path is the SQL Server machine's: a Windows server gets back-slashes.
    case $bk_dir in
    */*) bk_sep=/ ;;
    *\\*) bk_sep=\\ ;;
    *) bk_sep=/ ;;
    esac
    while :; do
        case $bk_dir in
        ?*/ | ?*\\) bk_dir=${bk_dir%?} ;;
        *) break ;;
        esac
    done
    bk_path=$bk_dir$bk_sep$bk_name
    set_str backupFilePath "$bk_path"
    set_str backupType "$bk_type"

    bk_note=
    bk_try=1
    while :; do
        bk_with="FORMAT, INIT, CHECKSUM"
        if [ "$bk_type" = Diff ]; then
            bk_with="DIFFERENTIAL, $bk_with, NAME = N'Brevanto Differential Backup'"
        else
            bk_with="$bk_with, NAME = N'Brevanto Full Backup'"
        fi
        if [ "$bk_compress" = true ]; then
            bk_with="$bk_with, COMPRESSION"
        else
            bk_with="$bk_with, NO_COMPRESSION"
        fi
        if run_sql "SET NOCOUNT ON;
BACKUP DATABASE $(qident "$DB_NAME")
TO DISK = $(qtext "$bk_path")
WITH $bk_with;"; then
            break
        fi
        # Express and Web editions refuse COMPRESSION (error 1844): back up uncompressed.
        if [ "$bk_compress" = true ] && [ "$bk_try" = 1 ] &&
            grep -q -E '^Msg 1844,|COMPRESSION is not supported' "$WORK/err.txt"; then
            bk_compress=false
            bk_try=2
            bk_note=" Bu SQL Server surumu sikistirmayi desteklemiyor; yedek sikistirmasiz alindi."
            continue
        fi
        set_json compressed "$bk_compress"
        fail "Veritabani yedegi alinamadi ($DB_NAME): $(sql_error)"
    done
    set_json compressed "$bk_compress"
    read_backup_header "$bk_path"
    if [ "$bk_type" = Diff ]; then bk_kind="fark"; else bk_kind="tam"; fi
    if [ "$bk_compress" = true ]; then bk_kind="$bk_kind, sikistirmali"; fi
    finish_ok "Veritabani yedegi alindi ($bk_kind): $bk_path.$bk_note"
}

# ---------------------------------------------------------------- main

start_script "$@"
load_json "$CONFIG_PATH" "Ayar" "$WORK/config.json"
if [ -n "$PAYLOAD_PATH" ]; then
    load_json "$PAYLOAD_PATH" "Veri" "$WORK/payload.json"
else
    printf '{}' >"$WORK/payload.json"
fi
SERVER=$(jget_trim "$WORK/config.json" server)
USER_NAME=$(jget_trim "$WORK/config.json" userName)
PASSWORD=$(jget "$WORK/config.json" password)

case $MODE in
test | listDatabases | tdeStatus | backup) ;;
*) EXIT_CODE=2 && fail "Bilinmeyen mod: $MODE (test, listDatabases, tdeStatus veya backup olmali)." ;;
esac
[ -n "$SERVER" ] || fail "SQL Server adi (server) ayarlarda bos."
find_sqlcmd

case $MODE in
test) mode_test ;;
listDatabases) mode_list_databases ;;
tdeStatus) mode_tde_status ;;
backup) mode_backup ;;
esac
