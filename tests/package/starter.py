#!/usr/bin/env python3
"""Runs one command line through the installed setuid starter as a given user, as the
application's privileged runner does: the request on standard input, the status words on
descriptor 3, an empty environment. Prints the program's output; exits with its status.
usage: starter.py STARTER USER PASSWORD PROGRAM [ARG...]"""
import os
import pwd
import struct
import subprocess
import sys

starter, user, password, program, *args = sys.argv[1:]
request = b"".join(f.encode() + b"\0" for f in ["KWAX1", "exec", user, password, program, str(len(args))] + args)
account = pwd.getpwnam(user)
status_read, status_write = os.pipe()


def become_user():
    os.dup2(status_write, 3)
    os.initgroups(user, account.pw_gid)
    os.setgid(account.pw_gid)
    os.setuid(account.pw_uid)


process = subprocess.Popen([starter], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env={}, pass_fds=(status_write,), preexec_fn=become_user, cwd="/")
os.close(status_write)
out, err = process.communicate(request, timeout=120)
words = os.read(status_read, 64)
os.close(status_read)
sys.stdout.write(out.decode(errors="replace"))
sys.stderr.write(err.decode(errors="replace"))
started = len(words) >= 4 and struct.unpack("=i", words[:4])[0] == 0x4B574158
if not started:
    sys.stderr.write("starter.py: not started (status word %s)\n" % (words.hex() or "none"))
sys.exit(process.returncode)
