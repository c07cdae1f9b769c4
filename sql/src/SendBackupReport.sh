#!/bin/sh
# Sends the backup report mail, optionally after a POP3 sign-in (POP before SMTP).
#
#   /bin/sh SendBackupReport.sh -ConfigPath FILE -PayloadPath FILE -ResultPath FILE
#
# Config:  host, port, useSSL, userName, password, fromAddress, fromName, toAddresses,
#          popBeforeSmtp, pop3Host, pop3Port
# Payload: subject, body, isHtml
# Result:  {"success":true,"message":"Mail gonderildi."} and exit code 0, or success false
#          with the reason and exit code 1 (2 for a bad command line).
#
# SMTP goes through curl. With useSSL the connection is encrypted: port 465 speaks TLS from
# the start, every other port upgrades with STARTTLS and refuses to go on without it.
# The password reaches curl through a private config file, never its command line.

umask 077

# @preamble

# ---------------------------------------------------------------- POP before SMTP

CR=$(printf '\r')

# One answer line from the POP3 server, without its CR, into POP_LINE.
pop_read() {
    POP_LINE=
    if ! IFS= read -r POP_LINE <&4; then
        [ -n "$POP_LINE" ] || return 1
    fi
    POP_LINE=${POP_LINE%"$CR"}
    return 0
}

pop_close() {
    exec 3>&- 4<&-
    if [ -n "$POP_PID" ]; then
        kill "$POP_PID" 2>/dev/null
        wait "$POP_PID" 2>/dev/null
    fi
    POP_PID=
    CHILD=
}

pop_no_answer() {
    exec 3>&-
    wait "$POP_PID"
    pn_rc=$?
    POP_PID=
    CHILD=
    exec 4<&-
    case $pn_rc in
    6 | 7 | 28)
        fail "POP3 sunucusuna baglanilamadi ($POP_HOST:$POP_PORT): $(one_line "$(sed 's/^curl: ([0-9]*) //' "$WORK/pop.err")")"
        ;;
    esac
    fail "POP3 sunucusu yanit vermedi."
}

# Plain TCP through curl's telnet handler: curl sends what we write and hands back what the
# server says, line by line, so each answer is read before the next command goes out.
# "-T ." reads our side without blocking, so an answer that comes late still gets through
# (a blocking read would hold it back until our next line); -N passes it on at once.
# --max-time would bring the blocking wait back, hence timeout(1) bounds the dialogue.
pop_before_smtp() {
    mkfifo "$WORK/pop.in" "$WORK/pop.out" || fail "POP3 baglantisi icin gecici dosya olusturulamadi."
    set -- curl -sS -N -T . --connect-timeout 30 "telnet://$(url_host "$POP_HOST"):$POP_PORT"
    if command -v timeout >/dev/null 2>&1; then
        set -- timeout 120 "$@"
    fi
    "$@" <"$WORK/pop.in" >"$WORK/pop.out" 2>"$WORK/pop.err" &
    POP_PID=$!
    CHILD=$POP_PID
    exec 3>"$WORK/pop.in" 4<"$WORK/pop.out"

    pop_read || pop_no_answer
    case $POP_LINE in
    +OK*) ;;
    *)
        pop_close
        fail "POP3 giris yaniti basarisiz: $POP_LINE"
        ;;
    esac
    for pb_step in USER PASS QUIT; do
        case $pb_step in
        USER) pb_cmd="USER $SMTP_USER" ;;
        PASS) pb_cmd="PASS $SMTP_PASSWORD" ;;
        QUIT) pb_cmd=QUIT ;;
        esac
        printf '%s\r\n' "$pb_cmd" >&3 2>/dev/null || pop_no_answer
        pop_read || pop_no_answer
        case $POP_LINE in
        +OK*) ;;
        *)
            pop_close
            fail "POP3 yaniti basarisiz: $POP_LINE"
            ;;
        esac
    done
    pop_close
}

# ---------------------------------------------------------------- SMTP

url_host() { # host -> host for a URL (IPv6 literals in brackets)
    case $1 in
    \[*) printf '%s' "$1" ;;
    *:*) printf '[%s]' "$1" ;;
    *) printf '%s' "$1" ;;
    esac
}

# curl config syntax: a value in double quotes with \ and " escaped.
curl_quote() {
    printf '"%s"' "$(printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g')"
}

# The whole message, CR LF line ends: RFC 2047 words for non-ASCII header texts, body
# in Base64 so that no line is too long and no byte is altered on the way.
build_message() { # output file
    jq -n -j \
        --slurpfile cfg "$WORK/config.json" --slurpfile msg "$WORK/payload.json" \
        --argjson rcpt "$RECIPIENTS" --arg date "$(LC_ALL=C date '+%a, %d %b %Y %H:%M:%S %z')" \
        --arg msgid "$MESSAGE_ID" '
        def bytes: if . < 128 then 1 elif . < 2048 then 2 elif . < 65536 then 3 else 4 end;
        def flat: gsub("[\\r\\n\\t]+"; " ");
        # Encoded words of at most 45 bytes (60 Base64 characters), never splitting a character.
        def words:
            explode
            | reduce .[] as $c ({done: [], cur: [], len: 0};
                ($c | bytes) as $n
                | if .len + $n > 45 then .done += [.cur] | .cur = [$c] | .len = $n
                  else .cur += [$c] | .len += $n end)
            | (.done + [.cur]) | map(select(length > 0) | "=?UTF-8?B?" + (implode | @base64) + "?=")
            | join("\r\n ");
        def htext: flat | if test("[^ -~]") then words else . end;
        def lines76: [range(0; length; 76) as $i | .[$i:$i + 76]] | join("\r\n");
        ($cfg[0]) as $c | ($msg[0]) as $m
        | ($c.fromAddress // "" | flat | sub("^\\s+"; "") | sub("\\s+$"; "")) as $from
        | ($c.fromName // "" | tostring | flat | sub("^\\s+"; "") | sub("\\s+$"; "")) as $name
        | (if $name == "" then "<" + $from + ">"
           elif ($name | test("^[A-Za-z0-9 ._-]+$")) then "\"" + $name + "\" <" + $from + ">"
           else ($name | words) + " <" + $from + ">" end) as $fromhdr
        | (if $m.isHtml == true or (($m.isHtml | tostring | ascii_downcase) == "true")
           then "text/html" else "text/plain" end) as $type
        | "From: " + $fromhdr + "\r\n"
          + "To: " + ($rcpt | map("<" + . + ">") | join(",\r\n ")) + "\r\n"
          + "Subject: " + ($m.subject // "" | tostring | htext) + "\r\n"
          + "Date: " + $date + "\r\n"
          + "Message-ID: " + $msgid + "\r\n"
          + "MIME-Version: 1.0\r\n"
          + "Content-Type: " + $type + "; charset=UTF-8\r\n"
          + "Content-Transfer-Encoding: base64\r\n"
          + "\r\n"
          + ($m.body // "" | tostring | @base64 | lines76) + "\r\n"' >"$1"
}

# curl's reason, and the mail server's last refusal when there was one.
smtp_error() {
    se_curl=$(grep '^curl: ([0-9]*)' "$WORK/smtp.log" | tail -n 1 | sed 's/^curl: ([0-9]*) //')
    se_server=$(grep -E '^< [45][0-9][0-9][ -]' "$WORK/smtp.log" | tail -n 1 | sed 's/^< //')
    se_text=$(one_line "$se_curl")
    [ -n "$se_text" ] || se_text="curl cikis kodu $1"
    if [ -n "$se_server" ]; then
        se_text="$se_text (sunucu yaniti: $(one_line "$se_server"))"
    fi
    printf '%s' "$se_text"
}

write_curl_config() { # with-user(true|false)
    {
        printf 'url = %s\n' "$(curl_quote "$SMTP_URL")"
        printf 'mail-from = %s\n' "$(curl_quote "$FROM_ADDRESS")"
        printf '%s' "$RECIPIENTS" | jq -r '.[]' | while IFS= read -r wc_r; do
            printf 'mail-rcpt = %s\n' "$(curl_quote "$wc_r")"
        done
        if [ "$1" = true ]; then
            printf 'user = %s\n' "$(curl_quote "$SMTP_USER:$SMTP_PASSWORD")"
        fi
        if [ "$USE_SSL" = true ]; then
            printf 'ssl-reqd\n'
        fi
    } >"$WORK/curl.cfg"
}

run_curl_smtp() {
    # -v only to learn the server's refusal; the log stays in the private folder.
    run_child curl -sS -v --connect-timeout 30 --max-time 600 -K "$WORK/curl.cfg" \
        --upload-file "$WORK/mail.eml" </dev/null >/dev/null 2>"$WORK/smtp.log"
}

send_mail() {
    if [ "$USE_SSL" = true ] && [ "$SMTP_PORT" = 465 ]; then
        SMTP_URL="smtps://$(url_host "$SMTP_HOST"):$SMTP_PORT"
    else
        SMTP_URL="smtp://$(url_host "$SMTP_HOST"):$SMTP_PORT"
    fi
    build_message "$WORK/mail.eml" || fail "Mail metni olusturulamadi."
    if [ -n "$SMTP_USER" ]; then sm_auth=true; else sm_auth=false; fi
    write_curl_config "$sm_auth"
    run_curl_smtp
    sm_rc=$?
    # A server that offers no AUTH mechanism (typical after POP before SMTP) takes the mail without
    # a sign-in; curl refuses to go on unsigned (67), so it is asked once more without one.
    if [ "$sm_rc" = 67 ] && [ "$sm_auth" = true ] && ! grep -q -E '^< 250[- ]AUTH[ =] *[A-Za-z0-9]' "$WORK/smtp.log"; then
        write_curl_config false
        run_curl_smtp
        sm_rc=$?
    fi
    [ "$sm_rc" = 0 ] || fail "SMTP gonderimi basarisiz: $(smtp_error "$sm_rc")"
}

# ---------------------------------------------------------------- main

trap '' PIPE
start_script "$@"
[ -n "$CONFIG_PATH" ] || fail "Ayar dosyasi (-ConfigPath) verilmedi."
[ -n "$PAYLOAD_PATH" ] || fail "Mesaj dosyasi (-PayloadPath) verilmedi."
load_json "$CONFIG_PATH" "Ayar" "$WORK/config.json"
load_json "$PAYLOAD_PATH" "Mesaj" "$WORK/payload.json"
command -v curl >/dev/null 2>&1 || fail "curl bulunamadi; mail gondermek icin curl kurulu olmali."

SMTP_HOST=$(jget_trim "$WORK/config.json" host)
SMTP_PORT=$(jget_trim "$WORK/config.json" port)
USE_SSL=$(jbool "$WORK/config.json" useSSL)
SMTP_USER=$(jget_trim "$WORK/config.json" userName)
SMTP_PASSWORD=$(jget "$WORK/config.json" password)
FROM_ADDRESS=$(jget_trim "$WORK/config.json" fromAddress)
POP_ENABLED=$(jbool "$WORK/config.json" popBeforeSmtp)
POP_HOST=$(jget_trim "$WORK/config.json" pop3Host)
POP_PORT=$(jget_trim "$WORK/config.json" pop3Port)
POP_PID=

[ -n "$SMTP_HOST" ] || fail "SMTP sunucusu (host) belirtilmemis."
case $SMTP_PORT in
'' | *[!0-9]* | 0) fail "Gecersiz SMTP port numarasi: $SMTP_PORT" ;;
esac
[ -n "$FROM_ADDRESS" ] || fail "Gonderen adresi (fromAddress) belirtilmemis."
if has_ctl "$SMTP_HOST$FROM_ADDRESS$SMTP_USER$SMTP_PASSWORD$POP_HOST"; then
    fail "Mail ayarlari gecersiz karakter iceriyor."
fi
# Recipients are split at ";" and ",", trimmed, empty ones dropped.
RECIPIENTS=$(jq -c '.toAddresses // "" | tostring | [splits("[;,]") | sub("^\\s+"; "") | sub("\\s+$"; "")
    | select(length > 0)]' "$WORK/config.json")
[ "$RECIPIENTS" != "[]" ] || fail "Alici adresi (toAddresses) belirtilmemis."
if [ "$(printf '%s' "$RECIPIENTS" | jq 'any(.[]; (explode | any(. < 32)) or test("[<>]"))')" = true ]; then
    fail "Alici adresi gecersiz karakter iceriyor."
fi
MESSAGE_ID="<$(date +%s).$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')@${FROM_ADDRESS##*@}>"

if [ "$POP_ENABLED" = true ]; then
    [ -n "$POP_HOST" ] || fail "POP3 sunucusu (pop3Host) belirtilmemis."
    case $POP_PORT in
    '' | *[!0-9]* | 0) fail "Gecersiz POP3 port numarasi: $POP_PORT" ;;
    esac
    pop_before_smtp
fi
send_mail
finish_ok "Mail gonderildi."
