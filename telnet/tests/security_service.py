#!/usr/bin/env python3
"""A scripted security service for the tests: a real TCP server on 127.0.0.1 that speaks the
service's line protocol and answers from a script.

    security_service.py SCRIPT_JSON [--lifetime SECONDS]

It listens on a free port and prints "PORT <n>" as its first line. It ends when the test that
started it ends it, and by itself when its lifetime (default 60 s) runs out, so that a test that
dies cannot leave it behind for long.

The script is a JSON object {"connections": [steps, steps, ...]}: one list of steps for each
connection, in the order they are accepted (a connection beyond the list gets the last one).
A step is an object with any of these keys, done in this order:
    "expect": "text"   read the next line (without its line feed) and check it is this text
    "reply": [...]     send these pieces, one after the other ("\\n" is not added)
    "gap_ms": n        pause between the pieces of this reply and after its last one, with
                       Nagle off, so that each piece arrives in a receive of its own
    "await_accept": i  wait (up to the read time-out) until connection i has been accepted:
                       a test connects once more to say "go on"
    "flood": n         send up to n bytes of "x" without any line feed, in 64 KiB pieces,
                       until the peer stops taking them; nothing is read meanwhile
    "flood_text": "t"  with "flood": send the text t over and over instead of "x" (lines,
                       when t ends with a line feed)
    "at_accept": true  in the first step only: send its reply and flood as soon as the
                       connection is accepted, before the client's first byte is read
    "close": true      close the connection
    "serve": {...}     from here on, answer every line whose keyword is a key of this object
                       with that key's text, until the client closes (or stops taking
                       answers); then report SERVED
    "allowed": [...]   with "serve": every line served must be one of these texts; any other
                       is an ERROR (the first ten are reported, cut to 200 characters), and
                       after SERVED comes COUNT <i> <k> <n> for each text k of the list
After its last step a connection is read to its end, so every further line is reported.

Every event goes to standard output, one line each, flushed at once:
    ACCEPT <i>              connection i (from 0) was accepted
    FIRST <i> ok            its first byte was a single zero byte
    ERROR <i> <what>        something the client did was wrong (a first byte that is not
                            zero, a line that is not the expected one, a line that never came)
    LINE <i> <json text>    a line the client sent (beyond the lines that steps expected)
    GOT <i> <json text>     an expected line that came
    FLOOD <i> <bytes>       how much of a flood went out before the peer stopped taking it
    SERVED <i> <lines>      how many lines a "serve" step read before the client closed
    COUNT <i> <k> <n>       how many of those lines were the k-th "allowed" text
    EOF <i>                 the client closed its side, or the connection was closed
"""
import json
import re
import select
import socket
import sys
import threading
import time

LOCK = threading.Lock()
READ_TIMEOUT = 20.0
ACCEPTED = threading.Condition()
accepted_count = 0


def report(*words):
    with LOCK:
        sys.stdout.write(" ".join(str(w) for w in words) + "\n")
        sys.stdout.flush()


class Lines:
    """Reads lines ended by a line feed from a socket."""

    def __init__(self, conn):
        self.conn = conn
        self.buffer = b""
        self.closed = False

    def read_byte(self):
        while not self.buffer:
            if not self.fill():
                return None
        b, self.buffer = self.buffer[:1], self.buffer[1:]
        return b

    def fill(self):
        if self.closed:
            return False
        try:
            data = self.conn.recv(65536)
        except (socket.timeout, OSError):
            data = b""
        if not data:
            self.closed = True
            return False
        self.buffer += data
        return True

    def read_line(self):
        while b"\n" not in self.buffer:
            if not self.fill():
                return None
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode("latin-1")


def send_step(index, conn, step):
    """A step's "reply" pieces, then its "flood"."""
    gap = step.get("gap_ms", 0) / 1000.0
    for piece in step.get("reply", []):
        conn.sendall(piece.encode("latin-1"))
        if gap:
            time.sleep(gap)
    if "flood" in step:
        sent = 0
        text = step.get("flood_text", "x").encode("latin-1")
        chunk = text * max(1, 65536 // len(text))
        conn.settimeout(5.0)
        try:
            while sent < step["flood"]:
                sent += conn.send(chunk[: min(len(chunk), step["flood"] - sent)])
        except OSError:
            pass
        conn.settimeout(READ_TIMEOUT)
        report("FLOOD", index, sent)


def serve(index, conn, steps):
    conn.settimeout(READ_TIMEOUT)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    lines = Lines(conn)
    report("ACCEPT", index)
    if steps and steps[0].get("at_accept"):
        try:
            send_step(index, conn, steps[0])
        except OSError:
            pass
        steps = steps[1:]
    first = lines.read_byte()
    if first == b"\0" and not lines.buffer.startswith(b"\0"):
        report("FIRST", index, "ok")
    else:
        report("ERROR", index, "first bytes are not a single zero:", json.dumps(repr(first) + repr(lines.buffer[:1])))
    closed = False
    try:
        for step in steps:
            if "expect" in step:
                line = lines.read_line()
                if line is None:
                    report("ERROR", index, "no line came; wanted", json.dumps(step["expect"]))
                    closed = True
                    break
                if line != step["expect"]:
                    report("ERROR", index, "got", json.dumps(line), "wanted", json.dumps(step["expect"]))
                else:
                    report("GOT", index, json.dumps(line))
            if "await_accept" in step:
                with ACCEPTED:
                    ACCEPTED.wait_for(lambda: accepted_count > step["await_accept"], READ_TIMEOUT)
            send_step(index, conn, step)
            if "serve" in step:
                served = 0
                allowed = step.get("allowed")
                counts = {}
                unexpected = 0
                while True:
                    line = lines.read_line()
                    if line is None:
                        break
                    served += 1
                    if allowed is not None:
                        if line in allowed:
                            counts[line] = counts.get(line, 0) + 1
                        else:
                            unexpected += 1
                            if unexpected <= 10:
                                report("ERROR", index, "unexpected", json.dumps(line[:200]))
                    answer = step["serve"].get(re.split(r"[/\\]", line, maxsplit=1)[0])
                    if answer is not None:
                        try:
                            conn.sendall(answer.encode("latin-1"))
                        except OSError:
                            # The client closed with requests still unanswered: that ends
                            # the serving, as a close does, and is no fault of the client.
                            break
                report("SERVED", index, served)
                for k, text in enumerate(allowed or []):
                    report("COUNT", index, k, counts.get(text, 0))
                closed = True
                break
            if step.get("close"):
                closed = True
                break
        if not closed:
            while True:
                line = lines.read_line()
                if line is None:
                    break
                report("LINE", index, json.dumps(line))
    except OSError as error:
        report("ERROR", index, "socket:", json.dumps(str(error)))
    finally:
        conn.close()
        report("EOF", index)


def main():
    global accepted_count
    script = json.loads(sys.argv[1])
    lifetime = 60.0
    if len(sys.argv) > 3 and sys.argv[2] == "--lifetime":
        lifetime = float(sys.argv[3])
    connections = script.get("connections", [[]])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    report("PORT", listener.getsockname()[1])
    deadline = time.monotonic() + lifetime
    accepted = 0
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([listener], [], [], min(left, 1.0))
        if listener in ready:
            conn, _ = listener.accept()
            steps = connections[min(accepted, len(connections) - 1)]
            threading.Thread(target=serve, args=(accepted, conn, steps), daemon=True).start()
            accepted += 1
            with ACCEPTED:
                accepted_count = accepted
                ACCEPTED.notify_all()
    listener.close()


if __name__ == "__main__":
    main()
