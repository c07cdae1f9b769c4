"""SendBackupReport.sh against real mail servers on loopback."""
import email
import email.policy
import json
import os
import shutil
import stat
import tempfile
import unittest
from pathlib import Path

from mailservers import DovecotPop3, ScriptedPop3, SmtpServer, make_certificate, tls_context
from scripttest import BASE_TOOLS, PYTHON, ScriptTestCase, free_port

SUCCESS_TEXT = '{"success":true,"message":"Mail gonderildi."}'
SUBJECT = "[BAŞARILI] Kora Cloud Backup - Muhasebe <Gece> & Şube"
BODY = ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body style=\"margin:0\">"
        "<table><tr><td>Gorev Adi</td><td>Muhasebe &lt;Gece&gt; &amp; Şube — İş Günü</td></tr></table>"
        + "<p>" + "ğüşıöç " * 200 + "</p>"
        + "<p>.satir basinda nokta</p>\r\n.\r\n<p>son</p></body></html>")


def parse(raw):
    return email.message_from_bytes(raw, policy=email.policy.default)


class SendBackupReportTest(ScriptTestCase):
    @classmethod
    def setUpClass(cls):
        cls.class_tmp = Path(tempfile.mkdtemp(prefix="brevanto-mail-"))
        cls.cert, cls.key = make_certificate(cls.class_tmp)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.class_tmp, ignore_errors=True)

    def smtp(self, **options):
        server = SmtpServer(**options)
        self.addCleanup(server.stop)
        return server

    def pop3(self, **options):
        server = ScriptedPop3(**options)
        self.addCleanup(server.stop)
        return server

    def config(self, smtp, **changes):
        config = {"host": "127.0.0.1", "port": smtp.port if smtp else free_port(), "useSSL": False,
                  "userName": "", "password": "", "fromAddress": "yedek@zelvo.com.tr",
                  "fromName": "Zelvo Yedekleme Şirketi", "toAddresses": "ali@ornek.com.tr",
                  "popBeforeSmtp": False, "pop3Host": "", "pop3Port": 110}
        config.update(changes)
        return config

    def send(self, config, payload=None, env=None, path=None):
        if payload is None:
            payload = {"subject": SUBJECT, "body": BODY, "isHtml": True}
        return self.run_script("SendBackupReport", None, config, payload, env=env, path=path)

    def assert_sent(self, run):
        self.assert_success(run)
        self.assertEqual(run.result_text.strip(), SUCCESS_TEXT, run.describe())

    # ------------------------------------------------------------------ SMTP

    def test_message_headers_recipients_and_html_body(self):
        smtp = self.smtp()
        run = self.send(self.config(smtp, toAddresses=" ali@ornek.com.tr; veli@ornek.com.tr ,ayse@ornek.com.tr;; ,"))
        self.assert_sent(run)
        [msg] = smtp.messages
        self.assertEqual(msg["mail_from"], "yedek@zelvo.com.tr")
        self.assertEqual(msg["rcpt_tos"], ["ali@ornek.com.tr", "veli@ornek.com.tr", "ayse@ornek.com.tr"])
        self.assertIsNone(msg["login"])
        mail = parse(msg["content"])
        self.assertEqual(mail["From"].addresses[0].display_name, "Zelvo Yedekleme Şirketi")
        self.assertEqual(mail["From"].addresses[0].addr_spec, "yedek@zelvo.com.tr")
        self.assertEqual([a.addr_spec for a in mail["To"].addresses],
                         ["ali@ornek.com.tr", "veli@ornek.com.tr", "ayse@ornek.com.tr"])
        self.assertEqual(str(mail["Subject"]), SUBJECT)
        self.assertIn("=?UTF-8?B?", msg["content"].decode("ascii").split("\r\n\r\n")[0])
        self.assertEqual(mail.get_content_type(), "text/html")
        self.assertEqual(mail.get_content_charset(), "utf-8")
        self.assertEqual(mail.get_content(), BODY)
        self.assertIsNotNone(mail["Date"].datetime)
        self.assertRegex(mail["Message-ID"], r"^<\d+\.[0-9a-f]{16}@zelvo\.com\.tr>$")
        # Every line of what travelled stays within the SMTP limit.
        self.assertLessEqual(max(len(line) for line in msg["content"].split(b"\r\n")), 998)

    def test_subject_and_sender_name_forms(self):
        long_subject = "[HATALI] Kora Cloud Backup - " + "Çok uzun görev adı ğüşiöç " * 8
        cases = [
            ("ascii subject stays plain", {}, "[HATALI] Kora Cloud Backup - Gece", "Zelvo", "Zelvo"),
            ("long non-ASCII subject", {}, long_subject, "Zelvo", "Zelvo"),
            ("subject with line break", {}, "Satir\r\nBcc: kotu@ornek.com", "Zelvo", "Zelvo"),
            ("name with quote", {}, "Konu", 'Zelvo "Yedek"', 'Zelvo "Yedek"'),
            ("no sender name", {}, "Konu", "", ""),
        ]
        for label, _, subject, name, shown in cases:
            with self.subTest(label):
                smtp = self.smtp()
                run = self.send(self.config(smtp, fromName=name),
                                {"subject": subject, "body": "<p>x</p>", "isHtml": True})
                self.assert_sent(run)
                mail = parse(smtp.messages[0]["content"])
                self.assertEqual(str(mail["Subject"]), " ".join(subject.replace("\r\n", " ").split())
                                 if "\r\n" in subject else subject)
                self.assertIsNone(mail["Bcc"])
                self.assertEqual(mail["From"].addresses[0].display_name, shown)
                if subject.isascii() and "\r" not in subject:
                    self.assertIn(f"Subject: {subject}\r\n".encode(), smtp.messages[0]["content"])

    def test_plain_text_body_when_not_html(self):
        smtp = self.smtp()
        self.assert_sent(self.send(self.config(smtp), {"subject": "Konu", "body": "düz metin", "isHtml": False}))
        mail = parse(smtp.messages[0]["content"])
        self.assertEqual(mail.get_content_type(), "text/plain")
        self.assertEqual(mail.get_content(), "düz metin")

    def test_sign_in(self):
        password = 'p"a\\ss:w Ş'
        cases = [
            ("right password", "rapor@zelvo.com.tr", password, True, None),
            ("wrong password", "rapor@zelvo.com.tr", "yanlis", False, "535"),
            ("no user name", "", "", False, "530"),
        ]
        for label, user, pw, ok, code in cases:
            with self.subTest(label):
                smtp = self.smtp(users={"rapor@zelvo.com.tr": password})
                run = self.send(self.config(smtp, userName=user, password=pw))
                if ok:
                    self.assert_sent(run)
                    self.assertEqual(smtp.messages[0]["login"], b"rapor@zelvo.com.tr")
                else:
                    self.assert_failure(run, "SMTP gonderimi basarisiz: ", f"(sunucu yaniti: {code}")
                    self.assertEqual(smtp.messages, [])

    def test_password_stays_off_the_command_line(self):
        smtp = self.smtp(users={"rapor": "Gizli-Parola-42"})
        record = self.tmp / "curl-calls.jsonl"
        wrappers = self.tmp / "wrappers"
        wrappers.mkdir()
        curl = wrappers / "curl"
        curl.write_text("#!/usr/bin/python3\nimport json, os, sys\n"
                        f"open({str(record)!r}, 'a').write(json.dumps(sys.argv) + '\\n')\n"
                        f"os.execv({shutil.which('curl')!r}, sys.argv)\n")
        curl.chmod(0o755)
        run = self.send(self.config(smtp, userName="rapor", password="Gizli-Parola-42"),
                        path=f"{wrappers}:{os.environ['PATH']}")
        self.assert_sent(run)
        calls = record.read_text()
        self.assertIn("--upload-file", calls)
        self.assertNotIn("Gizli-Parola-42", calls)

    def test_starttls(self):
        env = {"CURL_CA_BUNDLE": str(self.cert)}
        cases = [
            ("useSSL upgrades with STARTTLS", True, True, env, None),
            ("server demands STARTTLS, useSSL off", False, True, env, "530"),
            ("certificate not trusted", True, True, {"CURL_CA_BUNDLE": None, "SSL_CERT_FILE": None}, "certificate"),
        ]
        for label, use_ssl, require, run_env, failure in cases:
            with self.subTest(label):
                smtp = self.smtp(tls_context=tls_context(self.cert, self.key), require_starttls=require)
                run = self.send(self.config(smtp, useSSL=use_ssl), env=run_env)
                if failure is None:
                    self.assert_sent(run)
                    self.assertTrue(smtp.messages[0]["tls"])
                else:
                    self.assert_failure(run, "SMTP gonderimi basarisiz: ", failure)

    def test_ssl_required_but_server_offers_no_starttls(self):
        smtp = self.smtp()
        run = self.send(self.config(smtp, useSSL=True))
        self.assert_failure(run, "SMTP gonderimi basarisiz: ")
        self.assertEqual(smtp.messages, [])

    def test_smtp_server_not_reachable(self):
        run = self.send(self.config(None))
        self.assert_failure(run, "SMTP gonderimi basarisiz: Failed to connect to 127.0.0.1 port")

    def test_setting_errors(self):
        cases = [
            ({"host": " "}, "SMTP sunucusu (host) belirtilmemis."),
            ({"port": 0}, "Gecersiz SMTP port numarasi: 0"),
            ({"fromAddress": ""}, "Gonderen adresi (fromAddress) belirtilmemis."),
            ({"toAddresses": " ; , "}, "Alici adresi (toAddresses) belirtilmemis."),
            ({"toAddresses": "a@b.c; <x@y.z>"}, "Alici adresi gecersiz karakter iceriyor."),
            ({"popBeforeSmtp": True, "pop3Host": ""}, "POP3 sunucusu (pop3Host) belirtilmemis."),
            ({"popBeforeSmtp": True, "pop3Host": "127.0.0.1", "pop3Port": 0}, "Gecersiz POP3 port numarasi: 0"),
        ]
        smtp = self.smtp()
        for change, message in cases:
            with self.subTest(change=change):
                self.assert_failure(self.send(self.config(smtp, **change)), message)
        self.assertEqual(smtp.messages, [])

    def test_missing_curl(self):
        smtp = self.smtp()
        run = self.send(self.config(smtp), path=self.tool_path(*BASE_TOOLS))
        self.assert_failure(run, "curl bulunamadi")

    # ------------------------------------------------------------------ POP before SMTP

    def pop_config(self, smtp, pop_port, **changes):
        return self.config(smtp, popBeforeSmtp=True, pop3Host="127.0.0.1", pop3Port=pop_port,
                           userName="posta@ornek.com.tr", password="Gizli-123", **changes)

    def test_pop3_answers_that_stop_the_mail(self):
        cases = [
            ("greeting refused", {"greeting": "-ERR mesgul"}, "POP3 giris yaniti basarisiz: -ERR mesgul"),
            ("user refused", {"replies": {"USER": "-ERR kullanici yok"}}, "POP3 yaniti basarisiz: -ERR kullanici yok"),
            ("password refused", {"replies": {"PASS": "-ERR [AUTH] hatali parola"}},
             "POP3 yaniti basarisiz: -ERR [AUTH] hatali parola"),
            ("quit refused", {"replies": {"QUIT": "-ERR hata"}}, "POP3 yaniti basarisiz: -ERR hata"),
            ("silent server", {"greeting": None}, "POP3 sunucusu yanit vermedi."),
            ("closed after user", {"replies": {"USER": None}}, "POP3 sunucusu yanit vermedi."),
            ("closed after password", {"replies": {"PASS": None}}, "POP3 sunucusu yanit vermedi."),
        ]
        for label, script, message in cases:
            with self.subTest(label):
                smtp = self.smtp()
                pop = self.pop3(**script)
                run = self.send(self.pop_config(smtp, pop.port))
                self.assert_failure(run)
                self.assertEqual(run.result["message"], message, run.describe())
                self.assertEqual(smtp.messages, [])

    def test_pop3_dialogue_precedes_the_mail(self):
        smtp = self.smtp()
        pop = self.pop3()
        run = self.send(self.pop_config(smtp, pop.port))
        self.assert_sent(run)
        self.assertEqual(pop.received, ["USER posta@ornek.com.tr", "PASS Gizli-123", "QUIT"])
        self.assertLess(pop.sessions[0], smtp.messages[0]["seq"])

    def test_pop3_server_not_reachable(self):
        smtp = self.smtp()
        run = self.send(self.pop_config(smtp, free_port()))
        self.assert_failure(run, f"POP3 sunucusuna baglanilamadi (127.0.0.1:", "Failed to connect")
        self.assertEqual(smtp.messages, [])


class DovecotPopBeforeSmtpTest(ScriptTestCase):
    """The success path against a real POP3 server."""

    @classmethod
    def setUpClass(cls):
        cls.class_tmp = Path(tempfile.mkdtemp(prefix="brevanto-dovecot-"))
        cls.class_tmp.chmod(0o711)
        cls.dovecot = DovecotPop3(cls.class_tmp / "dovecot", {"posta@ornek.com.tr": "Gizli-123"})

    @classmethod
    def tearDownClass(cls):
        cls.dovecot.stop()
        shutil.rmtree(cls.class_tmp, ignore_errors=True)

    def config(self, smtp, password):
        return {"host": "127.0.0.1", "port": smtp.port, "useSSL": False, "userName": "posta@ornek.com.tr",
                "password": password, "fromAddress": "yedek@zelvo.com.tr", "fromName": "Zelvo",
                "toAddresses": "ali@ornek.com.tr", "popBeforeSmtp": True, "pop3Host": "127.0.0.1",
                "pop3Port": self.dovecot.port}

    def test_sign_in_then_mail(self):
        smtp = SmtpServer()
        self.addCleanup(smtp.stop)
        before = len(self.dovecot.logins())
        run = self.run_script("SendBackupReport", None, self.config(smtp, "Gizli-123"),
                              {"subject": SUBJECT, "body": BODY, "isHtml": True})
        self.assert_success(run)
        self.assertEqual(run.result_text.strip(), SUCCESS_TEXT)
        logins = self.dovecot.logins()[before:]
        self.assertEqual(len(logins), 1, logins)
        self.assertIn("user=<posta@ornek.com.tr>, method=PLAIN", logins[0])
        self.assertEqual(len(smtp.messages), 1)

    def test_wrong_password_stops_the_mail(self):
        smtp = SmtpServer()
        self.addCleanup(smtp.stop)
        run = self.run_script("SendBackupReport", None, self.config(smtp, "yanlis"),
                              {"subject": SUBJECT, "body": BODY, "isHtml": True})
        self.assert_failure(run)
        self.assertEqual(run.result["message"], "POP3 yaniti basarisiz: -ERR [AUTH] Authentication failed.")
        self.assertEqual(smtp.messages, [])


if __name__ == "__main__":
    unittest.main()
