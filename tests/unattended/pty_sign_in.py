#!/usr/bin/python3
"""Runs `brevanto-cli sign-in LOGIN` on a pseudo-terminal as a person would: waits for the
prompt, types the password ($CLI_TEST_PASSWORD) and Enter, and reports what happened.

Usage: pty_sign_in.py CLI LOGIN [interrupt]. With "interrupt" Ctrl+C is typed at the prompt
instead of the password. Prints key=value lines:
  echo_at_prompt  1 when the terminal would show typed characters while the prompt waits
  echo_after      1 when it shows them again after the program ended
  exit            the program's exit code
  shown           everything the terminal displayed (Python repr)
Exits 1 when the prompt never came (a bound for a broken program, not a measurement).
"""
import fcntl
import os
import pty
import select
import sys
import termios
import time

cli, login = sys.argv[1], sys.argv[2]
password = os.environ["CLI_TEST_PASSWORD"]

master, slave = pty.openpty()
pid = os.fork()
if pid == 0:
    os.setsid()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    for fd in (0, 1, 2):
        os.dup2(slave, fd)
    os.close(master)
    os.close(slave)
    os.execv(cli, [cli, "sign-in", login])


def read_available(timeout):
    ready, _, _ = select.select([master], [], [], timeout)
    if not ready:
        return b""
    try:
        return os.read(master, 4096)
    except OSError:
        return b""


def echo_on():
    return 1 if termios.tcgetattr(slave)[3] & termios.ECHO else 0


shown = b""
deadline = time.monotonic() + 60
while b"Sifre: " not in shown and time.monotonic() < deadline:
    shown += read_available(0.1)
if b"Sifre: " not in shown:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    print("no prompt; shown=%r" % shown)
    sys.exit(1)

print("echo_at_prompt=%d" % echo_on())
interrupt = len(sys.argv) > 3 and sys.argv[3] == "interrupt"
os.write(master, b"\x03" if interrupt else password.encode() + b"\r")
_, status = os.waitpid(pid, 0)
while True:
    chunk = read_available(0)
    if not chunk:
        break
    shown += chunk
print("echo_after=%d" % echo_on())
print("exit=%d" % os.waitstatus_to_exitcode(status))
print("shown=%r" % shown)
