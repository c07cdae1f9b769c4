"""The scripts the programs run are assembled by the build from one body each (sql/src) and one
shared preamble per language (sql/lib). Each assembled script must be exactly that, and stand
alone: it is copied, installed and run without the folder it came from."""
import json
import os
import re
import shutil
import subprocess
import unittest

from scripttest import SQL_DIR, SQL_SOURCE_DIR, ScriptTestCase

SCRIPTS = ["BackupDatabase", "BackupFirebird", "CopyLockedFile", "SendBackupReport"]
PREAMBLES = {"sh": SQL_SOURCE_DIR / "lib" / "preamble.sh", "ps1": SQL_SOURCE_DIR / "lib" / "Preamble.ps1"}
MARKER = "\n# @preamble\n"
# What a function definition of the preamble looks like in each language.
DEFINITION = {"sh": re.compile(r"^([A-Za-z_][A-Za-z0-9_]*)\(\) \{", re.M),
              "ps1": re.compile(r"^function ([A-Za-z-]+)", re.M)}


def read(path):
    return path.read_text(encoding="utf-8")


class AssemblyTest(ScriptTestCase):
    def assembled(self, script, ext):
        return SQL_DIR / f"{script}.{ext}"

    def test_every_script_is_its_body_with_the_shared_preamble(self):
        for ext, preamble_path in PREAMBLES.items():
            preamble = read(preamble_path)
            first_line = preamble.splitlines()[0]
            for script in SCRIPTS:
                with self.subTest(script=f"{script}.{ext}"):
                    body = read(SQL_SOURCE_DIR / "src" / f"{script}.{ext}")
                    self.assertEqual(body.count(MARKER), 1)
                    text = read(self.assembled(script, ext))
                    self.assertEqual(text, body.replace(MARKER, "\n" + preamble))
                    self.assertEqual(text.count(first_line), 1)
                    self.assertNotIn("@preamble", text)

    def test_no_body_keeps_a_copy_of_a_preamble_function(self):
        for ext, preamble_path in PREAMBLES.items():
            shared = set(DEFINITION[ext].findall(read(preamble_path)))
            self.assertGreater(len(shared), 5, f"no functions found in {preamble_path.name}")
            for script in SCRIPTS:
                with self.subTest(script=f"{script}.{ext}"):
                    body = read(SQL_SOURCE_DIR / "src" / f"{script}.{ext}")
                    self.assertEqual(shared & set(DEFINITION[ext].findall(body)), set())

    def test_posix_scripts_are_executable_and_parse(self):
        for script in SCRIPTS:
            with self.subTest(script):
                path = self.assembled(script, "sh")
                self.assertTrue(os.stat(path).st_mode & 0o111, "not executable")
                proc = subprocess.run(["/bin/sh", "-n", str(path)], capture_output=True, timeout=60)
                self.assertEqual(proc.returncode, 0, proc.stderr)

    def test_a_posix_script_copied_alone_still_checks_its_arguments(self):
        for script in SCRIPTS:
            with self.subTest(script):
                alone = self.tmp / f"alone-{script}"
                alone.mkdir()
                shutil.copy2(self.assembled(script, "sh"), alone)
                env = dict(os.environ, TMPDIR=str(self.scratch))
                run = lambda *args: subprocess.run(["/bin/sh", f"./{script}.sh", *args], cwd=alone, env=env,
                                                   capture_output=True, timeout=60)
                proc = run("-Mode", "test")
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(b"-ResultPath", proc.stderr)
                result_path = self.tmp / f"result-{script}.json"
                proc = run("-Foo", "x", "-ResultPath", str(result_path))
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertNotIn(b"No such file", proc.stderr)
                self.assertEqual(json.loads(read(result_path)),
                                 {"success": False, "message": "Bilinmeyen parametre: -Foo"})
                self.assertEqual(sorted(p.name for p in alone.iterdir()), [f"{script}.sh"])
                self.assertEqual(list(self.scratch.iterdir()), [])

    def test_powershell_scripts_refer_to_no_other_script_file(self):
        for script in SCRIPTS:
            with self.subTest(script):
                text = read(self.assembled(script, "ps1"))
                lowered = text.lower()
                for reference in ("lib/", "lib\\", "preamble.ps1", "preamble.sh", "$psscriptroot"):
                    self.assertFalse(reference in lowered, f"{script}.ps1 refers to {reference}")
                # No dot-sourcing of another file.
                self.assertIsNone(re.search(r"^\s*\.\s+\S", text, re.M))
                self.assertIn("function Fail(", text)


if __name__ == "__main__":
    unittest.main()
