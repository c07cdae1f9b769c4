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

# @preamble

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
