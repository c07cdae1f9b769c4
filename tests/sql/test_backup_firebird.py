"""BackupFirebird.sh with the real Firebird tools: local database files (embedded access)
and a private Firebird server that the test starts on a loopback port."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from scripttest import BASE_TOOLS, ScriptTestCase, free_port

FIREBIRD_LIB = Path("/usr/lib/x86_64-linux-gnu/firebird/3.0")
SERVER_BINARY = Path("/usr/sbin/firebird")
PASSWORD = "Gizli-123"
ROWS = [(1, "Merkez"), (2, "Şube Ödeme"), (3, "It's \"quoted\"")]


def isql(sql, database=None, env=None):
    args = ["isql-fb", "-q", "-ch", "UTF8", "-user", "SYSDBA"]
    if database:
        args.append(str(database))
    proc = subprocess.run(args, input=sql.encode("utf-8"), capture_output=True, env=env, timeout=60)
    if proc.returncode != 0 or b"Statement failed" in proc.stderr:
        raise AssertionError(f"isql-fb failed: {proc.stderr.decode('utf-8', 'replace')}")
    return proc.stdout.decode("utf-8")


def embedded_env():
    """The system's Firebird configuration, whatever the test process inherited."""
    env = dict(os.environ)
    for key in ("FIREBIRD", "FIREBIRD_LOCK", "ISC_USER", "ISC_PASSWORD"):
        env.pop(key, None)
    return env


def create_database(path):
    def lit(s):
        return "'" + s.replace("'", "''") + "'"
    inserts = "\n".join(f"INSERT INTO SUBE (ID, AD) VALUES ({i}, {lit(n)});" for i, n in ROWS)
    isql(f"CREATE DATABASE {lit(str(path))} DEFAULT CHARACTER SET UTF8;\n"
         "CREATE TABLE SUBE (ID INTEGER NOT NULL PRIMARY KEY, AD VARCHAR(60));\n"
         f"{inserts}\nCOMMIT;\n", env=embedded_env())


def restore_and_read(fbk, folder):
    """Restores the .fbk with gbak -c into a new database and reads the rows back."""
    restored = Path(folder) / "restored.fdb"
    proc = subprocess.run(["gbak", "-c", str(fbk), str(restored), "-user", "SYSDBA"], capture_output=True,
                          env=embedded_env(), timeout=60)
    if proc.returncode != 0:
        raise AssertionError(f"gbak -c failed: {proc.stdout!r} {proc.stderr!r}")
    out = isql("SET LIST ON;\nSELECT ID, AD FROM SUBE ORDER BY ID;\n", restored, env=embedded_env())
    rows, current = [], {}
    for line in out.splitlines():
        if not line.strip():
            continue
        key, _, value = line.partition(" ")
        current[key] = value.strip()
        if key == "AD":
            rows.append((int(current["ID"]), current["AD"]))
    return rows


class PrivateFirebirdServer:
    """A Firebird server with its own root folder, security database and loopback port."""

    def __init__(self, root):
        self.root = Path(root)
        self.port = free_port()
        (self.root / "lock").mkdir(parents=True)
        for name in ("plugins", "intl", "UDF", "lib", "firebird.msg"):
            (self.root / name).symlink_to(FIREBIRD_LIB / name)
        security = self.root / "security3.fdb"
        (self.root / "firebird.conf").write_text(
            f"RemoteServicePort = {self.port}\nRemoteBindAddress = 127.0.0.1\n"
            f"SecurityDatabase = {security}\nUserManager = Srp\nAuthServer = Srp\n")
        self.env = embedded_env()
        self.env.update(FIREBIRD=str(self.root), FIREBIRD_LOCK=str(self.root / "lock"))
        isql(f"CREATE DATABASE '{security}';\n", env=self.env)
        isql(f"CREATE USER SYSDBA PASSWORD '{PASSWORD}' USING PLUGIN Srp;\nCOMMIT;\n", security, env=self.env)
        self.log = open(self.root / "server.log", "wb")
        self.process = subprocess.Popen([str(SERVER_BINARY)], env=self.env, stdout=self.log, stderr=self.log)
        self.wait_until_listening()

    def wait_until_listening(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f"firebird server ended: {(self.root / 'server.log').read_text()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)  # polling a server we started, not a fixed pause
        raise AssertionError("firebird server did not start listening")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


class BackupFirebirdTest(ScriptTestCase):
    @classmethod
    def setUpClass(cls):
        cls.server_root = Path(tempfile.mkdtemp(prefix="brevanto-fbserver-"))
        cls.server = PrivateFirebirdServer(cls.server_root / "root")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.server_root, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.db = self.tmp / "data" / "MUHASEBE.FDB"
        self.db.parent.mkdir()
        create_database(self.db)
        self.out = self.tmp / "yedek"

    def config(self, **changes):
        config = {"server": "", "port": 0, "userName": "SYSDBA", "password": PASSWORD, "gbackPath": "",
                  "backupOutputDir": ""}
        config.update(changes)
        return config

    def server_config(self, **changes):
        return self.config(server="127.0.0.1", port=self.server.port, **changes)

    def payload(self, **changes):
        payload = {"databasePath": str(self.db), "backupDirectory": str(self.out),
                   "backupFileName": "MUHASEBE_.fbk"}
        payload.update(changes)
        return payload

    def run_fb(self, mode, config, payload=None, path=None):
        return self.run_script("BackupFirebird", mode, config, payload, path=path,
                               env={"FIREBIRD": None, "FIREBIRD_LOCK": None, "ISC_USER": None, "ISC_PASSWORD": None})

    def assert_restorable(self, run):
        self.assert_success(run)
        fbk = Path(run.result["backupFilePath"])
        self.assertEqual(fbk, self.out / "MUHASEBE_.fbk")
        self.assertEqual(sorted(p.name for p in self.out.iterdir()), ["MUHASEBE_.fbk"])
        restore_dir = self.tmp / "restore"
        restore_dir.mkdir()
        self.assertEqual(restore_and_read(fbk, restore_dir), ROWS)

    # ------------------------------------------------------------------ backup

    def test_backup_of_a_local_file_restores_to_the_same_rows(self):
        run = self.run_fb("backup", self.config(), self.payload())
        self.assert_restorable(run)
        self.assertEqual(run.result["message"], f"Firebird yedegi alindi: {self.out / 'MUHASEBE_.fbk'}")
        self.assertEqual(os.stat(run.result["backupFilePath"]).st_mode & 0o077, 0)

    def test_backup_through_the_server_restores_to_the_same_rows(self):
        run = self.run_fb("backup", self.server_config(), self.payload())
        self.assert_restorable(run)

    def test_backup_overwrites_the_previous_file_of_the_same_name(self):
        self.out.mkdir()
        (self.out / "MUHASEBE_.fbk").write_text("eski yedek")
        run = self.run_fb("backup", self.config(), self.payload())
        self.assert_restorable(run)

    def test_output_folder_falls_back_to_the_configured_one(self):
        run = self.run_fb("backup", self.config(backupOutputDir=str(self.out)),
                          self.payload(backupDirectory=""))
        self.assert_restorable(run)

    def test_failures_carry_gbak_reason_and_keep_the_previous_backup(self):
        cases = [
            ("wrong password", self.server_config(password="yanlis"), {},
             "Your user name and password are not defined"),
            ("missing database, local", self.config(), {"databasePath": str(self.tmp / "YOK.FDB")},
             "No such file or directory"),
            ("missing database, server", self.server_config(), {"databasePath": str(self.tmp / "YOK.FDB")},
             "No such file or directory"),
            ("server not running", self.config(server="127.0.0.1", port=free_port()), {},
             "Unable to complete network request to host"),
        ]
        self.out.mkdir()
        previous = self.out / "MUHASEBE_.fbk"
        for label, config, change, reason in cases:
            with self.subTest(label):
                previous.write_text("onceki yedek")
                run = self.run_fb("backup", config, self.payload(**change))
                self.assert_failure(run, "Firebird yedegi alinamadi (", reason)
                self.assertNotIn("Exiting before completion", run.result["message"])
                self.assertEqual(previous.read_text(), "onceki yedek")
                self.assertEqual([p.name for p in self.out.iterdir()], ["MUHASEBE_.fbk"])

    def test_missing_gbak(self):
        tools = self.tool_path(*BASE_TOOLS)
        cases = [
            (self.config(gbackPath=str(self.tmp / "firebird" / "gbak")), None,
             f"gbak bulunamadi: {self.tmp / 'firebird' / 'gbak'}"),
            (self.config(), tools, "gbak bulunamadi. Firebird ayarlarinda gbak yolunu verin"),
        ]
        for config, path, message in cases:
            for mode in ("backup", "test"):
                with self.subTest(mode=mode, gbackPath=config["gbackPath"]):
                    run = self.run_fb(mode, config, self.payload(), path=path)
                    self.assert_failure(run, message)

    def test_gbak_path_may_name_the_program_or_its_folder(self):
        gbak = shutil.which("gbak")
        for value in (gbak, os.path.dirname(gbak)):
            with self.subTest(gbackPath=value):
                run = self.run_fb("backup", self.config(gbackPath=value), self.payload(),
                                  path=self.tool_path(*BASE_TOOLS))
                self.assert_success(run)
                self.assertEqual(run.result["gbakPath"], gbak)

    def test_password_travels_in_the_environment_not_on_the_command_line(self):
        record = self.tmp / "gbak-call.json"
        wrapper = self.tmp / "gbak-wrapper"
        wrapper.write_text("#!/usr/bin/python3\nimport json, os, sys\n"
                           f"json.dump({{'argv': sys.argv, 'user': os.environ.get('ISC_USER'), "
                           f"'password': os.environ.get('ISC_PASSWORD')}}, open({str(record)!r}, 'w'))\n"
                           f"os.execv({shutil.which('gbak')!r}, ['gbak'] + sys.argv[1:])\n")
        wrapper.chmod(0o755)
        run = self.run_fb("backup", self.server_config(gbackPath=str(wrapper)), self.payload())
        self.assert_restorable(run)
        call = json.loads(record.read_text())
        self.assertEqual(call["user"], "SYSDBA")
        self.assertEqual(call["password"], PASSWORD)
        self.assertFalse(any(PASSWORD in a for a in call["argv"]), call["argv"])
        self.assertEqual(call["argv"][1:3], ["-b", f"127.0.0.1/{self.server.port}:{self.db}"])

    def test_invalid_payloads(self):
        cases = [
            ({"databasePath": ""}, "Firebird veritabani yolu (databasePath) verilmedi."),
            ({"backupDirectory": ""}, "Yedek klasoru verilmedi"),
            ({"backupFileName": "x/y.fbk"}, "Yedek dosya adi klasor icermemeli"),
        ]
        for change, message in cases:
            with self.subTest(change=change):
                self.assert_failure(self.run_fb("backup", self.config(), self.payload(**change)), message)
        self.assert_failure(self.run_fb("backup", self.config(port="30a0"), self.payload()),
                            "Gecersiz Firebird port numarasi: 30a0")

    # ------------------------------------------------------------------ test

    def test_connection_test(self):
        blocker = self.tmp / "dosya"
        blocker.write_text("")
        cases = [
            ("local", self.config(), True, "gbak calisiyor (surum LI-V3.0"),
            ("server", self.server_config(), True, "Firebird baglantisi basarili: 127.0.0.1 (sunucu LI-V3.0"),
            ("wrong password", self.server_config(password="yanlis"), False,
             "Your user name and password are not defined"),
            ("server not running", self.config(server="127.0.0.1", port=free_port()), False,
             "Unable to complete network request to host"),
            ("output folder unusable", self.config(backupOutputDir=str(blocker / "alt")), False,
             "Yedek klasoru olusturulamadi"),
        ]
        for label, config, ok, message in cases:
            with self.subTest(label):
                run = self.run_fb("test", config)
                if ok:
                    self.assert_success(run)
                    self.assertIn(message, run.result["message"])
                else:
                    self.assert_failure(run, message)


if __name__ == "__main__":
    unittest.main()
