"""Shared helpers for the tests of the outside scripts in sql/.

A script is run the way the engine runs it on POSIX: /bin/sh X.sh of the assembled scripts
(BREVANTO_SQL_DIR, set by CTest to the build's bin/sql) with -Mode, -ConfigPath, -PayloadPath
and -ResultPath, the two input files written as the engine writes them (UTF-8 with byte-order
mark, compact JSON, everything above 127 as \\u escapes).
"""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import unittest
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
# The assembled scripts; by hand, those of the default build folder.
SQL_DIR = Path(os.environ.get("BREVANTO_SQL_DIR", HERE.parents[1] / "build" / "bin" / "sql"))
# Their sources: the bodies in src/ and the shared preambles in lib/.
SQL_SOURCE_DIR = HERE.parents[1] / "sql"
FAKES_DIR = HERE / "fakes"
PYTHON = "/usr/bin/python3"  # Debian's, with Debian's modules


def write_exchange_file(path, obj):
    """Writes obj like the engine: BOM, compact, pure ASCII."""
    text = obj if isinstance(obj, str) else json.dumps(obj, ensure_ascii=True, separators=(",", ":"))
    Path(path).write_bytes(b"\xef\xbb\xbf" + text.encode("ascii"))


@dataclass
class ScriptRun:
    returncode: int
    result: dict
    result_text: str
    stderr: str

    def describe(self):
        return f"exit {self.returncode}, result {self.result_text!r}, stderr {self.stderr[-2000:]!r}"


class ScriptTestCase(unittest.TestCase):
    """Gives every test its own folder; TMPDIR of the script points into it."""

    maxDiff = None

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="brevanto-sql-test-"))
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.scratch = self.tmp / "scratch"
        self.scratch.mkdir()
        self.runs = 0

    def run_script(self, script, mode, config, payload=None, env=None, path=None, args=None,
                   timeout=120, check_scratch=True):
        """Runs the assembled <script>.sh. mode None leaves -Mode out (the mail script)."""
        self.runs += 1
        n = self.runs
        config_path = self.tmp / f"config_{n}.json"
        payload_path = self.tmp / f"payload_{n}.json"
        result_path = self.tmp / f"result_{n}.json"
        write_exchange_file(config_path, config)
        write_exchange_file(payload_path, {} if payload is None else payload)
        if args is None:
            args = []
            if mode is not None:
                args += ["-Mode", mode]
            args += ["-ConfigPath", str(config_path), "-PayloadPath", str(payload_path),
                     "-ResultPath", str(result_path)]
        run_env = dict(os.environ)
        run_env["TMPDIR"] = str(self.scratch)
        if path is not None:
            run_env["PATH"] = path
        for key, value in (env or {}).items():
            if value is None:
                run_env.pop(key, None)
            else:
                run_env[key] = value
        proc = subprocess.run(["/bin/sh", str(SQL_DIR / f"{script}.sh"), *args], env=run_env,
                              capture_output=True, timeout=timeout, cwd=self.tmp)
        text = result_path.read_text(encoding="utf-8") if result_path.exists() else ""
        result = None
        if text:
            try:
                result = json.loads(text)
            except ValueError:
                self.fail(f"result is not JSON: {text!r}")
        run = ScriptRun(proc.returncode, result, text, proc.stderr.decode("utf-8", "replace"))
        if check_scratch:
            leftovers = sorted(p.name for p in self.scratch.iterdir())
            self.assertEqual(leftovers, [], f"temporary files left behind: {run.describe()}")
        return run

    def assert_success(self, run):
        self.assertIsNotNone(run.result, run.describe())
        self.assertIs(run.result.get("success"), True, run.describe())
        self.assertEqual(run.returncode, 0, run.describe())

    def assert_failure(self, run, *fragments, exit_code=1):
        self.assertIsNotNone(run.result, run.describe())
        self.assertIs(run.result.get("success"), False, run.describe())
        self.assertEqual(run.returncode, exit_code, run.describe())
        for f in fragments:
            self.assertIn(f, run.result.get("message", ""), run.describe())

    def tool_path(self, *tools):
        """A PATH folder holding only the named programs (links to the real ones)."""
        folder = self.tmp / f"bin{self.runs}_{len(list(self.tmp.glob('bin*')))}"
        folder.mkdir()
        for tool in tools:
            real = shutil.which(tool)
            if real is None:
                raise AssertionError(f"{tool} is not installed")
            (folder / tool).symlink_to(real)
        return str(folder)


# What every POSIX script needs from PATH besides its own tools.
BASE_TOOLS = ("sh", "jq", "sed", "awk", "tr", "grep", "head", "tail", "mktemp", "rm", "cat", "mkdir",
              "mv", "ls", "dirname", "basename", "date", "od", "fold", "stat", "cp", "wc", "sleep", "kill")


def free_port():
    """A port that was free a moment ago, for servers that cannot report their own."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
