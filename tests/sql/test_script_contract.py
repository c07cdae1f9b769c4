"""What every script of sql/ promises, whatever its task: one JSON result object, also on
every failure, exit codes, tolerant input files, private temporary files, signals."""
import json
import os
import signal
import subprocess
import time
import unittest

from mailservers import ScriptedPop3, wait_for_port
from scripttest import BASE_TOOLS, SQL_DIR, ScriptTestCase, write_exchange_file

# script, a mode it knows (None: the script has no -Mode)
SCRIPTS = [
    ("BackupDatabase", "test"),
    ("BackupFirebird", "test"),
    ("CopyLockedFile", "copy"),
    ("SendBackupReport", None),
]


class ScriptContractTest(ScriptTestCase):
    def args(self, mode, config, payload, result):
        args = [] if mode is None else ["-Mode", mode]
        return args + ["-ConfigPath", str(config), "-PayloadPath", str(payload), "-ResultPath", str(result)]

    def raw_run(self, script, args, env=None):
        run_env = dict(os.environ, TMPDIR=str(self.scratch))
        run_env.update(env or {})
        return subprocess.run(["/bin/sh", str(SQL_DIR / f"{script}.sh"), *args], capture_output=True,
                               env=run_env, timeout=60, cwd=self.tmp)

    def read_result(self, path):
        text = path.read_text(encoding="utf-8")
        self.assertEqual(len(text.strip().splitlines()), 1, text)
        result = json.loads(text)
        self.assertIsInstance(result, dict)
        self.assertEqual(list(result)[:2], ["success", "message"], text)
        return result

    def test_without_result_path_nothing_can_be_reported(self):
        for script, mode in SCRIPTS:
            with self.subTest(script):
                proc = self.raw_run(script, ["-Mode", "test"])
                self.assertEqual(proc.returncode, 2)
                self.assertIn(b"-ResultPath", proc.stderr)
                self.assertEqual(list(self.scratch.iterdir()), [])

    def test_input_file_problems_are_reported_in_the_result(self):
        payload = self.tmp / "payload.json"
        write_exchange_file(payload, {})
        broken = {
            "missing": None,
            "not json": b"\xef\xbb\xbf{server: 1}",
            "array": b"\xef\xbb\xbf[{}]",
            "two objects": b"{}{}",
            "empty": b"",
        }
        for script, mode in SCRIPTS:
            for label, content in broken.items():
                with self.subTest(script=script, config=label):
                    config = self.tmp / f"config-{script}-{label.replace(' ', '_')}.json"
                    if content is not None:
                        config.write_bytes(content)
                    result_path = self.tmp / "result.json"
                    proc = self.raw_run(script, self.args(mode, config, payload, result_path))
                    result = self.read_result(result_path)
                    self.assertIs(result["success"], False)
                    self.assertEqual(proc.returncode, 1, result)
                    if content is None:
                        self.assertEqual(result["message"], f"Ayar dosyasi bulunamadi: {config}")
                    else:
                        self.assertTrue(result["message"].startswith(
                            "Ayar dosyasi gecerli bir JSON nesnesi degil: "), result)
                    self.assertEqual(list(self.scratch.iterdir()), [])

    def test_config_without_byte_order_mark_is_read_too(self):
        config = self.tmp / "config.json"
        config.write_text(json.dumps({"server": "", "port": 0, "userName": "", "password": "", "gbackPath": "",
                                      "backupOutputDir": ""}), encoding="utf-8")
        payload = self.tmp / "payload.json"
        payload.write_text("{}", encoding="utf-8")
        result_path = self.tmp / "result.json"
        proc = self.raw_run("BackupFirebird", self.args("test", config, payload, result_path))
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIs(self.read_result(result_path)["success"], True)

    def test_bad_command_lines(self):
        config = self.tmp / "config.json"
        write_exchange_file(config, {})
        payload = self.tmp / "payload.json"
        write_exchange_file(payload, {})
        result_path = self.tmp / "result.json"
        for script, mode in SCRIPTS:
            cases = [("unknown parameter", self.args(mode, config, payload, result_path) + ["-Foo", "x"],
                      "Bilinmeyen parametre: -Foo"),
                     ("value missing", self.args(mode, config, payload, result_path) + ["-Mode"],
                      "-Mode parametresinin degeri verilmedi.")]
            if mode is not None:
                cases.append(("unknown mode", self.args("yedekle", config, payload, result_path),
                              "Bilinmeyen mod: yedekle"))
            for label, args, message in cases:
                with self.subTest(script=script, case=label):
                    proc = self.raw_run(script, args)
                    result = self.read_result(result_path)
                    self.assertEqual(proc.returncode, 2, result)
                    self.assertIs(result["success"], False)
                    self.assertIn(message, result["message"])

    def test_parameter_names_ignore_letter_case(self):
        config = self.tmp / "config.json"
        write_exchange_file(config, {})
        payload = self.tmp / "payload.json"
        source = self.tmp / "kaynak.txt"
        source.write_text("veri")
        write_exchange_file(payload, {"sourcePath": str(source), "destinationPath": str(self.tmp / "kopya.txt")})
        result_path = self.tmp / "result.json"
        proc = self.raw_run("CopyLockedFile", ["-mode", "copy", "-CONFIGPATH", str(config), "-payloadpath",
                                               str(payload), "-resultPath", str(result_path)])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIs(self.read_result(result_path)["success"], True)

    def test_without_jq_a_fixed_result_is_written(self):
        config = self.tmp / "config.json"
        write_exchange_file(config, {})
        payload = self.tmp / "payload.json"
        write_exchange_file(payload, {})
        tools = self.tool_path(*[t for t in BASE_TOOLS if t != "jq"])
        for script, mode in SCRIPTS:
            with self.subTest(script):
                result_path = self.tmp / f"result-{script}.json"
                proc = self.raw_run(script, self.args(mode, config, payload, result_path), env={"PATH": tools})
                self.assertEqual(proc.returncode, 1)
                self.assertEqual(json.loads(result_path.read_text()),
                                 {"success": False, "message": "jq bulunamadi; JSON islemleri icin jq kurulu olmali."})

    def test_messages_with_quotes_backslashes_and_line_breaks_stay_valid_json(self):
        odd = 'C:\\Veri\\"Gizli" klasör\\\'x\'\t{}\\u0041'
        run = self.run_script("CopyLockedFile", "copy", {}, {"sourcePath": odd, "destinationPath": "kopya"})
        self.assert_failure(run)
        self.assertEqual(run.result["message"], f"Kaynak dosya bulunamadi: {odd}")

    def test_a_signal_ends_the_script_with_a_result_and_stops_its_child(self):
        pop = ScriptedPop3(greeting=ScriptedPop3.HOLD)
        self.addCleanup(pop.stop)
        config = self.tmp / "config.json"
        write_exchange_file(config, {"host": "127.0.0.1", "port": 25, "useSSL": False, "userName": "u",
                                     "password": "p", "fromAddress": "a@b.c", "fromName": "",
                                     "toAddresses": "x@y.z", "popBeforeSmtp": True, "pop3Host": "127.0.0.1",
                                     "pop3Port": pop.port})
        payload = self.tmp / "payload.json"
        write_exchange_file(payload, {"subject": "s", "body": "b", "isHtml": True})
        result_path = self.tmp / "result.json"
        proc = subprocess.Popen(["/bin/sh", str(SQL_DIR / "SendBackupReport.sh"),
                                 *self.args(None, config, payload, result_path)],
                                env=dict(os.environ, TMPDIR=str(self.scratch)), stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        deadline = time.monotonic() + 30
        while not pop.sessions:  # the script now waits for a greeting that never comes
            self.assertLess(time.monotonic(), deadline, "the script never connected")
            self.assertIsNone(proc.poll(), proc.stderr.read() if proc.poll() is not None else "")
            time.sleep(0.02)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=30), 1)
        proc.stderr.close()
        result = self.read_result(result_path)
        self.assertEqual(result, {"success": False, "message": "Script bir sinyal ile durduruldu."})
        self.assertTrue(pop.peer_closed.wait(30), "the connection of the script's child stayed open")
        self.assertEqual(list(self.scratch.iterdir()), [])


if __name__ == "__main__":
    unittest.main()
