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

# ---------------------------------------------------------------- common part
# (kept the same in every script of this folder; each script stands alone)

TAB=$(printf '\t')
BOM=$(printf '\357\273\277')
RESULT_PATH=
RESULT_EXTRA='{}'
RESULT_WRITTEN=0
WORK=
PARTIAL=
CHILD=
EXIT_CODE=1

write_result() { # success(true|false) message
    wr_json=$(jq -cn --argjson s "$1" --arg m "$2" --argjson x "$RESULT_EXTRA" \
        '{success: $s, message: $m} + $x') ||
        wr_json='{"success":false,"message":"Sonuc JSON nesnesi olusturulamadi."}'
    if [ -z "$RESULT_PATH" ]; then
        printf '%s\n' "-ResultPath verilmedi; sonuc yazilamadi: $2" >&2
        return 1
    fi
    if ! printf '%s\n' "$wr_json" >"$RESULT_PATH"; then
        printf '%s\n' "Sonuc dosyasi yazilamadi: $RESULT_PATH" >&2
        return 1
    fi
    RESULT_WRITTEN=1
}

finish_ok() { # message
    write_result true "$1" || exit 2
    exit 0
}

fail() { # message
    write_result false "$1" || exit 2
    exit "$EXIT_CODE"
}

set_str() { # key value
    RESULT_EXTRA=$(jq -cn --argjson r "$RESULT_EXTRA" --arg k "$1" --arg v "$2" '$r + {($k): $v}')
}

set_json() { # key json-value
    RESULT_EXTRA=$(jq -cn --argjson r "$RESULT_EXTRA" --arg k "$1" --argjson v "$2" '$r + {($k): $v}')
}

on_exit() {
    oe_rc=$?
    if [ "$RESULT_WRITTEN" = 0 ] && [ -n "$RESULT_PATH" ]; then
        write_result false "Script beklenmedik sekilde sonlandi (cikis kodu $oe_rc)."
    fi
    # A half-written output is never left where the engine would take it for a backup.
    [ -n "$PARTIAL" ] && rm -rf "$PARTIAL"
    [ -n "$WORK" ] && rm -rf "$WORK"
}

on_signal() {
    [ -n "$CHILD" ] && kill "$CHILD" 2>/dev/null
    fail "Script bir sinyal ile durduruldu."
}

# Runs a command in the background so that a signal reaches us while it works.
# Its standard streams are the caller's redirections.
run_child() {
    "$@" &
    CHILD=$!
    wait "$CHILD"
    rc_child=$?
    CHILD=
    return "$rc_child"
}

# Reads one JSON object from a UTF-8 file (byte-order mark allowed) into $3, compact.
load_json() { # path label destination
    if [ ! -f "$1" ]; then
        fail "$2 dosyasi bulunamadi: $1"
    fi
    if ! LC_ALL=C sed "1s/^$BOM//" "$1" >"$WORK/load.json" 2>/dev/null; then
        fail "$2 dosyasi okunamadi: $1"
    fi
    if ! jq -c -s 'if length == 1 and (.[0] | type) == "object" then .[0]
                   else error("tek bir JSON nesnesi bekleniyordu") end' \
        "$WORK/load.json" >"$3" 2>"$WORK/load.err"; then
        fail "$2 dosyasi gecerli bir JSON nesnesi degil: $(head -c 300 "$WORK/load.err" | tr '\n' ' ')"
    fi
}

jget() { # file key -> text (null and missing give empty)
    jq -r --arg k "$2" '.[$k] | if . == null then "" elif type == "string" then . else tostring end' "$1"
}

jget_trim() { # file key -> trimmed text
    jq -r --arg k "$2" '.[$k] | if . == null then "" elif type == "string" then . else tostring end
        | sub("^\\s+"; "") | sub("\\s+$"; "")' "$1"
}

jbool() { # file key -> true|false (JSON true or the text "true" in any case)
    jq -r --arg k "$2" '.[$k] | if . == true then "true"
        elif type == "string" and ascii_downcase == "true" then "true" else "false" end' "$1"
}

has_ctl() { # text -> true when it holds a line break or another control character
    case $1 in *[[:cntrl:]]*) return 0 ;; esac
    return 1
}

one_line() { # text -> one line, runs of blanks folded, trimmed
    printf '%s' "$1" | tr '\r\n\t' '   ' | sed -e 's/  */ /g' -e 's/^ //' -e 's/ $//'
}

parse_args() {
    BAD_ARG=
    MODE=
    CONFIG_PATH=
    PAYLOAD_PATH=
    while [ $# -gt 0 ]; do
        pa_opt=$(printf '%s' "$1" | tr '[:upper:]' '[:lower:]')
        case $pa_opt in
        -mode | -configpath | -payloadpath | -resultpath)
            if [ $# -lt 2 ]; then
                [ -n "$BAD_ARG" ] || BAD_ARG="$1 parametresinin degeri verilmedi."
                shift
                continue
            fi
            case $pa_opt in
            -mode) MODE=$2 ;;
            -configpath) CONFIG_PATH=$2 ;;
            -payloadpath) PAYLOAD_PATH=$2 ;;
            -resultpath) RESULT_PATH=$2 ;;
            esac
            shift 2
            ;;
        *)
            [ -n "$BAD_ARG" ] || BAD_ARG="Bilinmeyen parametre: $1"
            shift
            ;;
        esac
    done
}

start_script() { # "$@" of the script
    parse_args "$@"
    if [ -z "$RESULT_PATH" ]; then
        printf '%s\n' "Kullanim: $0 -Mode MOD -ConfigPath DOSYA -PayloadPath DOSYA -ResultPath DOSYA" >&2
        exit 2
    fi
    if ! command -v jq >/dev/null 2>&1; then
        # Without jq no JSON can be built: a fixed text, no message interpolated.
        printf '%s\n' '{"success":false,"message":"jq bulunamadi; JSON islemleri icin jq kurulu olmali."}' \
            >"$RESULT_PATH"
        exit 1
    fi
    trap on_exit EXIT
    trap on_signal HUP INT TERM
    if ! WORK=$(mktemp -d "${TMPDIR:-/tmp}/brevanto.XXXXXX"); then
        WORK=
        fail "Gecici klasor olusturulamadi."
    fi
    if [ -n "$BAD_ARG" ]; then
        EXIT_CODE=2
        fail "$BAD_ARG"
    fi
}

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
