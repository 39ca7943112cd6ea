"""Shared helpers for the ryecho tests: start the program, read its first line, count its
descriptors, independent Python clients that check every echoed byte, and clients that never
read."""

import os
import random
import resource
import select
import selectors
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

RYECHO = None  # path of the program, from the command line


def main():
    """Runs the unittest cases; the first argument is the program under test."""
    global RYECHO
    RYECHO = sys.argv.pop(1)
    unittest.main()


def deadline(seconds):
    end = time.monotonic() + seconds
    return lambda: time.monotonic() < end


def scaled(count):
    """A message count scaled for slow (sanitizer) builds by RYECHO_TEST_SCALE, e.g. 0.2."""
    return max(1, int(count * float(os.environ.get("RYECHO_TEST_SCALE", "1"))))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(*args, timeout=60):
    return subprocess.run([RYECHO, *args], capture_output=True, text=True, timeout=timeout)


class Server:
    """`ryecho server`, started and its port read from the first line it prints."""

    def __init__(self, port=None, options=()):
        args = [RYECHO, "server"] + ([str(port)] if port is not None else []) + list(options)
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        line = self.process.stdout.readline()
        if not line.startswith("listening on "):
            self.process.kill()
            raise AssertionError("unexpected first line %r, stderr %r"
                                 % (line, self.process.stderr.read()))
        self.port = int(line.split()[2])

    @property
    def pid(self):
        return self.process.pid

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def wait_descriptors(self, count, seconds=20):
        """Waits (bounded) until the server holds `count` descriptors; returns the last count."""
        alive = deadline(seconds)
        now = self.descriptors()
        while now != count and alive():
            time.sleep(0.05)
            now = self.descriptors()
        return now

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Sends sig and returns (status, stdout rest, stderr)."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        out, err = self.process.communicate(timeout=timeout)
        return self.process.returncode, out, err

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()


# Several messages in flight, up to 3000 bytes: receives of a full 1401 bytes, echoed in two
# sends each.
PIPELINED = {"window": 3, "max_size": 3000}


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def message(connection, sequence, size, rng):
    """A message that names its connection and sequence number, then random bytes."""
    head = struct.pack("!IIH", connection, sequence, size)
    return head + rng.randbytes(size - len(head))


def echo_once(s, data):
    """Sends data and reads the same number of bytes back; the bytes read."""
    s.sendall(data)
    got = bytearray()
    while len(got) < len(data):
        piece = s.recv(len(data) - len(got))
        if not piece:
            break
        got += piece
    return bytes(got)


class LoadClients:
    """Many connections in one selector loop, each keeping up to `window` messages in flight
    and checking that the echo is exactly the stream it sent, message by message. The default
    (one message at a time, at most 1400 bytes) never gives the server a receive larger than
    one send; `pipelined` asks for more."""

    def __init__(self, port, count, messages, window=1, seed=1, min_size=10, max_size=1400):
        self.port, self.count, self.messages, self.window = port, count, messages, window
        self.rng = random.Random(seed)
        self.min_size, self.max_size = min_size, max_size
        self.errors = []

    def run(self, seconds=120):
        sel = selectors.DefaultSelector()
        conns = []
        for i in range(self.count):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.setblocking(False)
            c = {"id": i, "sock": s, "next": 0, "inflight": [], "out": bytearray(),
                 "in": bytearray(), "done": 0}
            conns.append(c)
            sel.register(s, selectors.EVENT_READ, c)
        for c in conns:
            self._fill(c)
            self._flush(c, sel)
        alive = deadline(seconds)
        remaining = self.count
        while remaining and not self.errors and alive():
            for key, events in sel.select(timeout=1.0):
                c = key.data
                if events & selectors.EVENT_WRITE:
                    self._flush(c, sel)
                if events & selectors.EVENT_READ:
                    before = c["done"]
                    self._read(c)
                    if c["done"] == self.messages and before < self.messages:
                        remaining -= 1
                    self._fill(c)
                    self._flush(c, sel)
        if remaining and not self.errors:
            self.errors.append("%d connections unfinished when time ran out" % remaining)
        for c in conns:
            sel.unregister(c["sock"])
            c["sock"].close()
        sel.close()
        return self.errors

    def _fill(self, c):
        while c["next"] < self.messages and len(c["inflight"]) < self.window:
            m = message(c["id"], c["next"], self.rng.randint(self.min_size, self.max_size),
                        self.rng)
            c["inflight"].append(m)
            c["out"] += m
            c["next"] += 1

    def _flush(self, c, sel):
        s = c["sock"]
        while c["out"]:
            try:
                n = s.send(c["out"])
            except BlockingIOError:
                break
            except OSError as e:
                self.errors.append("connection %d: send: %s" % (c["id"], e))
                return
            del c["out"][:n]
        sel.modify(s, selectors.EVENT_READ | (selectors.EVENT_WRITE if c["out"] else 0), c)

    def _read(self, c):
        try:
            piece = c["sock"].recv(65536)
        except BlockingIOError:
            return
        except OSError as e:
            self.errors.append("connection %d: recv: %s" % (c["id"], e))
            return
        if not piece:
            self.errors.append("connection %d closed by the server after %d messages"
                               % (c["id"], c["done"]))
            return
        c["in"] += piece
        while c["inflight"] and len(c["in"]) >= len(c["inflight"][0]):
            want = c["inflight"].pop(0)
            got = bytes(c["in"][:len(want)])
            del c["in"][:len(want)]
            if got != want:
                conn, seq, size = struct.unpack("!IIH", got[:10])
                self.errors.append("connection %d message %d: wrong echo (header says "
                                   "connection %d message %d size %d)"
                                   % (c["id"], c["done"], conn, seq, size))
                return
            c["done"] += 1
        if not c["inflight"] and c["in"]:
            self.errors.append("connection %d: %d bytes beyond what was sent"
                               % (c["id"], len(c["in"])))


def never_reading(port, count, each, seconds=20):
    """`count` connections that each send `each` bytes and never read, with a small receive
    window so that the server's echo of them backs up at once. Returns the sockets (non-blocking)
    once everything is sent; raises when the bound passes first."""
    conns = []
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        s.connect(("127.0.0.1", port))
        s.setblocking(False)
        conns.append(s)
    left = {s.fileno(): [s, each] for s in conns}
    poll = select.poll()
    for s in conns:
        poll.register(s, select.POLLOUT)
    chunk = b"n" * 65536
    alive = deadline(seconds)
    while left:
        if not alive():
            raise AssertionError("%d bytes still unsent" % sum(n for _, n in left.values()))
        for fd, _ in poll.poll(500):
            entry = left[fd]
            try:
                entry[1] -= entry[0].send(chunk[:min(entry[1], len(chunk))])
            except BlockingIOError:
                pass
            if entry[1] == 0:
                poll.unregister(fd)
                del left[fd]
    return conns


def flood_until_dropped(socks, seconds, stop=None, dropped=None):
    """Sends on every socket, never reading, until the server ends each connection, the bound
    passes or `stop` (a threading.Event) is set. Returns the seconds each one took to be dropped
    (None: it was not), in `dropped` as they come when a list of len(socks) is given."""
    start = time.monotonic()
    poll = select.poll()
    by_fd = {s.fileno(): i for i, s in enumerate(socks)}
    for s in socks:
        poll.register(s, select.POLLOUT | select.POLLRDHUP)
    if dropped is None:
        dropped = [None] * len(socks)
    chunk = b"f" * 65536
    alive = deadline(seconds)
    while by_fd and alive() and not (stop is not None and stop.is_set()):
        for fd, events in poll.poll(500):
            i = by_fd[fd]
            ended = events & (select.POLLRDHUP | select.POLLHUP | select.POLLERR)
            if not ended:
                try:
                    socks[i].send(chunk)
                except BlockingIOError:
                    pass
                except OSError:
                    ended = True
            if ended:
                dropped[i] = time.monotonic() - start
                poll.unregister(fd)
                del by_fd[fd]
    return dropped


def backed_up(port):
    """The number of the server's connections on `port` whose system send queue holds bytes the
    peer has not taken (from /proc/net/tcp)."""
    count = 0
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            local, state, queues = fields[1], fields[3], fields[4]
            if int(local.split(":")[1], 16) == port and state == "01" and \
                    int(queues.split(":")[0], 16) > 0:
                count += 1
    return count


def enough_descriptors(count):
    """Raises the soft limit on descriptors (for this process and the server it starts) to at
    least `count`; False when the hard limit does not allow it."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= count:
        return True
    if hard != resource.RLIM_INFINITY and hard < count:
        return False
    resource.setrlimit(resource.RLIMIT_NOFILE, (count, hard))
    return True
