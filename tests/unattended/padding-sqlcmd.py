#!/usr/bin/python3
"""sqlcmd in front of the stand-in ($FAKE_SQLCMD) that makes backups large: after a successful
BACKUP DATABASE it appends $FAKE_BACKUP_PADDING spaces to the backup file (the stand-in's backup
is JSON, which trailing white space leaves readable)."""
import os
import re
import subprocess
import sys

rc = subprocess.call([os.environ["FAKE_SQLCMD"]] + sys.argv[1:])
args = sys.argv[1:]
query = ""
if "-i" in args and args.index("-i") + 1 < len(args):
    with open(args[args.index("-i") + 1], encoding="utf-8") as f:
        query = f.read()
m = re.search(r"BACKUP DATABASE .*?TO DISK = N'((?:[^']|'')*)'", query, re.S)
if rc == 0 and m:
    with open(m.group(1).replace("''", "'"), "ab") as f:
        block = b" " * (1 << 20)
        left = int(os.environ["FAKE_BACKUP_PADDING"])
        while left > 0:
            f.write(block[:left])
            left -= len(block)
sys.exit(rc)
