#!/usr/bin/env python3
"""Helpers of container_test.sh, each a subcommand:

  ready SOCKET TIMEOUT          binds a notification socket, says "listening", then waits for
                                READY=1 on it; the other lines it got go to stdout
  pty LINK FIFO                 a pseudo-terminal in place of a USB serial adapter: its slave
                                made root:dialout 0660, LINK leading to it; what is written
                                into FIFO goes into the master. READY=1 to systemd once set up
  receive PORT SIZE TIMEOUT OUT receives datagrams on PORT until SIZE bytes came (or TIMEOUT
                                seconds went by), says "ready" once bound, writes them to OUT
  await-exit PID TIMEOUT        waits until process PID has ended, at most TIMEOUT seconds
  extended N                    N as the settings file stores a number: the 80-bit extended
                                value's bytes in memory order, as hex
"""
import grp
import os
import pty
import select
import socket
import sys
import time
import tty


def notify(text):
    address = os.environ.get("NOTIFY_SOCKET")
    if not address:
        return
    if address.startswith("@"):
        address = "\0" + address[1:]
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.connect(address)
        s.send(text.encode())


def ready(path, timeout):
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.bind(path)
        print("listening", flush=True)
        deadline = time.monotonic() + float(timeout)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return 1
            s.settimeout(left)
            try:
                message = s.recv(4096).decode(errors="replace")
            except socket.timeout:
                return 1
            lines = message.split("\n")
            print("\n".join(line for line in lines if line != "READY=1"), flush=True)
            if "READY=1" in lines:
                return 0


def hold_pty(link, fifo):
    master, slave = pty.openpty()
    tty.setraw(slave)
    path = os.ttyname(slave)
    os.chown(path, 0, grp.getgrnam("dialout").gr_gid)
    os.chmod(path, 0o660)
    # Like an adapter nobody has open: only the bridge holds the slave.
    os.close(slave)
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(path, link)
    if not os.path.exists(fifo):
        os.mkfifo(fifo, 0o600)
    notify("READY=1\nSTATUS=" + link + " -> " + path)
    while True:
        with open(fifo, "rb", buffering=0) as source:  # waits for a writer
            while chunk := source.read(65536):
                view = memoryview(chunk)
                while view:
                    view = view[os.write(master, view):]


def receive(port, size, timeout, out):
    size = int(size)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:  # a burst of a megabyte must not overflow it
            s.setsockopt(socket.SOL_SOCKET, 33, 8 << 20)  # SO_RCVBUFFORCE
        except OSError:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        s.bind(("0.0.0.0", int(port)))
        print("ready", flush=True)
        got = bytearray()
        deadline = time.monotonic() + float(timeout)
        while len(got) < size:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            s.settimeout(left)
            try:
                got += s.recv(65536)
            except socket.timeout:
                break
    with open(out, "wb") as f:
        f.write(got)
    print(len(got), flush=True)
    return 0 if len(got) == size else 1


def await_exit(pid, timeout):
    try:
        fd = os.pidfd_open(int(pid))
    except ProcessLookupError:
        return 0
    try:
        poll = select.poll()
        poll.register(fd, select.POLLIN)
        return 0 if poll.poll(float(timeout) * 1000) else 1
    finally:
        os.close(fd)


def extended(value):
    value = int(value)
    exponent = value.bit_length() - 1
    mantissa = value << (63 - exponent)
    biased = 16383 + exponent
    data = mantissa.to_bytes(8, "little") + biased.to_bytes(2, "little")
    print(data.hex().upper())
    return 0


if __name__ == "__main__":
    commands = {"ready": ready, "pty": hold_pty, "receive": receive, "await-exit": await_exit,
                "extended": extended}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(commands[sys.argv[1]](*sys.argv[2:]))
