#!/bin/sh
# Copies a file that another process may hold open, for the folder backup.
#
#   /bin/sh CopyLockedFile.sh -Mode copy -ConfigPath FILE -PayloadPath FILE -ResultPath FILE
#
# Config:  {} (none)
# Payload: sourcePath, destinationPath
# Result:  success, message, backupFilePath (the copy), consistent
# Exit code: 0 success, 1 failure, 2 bad command line.
#
# POSIX locks are advisory, so a file held open (even locked) by a writer can be read. What
# a shadow copy gives on Windows, a point-in-time image, is approached here: a reflink clone
# where the file system offers one, and a copy repeated while the source changed under it.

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

# ---------------------------------------------------------------- copy

absolute() { # path -> absolute path
    case $1 in
    /*) printf '%s' "$1" ;;
    *) printf '%s/%s' "$(pwd)" "$1" ;;
    esac
}

# Size, modification and change time: any write in between changes one of them.
signature() { # path
    stat -L -c '%s %y %z %i' "$1" 2>/dev/null || ls -lnL "$1" 2>/dev/null
}

copy_once() { # source destination
    # A clone is an atomic image of the file on btrfs/xfs; elsewhere GNU cp copies plainly.
    if cp --reflink=auto "$1" "$2" 2>"$WORK/cp.err"; then
        return 0
    fi
    cp "$1" "$2" 2>"$WORK/cp.err"
}

mode_copy() {
    cp_src=$(jget_trim "$WORK/payload.json" sourcePath)
    cp_dst=$(jget_trim "$WORK/payload.json" destinationPath)
    [ -n "$cp_src" ] || fail "Kaynak dosya yolu (sourcePath) verilmedi."
    [ -n "$cp_dst" ] || fail "Hedef dosya yolu (destinationPath) verilmedi."
    [ -e "$cp_src" ] || fail "Kaynak dosya bulunamadi: $cp_src"
    [ -f "$cp_src" ] || fail "Kaynak bir dosya degil: $cp_src"
    [ -r "$cp_src" ] || fail "Kaynak dosya okunamiyor (izin yok): $cp_src"
    cp_dst=$(absolute "$cp_dst")
    case $cp_dst in
    */) fail "Hedef yol bir dosya adi ile bitmeli: $cp_dst" ;;
    esac
    [ -d "$cp_dst" ] && fail "Hedef yol bir klasor: $cp_dst"
    if [ -e "$cp_dst" ] && [ "$cp_src" -ef "$cp_dst" ]; then
        fail "Kaynak ve hedef ayni dosya: $cp_src"
    fi
    cp_dir=$(dirname "$cp_dst")
    mkdir -p "$cp_dir" 2>/dev/null || fail "Hedef klasor olusturulamadi: $cp_dir"
    PARTIAL=$(mktemp "$cp_dir/.brevanto-copy.XXXXXX" 2>/dev/null) || {
        PARTIAL=
        fail "Hedef klasore yazilamiyor: $cp_dir"
    }

    cp_consistent=false
    cp_try=0
    while [ "$cp_try" -lt 3 ]; do
        cp_try=$((cp_try + 1))
        cp_before=$(signature "$cp_src")
        copy_once "$cp_src" "$PARTIAL" ||
            fail "Dosya kopyalanamadi: $cp_src: $(one_line "$(cat "$WORK/cp.err")")"
        cp_after=$(signature "$cp_src")
        if [ -n "$cp_before" ] && [ "$cp_before" = "$cp_after" ]; then
            cp_consistent=true
            break
        fi
    done
    mv -f "$PARTIAL" "$cp_dst" || fail "Kopya yerine tasinamadi: $cp_dst"
    PARTIAL=
    set_str backupFilePath "$cp_dst"
    set_json consistent "$cp_consistent"
    if [ "$cp_consistent" = true ]; then
        finish_ok "Dosya kopyalandi: $cp_dst"
    fi
    finish_ok "Dosya kopyalandi ancak kaynak kopyalama sirasinda degismeye devam etti; kopya tutarsiz olabilir: $cp_dst"
}

# ---------------------------------------------------------------- main

start_script "$@"
if [ -n "$CONFIG_PATH" ]; then
    load_json "$CONFIG_PATH" "Ayar" "$WORK/config.json"
fi
[ -n "$PAYLOAD_PATH" ] || fail "Veri dosyasi (-PayloadPath) verilmedi."
load_json "$PAYLOAD_PATH" "Veri" "$WORK/payload.json"

case $MODE in
copy) mode_copy ;;
*) EXIT_CODE=2 && fail "Bilinmeyen mod: $MODE (copy olmali)." ;;
esac
