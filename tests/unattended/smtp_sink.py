"""A real SMTP server (aiosmtpd) on 127.0.0.1 for the report mail's end-to-end test.

    python3 smtp_sink.py SQL_TESTS_DIR OUT_DIR

Writes OUT_DIR/port once it listens and OUT_DIR/mail-N.json for each message received (before
the server accepts it), then serves until it is stopped by a signal."""
import email
import email.policy
import json
import os
import signal
import sys

sys.path.insert(0, sys.argv[1])
from mailservers import SmtpServer  # noqa: E402

OUT = sys.argv[2]


def write(name, text):
    tmp = os.path.join(OUT, "." + name + ".tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.rename(tmp, os.path.join(OUT, name))


class DiskList(list):
    def append(self, message):
        super().append(message)
        mail = email.message_from_bytes(message["content"], policy=email.policy.default)
        write(f"mail-{len(self)}.json", json.dumps({
            "mailFrom": message["mail_from"],
            "rcptTos": message["rcpt_tos"],
            "subject": str(mail["Subject"]),
            "from": str(mail["From"]),
            "to": [a.addr_spec for a in mail["To"].addresses],
            "contentType": mail.get_content_type(),
            "body": mail.get_content(),
        }))


server = SmtpServer()
server.recorder.messages = DiskList()
write("port", str(server.port))
signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
while True:
    signal.pause()
