#!/usr/bin/env python3
"""A fast stand-in serial device for the benchmark: a raw pseudo-terminal that
makes its own bytes. Prints the terminal's path, then takes one command a line
on standard input:
  send N    write N bytes to the terminal as fast as it takes them
  expect N  print "got" once N more bytes have been read from the terminal
Everything read from the terminal is counted and thrown away."""
import os
import pty
import select
import sys
import tty

master, slave = pty.openpty()
tty.setraw(slave)
os.set_blocking(master, False)
print(os.ttyname(slave), flush=True)
block = bytes(range(256)) * 256  # 64 KiB
to_send = 0
read_total = 0
expected = None
commands = b""
stdin = sys.stdin.fileno()
while True:
    readable, writable, _ = select.select([stdin, master], [master] if to_send else [], [])
    if stdin in readable:
        data = os.read(stdin, 4096)
        if not data:
            break
        commands += data
        while b"\n" in commands:
            line, commands = commands.split(b"\n", 1)
            verb, count = line.split()
            if verb == b"send":
                to_send += int(count)
            else:
                expected = read_total + int(count)
    if master in writable and to_send:
        try:
            to_send -= os.write(master, block[: min(len(block), to_send)])
        except BlockingIOError:
            pass
    if master in readable:
        try:
            while True:
                data = os.read(master, 1 << 20)
                if not data:
                    break
                read_total += len(data)
        except (BlockingIOError, OSError):
            pass
    if expected is not None and read_total >= expected:
        expected = None
        print("got", flush=True)
os.close(slave)
