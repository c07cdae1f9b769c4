#!/bin/sh
# Firebird backups for the backup engine, through gbak.
#
#   /bin/sh BackupFirebird.sh -Mode test|backup -ConfigPath FILE -PayloadPath FILE -ResultPath FILE
#
# Config:  server, port, userName, password, gbackPath, backupOutputDir
# Payload: backup: databasePath, backupDirectory, backupFileName
# Always writes one JSON object to -ResultPath (success, message, mode keys).
# Exit code: 0 success, 1 failure, 2 bad command line.
#
# An empty server name means direct access to the local database file (embedded, no
# server needed); otherwise gbak goes through that server as server[/port]:path.
# User and password reach gbak through ISC_USER / ISC_PASSWORD in the child's environment.

umask 077

# @preamble

# ---------------------------------------------------------------- Firebird

find_gbak() {
    fg_path=$(jget_trim "$WORK/config.json" gbackPath)
    if [ -n "$fg_path" ]; then
        if [ -d "$fg_path" ]; then
            fg_path=${fg_path%/}/gbak
        fi
        if [ -f "$fg_path" ] && [ -x "$fg_path" ]; then
            GBAK=$fg_path
            return 0
        fi
        fail "gbak bulunamadi: $fg_path (Firebird ayarlarindaki gbak yolu)."
    fi
    if GBAK=$(command -v gbak 2>/dev/null) && [ -n "$GBAK" ]; then
        return 0
    fi
    for fg_c in /opt/firebird/bin/gbak /usr/local/firebird/bin/gbak /usr/lib/firebird/bin/gbak; do
        if [ -x "$fg_c" ]; then
            GBAK=$fg_c
            return 0
        fi
    done
    fail "gbak bulunamadi. Firebird ayarlarinda gbak yolunu verin veya gbak'i PATH'e ekleyin."
}

# What gbak and fbsvcmgr open: the local file, or server[/port]:name through a server.
fb_target() { # database path or service name
    if [ -z "$FB_SERVER" ]; then
        printf '%s' "$1"
    elif [ -n "$FB_PORT" ] && [ "$FB_PORT" != 0 ]; then
        printf '%s/%s:%s' "$FB_SERVER" "$FB_PORT" "$1"
    else
        printf '%s:%s' "$FB_SERVER" "$1"
    fi
}

# Runs a Firebird tool; its output (both streams) lands in $WORK/fb.out.
run_fb() { # program args...
    (
        if [ -n "$FB_USER" ]; then
            ISC_USER=$FB_USER
            export ISC_USER
        else
            unset ISC_USER
        fi
        if [ -n "$FB_PASSWORD" ]; then
            ISC_PASSWORD=$FB_PASSWORD
            export ISC_PASSWORD
        else
            unset ISC_PASSWORD
        fi
        exec "$@"
    ) </dev/null >"$WORK/fb.out" 2>&1 &
    CHILD=$!
    wait "$CHILD"
    rf_rc=$?
    CHILD=
    return "$rf_rc"
}

# The tool's reason from $WORK/fb.out, one line, without gbak's prefixes.
fb_error() {
    fe_txt=$(grep -v -E '^gbak: ?Exiting before completion' "$WORK/fb.out" 2>/dev/null |
        sed -e 's/^gbak: *ERROR: *//' -e 's/^gbak: *//')
    fe_txt=$(one_line "$fe_txt")
    [ -n "$fe_txt" ] || fe_txt="cikti yok"
    printf '%s' "$fe_txt"
}

absolute() { # path -> absolute path
    case $1 in
    /*) printf '%s' "$1" ;;
    *) printf '%s/%s' "$(pwd)" "$1" ;;
    esac
}

mode_test() {
    set_str gbakPath "$GBAK"
    # gbak -z prints its version and then complains about the missing files.
    run_fb "$GBAK" -z
    ft_ver=$(sed -n 's/.*gbak version //p' "$WORK/fb.out" | head -n 1)
    [ -n "$ft_ver" ] || fail "gbak calistirilamadi ($GBAK): $(fb_error)"
    set_str gbakVersion "$ft_ver"

    ft_dir=$(jget_trim "$WORK/config.json" backupOutputDir)
    if [ -n "$ft_dir" ]; then
        mkdir -p "$ft_dir" 2>/dev/null || fail "Yedek klasoru olusturulamadi: $ft_dir"
        ft_probe=$(mktemp "$ft_dir/.brevanto-test.XXXXXX" 2>/dev/null) ||
            fail "Yedek klasorune yazilamiyor: $ft_dir"
        rm -f "$ft_probe"
    fi

    if [ -z "$FB_SERVER" ]; then
        finish_ok "gbak calisiyor (surum $ft_ver). Sunucu adi bos: veritabani dosyalarina dogrudan (yerel) erisilecek."
    fi
    ft_svc="$(dirname "$GBAK")/fbsvcmgr"
    if [ ! -x "$ft_svc" ]; then
        ft_svc=$(command -v fbsvcmgr 2>/dev/null)
    fi
    if [ -z "$ft_svc" ]; then
        finish_ok "gbak calisiyor (surum $ft_ver). fbsvcmgr bulunamadigi icin $FB_SERVER sunucusuna giris denenmedi."
    fi
    # The service manager checks the server, the port and the user in one short call.
    run_fb "$ft_svc" "$(fb_target service_mgr)" info_server_version ||
        fail "Firebird sunucusuna baglanilamadi ($(fb_target service_mgr)): $(fb_error)"
    ft_sver=$(sed -n 's/^Server version: *//p' "$WORK/fb.out" | head -n 1)
    set_str serverVersion "$ft_sver"
    finish_ok "Firebird baglantisi basarili: $FB_SERVER (sunucu $ft_sver, gbak $ft_ver)."
}

mode_backup() {
    set_str gbakPath "$GBAK"
    fb_db=$(jget_trim "$WORK/payload.json" databasePath)
    [ -n "$fb_db" ] || fail "Firebird veritabani yolu (databasePath) verilmedi."
    fb_dir=$(jget_trim "$WORK/payload.json" backupDirectory)
    [ -n "$fb_dir" ] || fb_dir=$(jget_trim "$WORK/config.json" backupOutputDir)
    [ -n "$fb_dir" ] || fail "Yedek klasoru verilmedi (backupDirectory ve backupOutputDir bos)."
    fb_name=$(jget_trim "$WORK/payload.json" backupFileName)
    if [ -z "$fb_name" ]; then
        fb_name=$(basename "$fb_db")
        fb_name="${fb_name%.*}_.fbk"
    fi
    case $fb_name in
    */*) fail "Yedek dosya adi klasor icermemeli: $fb_name" ;;
    esac
    if has_ctl "$fb_db" || has_ctl "$fb_dir" || has_ctl "$fb_name"; then
        fail "Veritabani veya yedek yolu gecersiz karakter iceriyor."
    fi
    fb_dir=$(absolute "$fb_dir")
    while :; do
        case $fb_dir in
        ?*/) fb_dir=${fb_dir%/} ;;
        *) break ;;
        esac
    done
    mkdir -p "$fb_dir" 2>/dev/null || fail "Yedek klasoru olusturulamadi: $fb_dir"

    # gbak writes into a private folder beside the target; only a complete file is moved
    # over the previous backup, so a failed run leaves that one intact.
    PARTIAL=$(mktemp -d "$fb_dir/.brevanto-gbak.XXXXXX" 2>/dev/null) || {
        PARTIAL=
        fail "Yedek klasorune yazilamiyor: $fb_dir"
    }
    run_fb "$GBAK" -b "$(fb_target "$fb_db")" "$PARTIAL/$fb_name" ||
        fail "Firebird yedegi alinamadi ($fb_db): $(fb_error)"
    [ -s "$PARTIAL/$fb_name" ] || fail "gbak bitti ancak yedek dosyasi olusmadi: $fb_dir/$fb_name"
    mv -f "$PARTIAL/$fb_name" "$fb_dir/$fb_name" || fail "Yedek dosyasi yerine tasinamadi: $fb_dir/$fb_name"
    rm -rf "$PARTIAL"
    PARTIAL=
    set_str backupFilePath "$fb_dir/$fb_name"
    finish_ok "Firebird yedegi alindi: $fb_dir/$fb_name"
}

# ---------------------------------------------------------------- main

start_script "$@"
load_json "$CONFIG_PATH" "Ayar" "$WORK/config.json"
if [ -n "$PAYLOAD_PATH" ]; then
    load_json "$PAYLOAD_PATH" "Veri" "$WORK/payload.json"
else
    printf '{}' >"$WORK/payload.json"
fi
FB_SERVER=$(jget_trim "$WORK/config.json" server)
FB_PORT=$(jget_trim "$WORK/config.json" port)
FB_USER=$(jget_trim "$WORK/config.json" userName)
FB_PASSWORD=$(jget "$WORK/config.json" password)

case $MODE in
test | backup) ;;
*) EXIT_CODE=2 && fail "Bilinmeyen mod: $MODE (test veya backup olmali)." ;;
esac
case $FB_PORT in
*[!0-9]*) fail "Gecersiz Firebird port numarasi: $FB_PORT" ;;
esac
find_gbak

case $MODE in
test) mode_test ;;
backup) mode_backup ;;
esac
