#!/usr/bin/env python3
"""A stand-in serial device: a pseudo-terminal whose far end is this process's
standard input and output. Prints the terminal's path on standard error, then
copies stdin to the terminal and the terminal to stdout, byte for byte, until
stdin closes."""
import collections
import os
import pty
import select
import sys
import tty

master, slave = pty.openpty()
tty.setraw(slave)  # no echo, no line discipline: bytes pass unchanged
# A blocking write would hang this process once nobody reads the port.
os.set_blocking(master, False)
sys.stderr.write(os.ttyname(slave) + "\n")
sys.stderr.flush()
stdin, stdout = sys.stdin.fileno(), sys.stdout.fileno()
# Chunks still to write, the first from `offset` on: no copying of a long
# backlog on every partial write.
pending = collections.deque()
offset = 0
while True:
    want_write = [master] if pending else []
    readable, writable, _ = select.select([stdin, master], want_write, [])
    if stdin in readable:
        data = os.read(stdin, 65536)
        if not data:
            break
        pending.append(data)
    if master in writable and pending:
        try:
            offset += os.write(master, memoryview(pending[0])[offset:])
        except BlockingIOError:
            pass
        if offset == len(pending[0]):
            pending.popleft()
            offset = 0
    if master in readable:
        try:
            data = os.read(master, 65536)
        except (BlockingIOError, OSError):
            data = b""  # the slave is closed by the agent: nothing to read now
        if data:
            os.write(stdout, data)
# Keep the slave open until here so the agent never sees a hang-up mid-test.
os.close(slave)
