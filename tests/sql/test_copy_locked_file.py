"""CopyLockedFile.sh: copies of files another process holds open for writing."""
import os
import subprocess
import unittest

from scripttest import PYTHON, ScriptTestCase

# Opens the file for appending, takes an exclusive lock, writes, reports "ready" and then
# either waits for its standard input to close or keeps appending numbered lines.
WRITER = r"""
import fcntl, sys
f = open(sys.argv[1], "ab")
fcntl.flock(f, fcntl.LOCK_EX)
f.write(b"ilk satir\n")
f.flush()
print("ready", flush=True)
if sys.argv[2] == "hold":
    sys.stdin.read()
else:
    n = 0
    while True:
        n += 1
        f.write(b"satir %08d\n" % n)
        f.flush()
        if n % 1000 == 0 and sys.stdin.closed:
            break
"""


class CopyLockedFileTest(ScriptTestCase):
    def start_writer(self, path, behaviour):
        proc = subprocess.Popen([PYTHON, "-c", WRITER, str(path), behaviour], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE)
        self.addCleanup(self.stop_writer, proc)
        self.assertEqual(proc.stdout.readline(), b"ready\n")
        return proc

    @staticmethod
    def stop_writer(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdin.close()
        proc.stdout.close()

    def copy(self, source, destination):
        return self.run_script("CopyLockedFile", "copy", {},
                               {"sourcePath": str(source), "destinationPath": str(destination)})

    def test_copy_of_a_file_held_open_and_locked_by_a_writer(self):
        source = self.tmp / "açık dosya.mdb"
        source.write_bytes(b"\x00\x01veri" * 1000)
        self.start_writer(source, "hold")
        destination = self.tmp / "kopya" / "alt" / "açık dosya.mdb"
        run = self.copy(source, destination)
        self.assert_success(run)
        self.assertEqual(run.result["backupFilePath"], str(destination))
        self.assertIs(run.result["consistent"], True)
        self.assertEqual(run.result["message"], f"Dosya kopyalandi: {destination}")
        self.assertEqual(destination.read_bytes(), source.read_bytes())
        self.assertEqual(os.stat(destination).st_mode & 0o077, 0)
        self.assertEqual(sorted(p.name for p in destination.parent.iterdir()), ["açık dosya.mdb"])

    def test_copy_while_the_writer_keeps_appending_is_a_prefix_of_the_file(self):
        source = self.tmp / "gunluk.log"
        writer = self.start_writer(source, "append")
        destination = self.tmp / "gunluk.kopya"
        run = self.copy(source, destination)
        writer.kill()
        writer.wait()
        self.assert_success(run)
        copy = destination.read_bytes()
        final = source.read_bytes()
        self.assertTrue(copy.startswith(b"ilk satir\n"))
        self.assertEqual(final[:len(copy)], copy, "the copy must be an image of the file at some moment")
        if not run.result["consistent"]:
            self.assertIn("kopya tutarsiz olabilir", run.result["message"])

    def test_existing_destination_is_replaced(self):
        source = self.tmp / "a.txt"
        source.write_text("yeni")
        destination = self.tmp / "b.txt"
        destination.write_text("eski icerik, daha uzun")
        self.assert_success(self.copy(source, destination))
        self.assertEqual(destination.read_text(), "yeni")

    def test_failures(self):
        folder = self.tmp / "klasor"
        folder.mkdir()
        source = self.tmp / "kaynak.txt"
        source.write_text("x")
        blocker = self.tmp / "engel"
        blocker.write_text("")
        cases = [
            ({"sourcePath": "", "destinationPath": str(self.tmp / "k")}, "Kaynak dosya yolu (sourcePath) verilmedi."),
            ({"sourcePath": str(source), "destinationPath": " "}, "Hedef dosya yolu (destinationPath) verilmedi."),
            ({"sourcePath": str(self.tmp / "yok.txt"), "destinationPath": str(self.tmp / "k")},
             f"Kaynak dosya bulunamadi: {self.tmp / 'yok.txt'}"),
            ({"sourcePath": str(folder), "destinationPath": str(self.tmp / "k")}, "Kaynak bir dosya degil"),
            ({"sourcePath": str(source), "destinationPath": str(folder)}, "Hedef yol bir klasor"),
            ({"sourcePath": str(source), "destinationPath": str(source)}, "Kaynak ve hedef ayni dosya"),
            ({"sourcePath": str(source), "destinationPath": str(blocker / "alt" / "k.txt")},
             "Hedef klasor olusturulamadi"),
        ]
        for payload, message in cases:
            with self.subTest(payload=payload):
                run = self.run_script("CopyLockedFile", "copy", {}, payload)
                self.assert_failure(run, message)
        self.assertEqual(source.read_text(), "x")


if __name__ == "__main__":
    unittest.main()
