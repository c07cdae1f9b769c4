"""Mail servers on loopback for the report-mail tests: a real SMTP server (aiosmtpd), a
scripted POP3 responder for the error paths and a private dovecot POP3 server."""
import asyncio
import grp
import itertools
import logging
import os
import pwd
import shutil
import socket
import ssl
import subprocess
import threading
import time
import warnings
from pathlib import Path

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

from scripttest import free_port

# aiosmtpd logs refused TLS handshakes with tracebacks; the tests check the outcome instead.
logging.getLogger("mail.log").setLevel(logging.CRITICAL)
logging.getLogger("asyncio").setLevel(logging.CRITICAL)

# Orders what the servers saw, across servers.
SEQUENCE = itertools.count(1)


def wait_for_port(port, process=None, log=None, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise AssertionError(f"server ended early: {Path(log).read_text() if log else ''}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)  # polling a server we started
    raise AssertionError(f"nothing listens on port {port}")


class _Recorder:
    def __init__(self):
        self.messages = []

    async def handle_DATA(self, server, session, envelope):
        self.messages.append({
            "seq": next(SEQUENCE),
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "content": envelope.original_content or envelope.content,
            "login": session.auth_data.login if session.auth_data is not None else None,
            "tls": session.ssl is not None,
        })
        return "250 2.0.0 Kuyruga alindi"


class SmtpServer:
    """aiosmtpd on 127.0.0.1 and an ephemeral port, in its own thread and event loop."""

    def __init__(self, users=None, tls_context=None, require_starttls=False):
        self.recorder = _Recorder()
        self.users = users or {}
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

        def factory():
            # AUTH without TLS is what the tests want; aiosmtpd warns about it.
            warnings.filterwarnings("ignore", "Requiring AUTH while not requiring TLS")
            return SMTP(self.recorder, hostname="smtp.test", tls_context=tls_context,
                        require_starttls=require_starttls, auth_required=bool(self.users),
                        auth_require_tls=False, authenticator=self.authenticate,
                        # Without users the server offers no AUTH at all.
                        auth_exclude_mechanism=None if self.users else ["LOGIN", "PLAIN"])

        async def start():
            return await self.loop.create_server(factory, "127.0.0.1", 0)

        self.server = asyncio.run_coroutine_threadsafe(start(), self.loop).result(30)
        self.port = self.server.sockets[0].getsockname()[1]

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and self.users.get(auth_data.login.decode("utf-8")) == auth_data.password.decode("utf-8"))
        # handled=False: the server itself answers a refusal with 535.
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    @property
    def messages(self):
        return self.recorder.messages

    def stop(self):
        async def close():
            self.server.close()
            await self.server.wait_closed()

        asyncio.run_coroutine_threadsafe(close(), self.loop).result(30)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(30)
        self.loop.close()


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1 and localhost; returns (cert, key) paths."""
    cert, key = Path(folder) / "smtp-cert.pem", Path(folder) / "smtp-key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key


def tls_context(cert, key):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(str(cert), str(key))
    return ctx


class ScriptedPop3:
    """A POP3 responder that answers from a script, for the error paths.

    replies: greeting and the answer to USER, PASS and QUIT; None closes the connection
    instead of answering, HOLD keeps it open in silence until stop()."""

    HOLD = "hold"

    def __init__(self, greeting="+OK POP3 hazir", replies=None):
        self.greeting = greeting
        self.replies = {"USER": "+OK", "PASS": "+OK giris tamam", "QUIT": "+OK gule gule"}
        self.replies.update(replies or {})
        self.received = []
        self.sessions = []
        self.released = threading.Event()
        self.peer_closed = threading.Event()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(5)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            try:
                self.handle(conn)
            finally:
                # A makefile() reader keeps the socket open after close(); shut it down.
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                conn.close()

    def handle(self, conn):
        self.sessions.append(next(SEQUENCE))
        if self.greeting is None:
            return
        if self.greeting == self.HOLD:
            conn.settimeout(0.05)
            while not self.released.is_set():
                try:
                    if conn.recv(100) == b"":
                        self.peer_closed.set()
                        return
                except socket.timeout:
                    continue
            return
        conn.sendall(self.greeting.encode() + b"\r\n")
        with conn.makefile("rb") as stream:
            self.converse(conn, stream)

    def converse(self, conn, stream):
        for raw in stream:
            line = raw.decode("utf-8").rstrip("\r\n")
            self.received.append(line)
            reply = self.replies.get(line.split(" ")[0].upper(), "-ERR bilinmeyen komut")
            if reply is None:
                return
            conn.sendall(reply.encode() + b"\r\n")
            if line.upper() == "QUIT":
                return

    def stop(self):
        self.released.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the accept() of the serving thread
        except OSError:
            pass
        self.sock.close()
        self.thread.join(10)
        if self.thread.is_alive():
            raise AssertionError("POP3 responder did not stop")


class DovecotPop3:
    """Debian's dovecot as a private POP3 server: own config, folders, users and port."""

    def __init__(self, folder, users):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True)
        self.port = free_port()
        root = os.geteuid() == 0
        me = pwd.getpwuid(os.geteuid())
        # As root, dovecot insists on unprivileged users for its login and mail processes.
        login_user = "dovenull" if root else me.pw_name
        internal_user = "dovecot" if root else me.pw_name
        mail_user = pwd.getpwnam(internal_user)
        home = self.folder / "home"
        for sub in ("run", "state", "home"):
            (self.folder / sub).mkdir()
        if root:
            self.folder.chmod(0o711)
            for parent in self.folder.parents:
                if parent.stat().st_mode & 0o001 == 0:
                    raise AssertionError(f"{parent} cannot be traversed by dovecot's users")
            os.chown(home, mail_user.pw_uid, mail_user.pw_gid)
        users_file = self.folder / "users"
        users_file.write_text("".join(f"{u}:{{PLAIN}}{p}\n" for u, p in users.items()))
        self.log = self.folder / "dovecot.log"
        (self.folder / "dovecot.conf").write_text(f"""
base_dir = {self.folder}/run
state_dir = {self.folder}/state
log_path = {self.log}
protocols = pop3
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
auth_failure_delay = 0
default_internal_user = {internal_user}
default_internal_group = {'dovecot' if root else grp.getgrgid(os.getegid()).gr_name}
default_login_user = {login_user}
first_valid_uid = 0
mail_location = maildir:{home}/%u/Maildir
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {users_file}
}}
userdb {{
  driver = static
  args = uid={mail_user.pw_uid} gid={mail_user.pw_gid} home={home}/%u
}}
service pop3-login {{
  chroot =
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {self.port}
  }}
}}
service anvil {{
  chroot =
}}
""")
        self.output = open(self.folder / "dovecot.out", "wb")
        self.process = subprocess.Popen([shutil.which("dovecot") or "/usr/sbin/dovecot", "-F", "-c",
                                         str(self.folder / "dovecot.conf")],
                                        stdout=self.output, stderr=self.output)
        wait_for_port(self.port, self.process, self.folder / "dovecot.out")

    def logins(self):
        return [line for line in self.log.read_text().splitlines() if "pop3-login: Info: Login: user=<" in line]

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.output.close()
