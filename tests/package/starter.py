#!/usr/bin/env python3
"""Runs one command line through the installed setuid starter as a given user, as the
application's privileged runner does: the request on standard input, the status words on
descriptor 3, an empty environment. Prints the program's output; exits with its status.
usage: starter.py STARTER USER PASSWORD PROGRAM [ARG...]"""
import fcntl
import os
import pwd
import struct
import subprocess
import sys

starter, user, password, program, *args = sys.argv[1:]
request = b"".join(f.encode() + b"\0" for f in ["KWAX1", "exec", user, password, program, str(len(args))] + args)
account = pwd.getpwnam(user)
# The status words go to descriptor 3, which must be a pipe: both ends are moved out of its way
# first, then the write end is put there and kept open across the exec.
read_end, write_end = os.pipe()
status_read = fcntl.fcntl(read_end, fcntl.F_DUPFD_CLOEXEC, 10)
moved_write = fcntl.fcntl(write_end, fcntl.F_DUPFD_CLOEXEC, 10)
os.close(read_end)
os.close(write_end)
os.dup2(moved_write, 3, inheritable=True)
os.close(moved_write)


def become_user():
    os.initgroups(user, account.pw_gid)
    os.setgid(account.pw_gid)
    os.setuid(account.pw_uid)


process = subprocess.Popen([starter], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env={}, pass_fds=(3,), preexec_fn=become_user, cwd="/")
os.close(3)
out, err = process.communicate(request, timeout=120)
words = os.read(status_read, 64)
os.close(status_read)
sys.stdout.write(out.decode(errors="replace"))
sys.stderr.write(err.decode(errors="replace"))
started = len(words) >= 4 and struct.unpack("=i", words[:4])[0] == 0x4B574158
if not started:
    sys.stderr.write("starter.py: not started (status word %s)\n" % (words.hex() or "none"))
sys.exit(process.returncode)
