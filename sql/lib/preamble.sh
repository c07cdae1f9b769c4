# ---------------------------------------------------------------- common part
# (the same in every script of this folder: the build assembles it in, each script stands alone)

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
