"""The README's examples: each C++ block of README.md is an example file, whole, its CMake lines
are the start of the consumer project (tests/consumer), and each example does what the README
says when it is run.

    examples_test.py EXAMPLES_BINARY_DIR SECURITY_SERVICE_PY [unittest arguments]
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
BINARIES = None
SECURITY_SERVICE = None

# A block is introduced by the comment that names its file, right before the fence.
BLOCK = re.compile(r"<!-- (examples/[a-z_]+\.cpp) -->\n```cpp\n(.*?)```\n", re.S)
# The package's CMake lines: the start of the consumer project's CMakeLists.txt.
CMAKE_BLOCK = re.compile(
    r"<!-- the start of (tests/consumer/project/CMakeLists\.txt) -->\n```cmake\n(.*?)```\n", re.S)


def example(name):
    return os.path.join(BINARIES, "example_" + name)


def read_exactly(conn, count, timeout):
    conn.settimeout(timeout)
    data = b""
    while len(data) < count:
        piece = conn.recv(count - len(data))
        if not piece:
            break
        data += piece
    return data


class Examples(unittest.TestCase):
    def test_every_cpp_block_of_the_readme_is_an_example_file_whole(self):
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = f.read()
        blocks = BLOCK.findall(readme)
        self.assertEqual(len(blocks), readme.count("```cpp"),
                         "a C++ block without its <!-- examples/NAME.cpp --> line")
        shown = set()
        for path, text in blocks:
            with self.subTest(path=path):
                with open(os.path.join(SOURCE, path)) as f:
                    self.assertEqual(text, f.read(), "README.md shows another text than " + path)
                shown.add(path)
        on_disk = {"examples/" + n for n in os.listdir(os.path.join(SOURCE, "examples"))
                   if n.endswith(".cpp")}
        self.assertEqual(shown, on_disk, "every example is shown in the README")

    def test_the_readmes_cmake_lines_start_the_consumer_project(self):
        with open(os.path.join(SOURCE, "README.md")) as f:
            readme = f.read()
        blocks = CMAKE_BLOCK.findall(readme)
        self.assertEqual(len(blocks), readme.count("```cmake"))
        self.assertEqual(len(blocks), 1)
        path, text = blocks[0]
        with open(os.path.join(SOURCE, path)) as f:
            self.assertTrue(f.read().startswith(text), "README.md shows other lines than " + path)

    def test_echo_server_echoes_everything_from_the_first_byte(self):
        server = subprocess.Popen([example("echo_server"), "0"], stdout=subprocess.PIPE,
                                  text=True)
        try:
            line = server.stdout.readline()
            self.assertRegex(line, r"^listening on \d+\n$")
            port = int(line.split()[-1])
            text = b"first\nsecond\nthird\n"
            # All at once: the whole text is the connection's first data.
            with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
                conn.sendall(text)
                self.assertEqual(read_exactly(conn, len(text), 10), text)
            # A line at a time, each echo awaited: the first line alone is the first data.
            with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
                for piece in text.splitlines(keepends=True):
                    conn.sendall(piece)
                    self.assertEqual(read_exactly(conn, len(piece), 10), piece)
            # More than one send's worth (1400 bytes) in one go, after a first line.
            with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
                conn.sendall(b"hello\n")
                self.assertEqual(read_exactly(conn, 6, 10), b"hello\n")
                big = bytes(range(256)) * 40
                conn.sendall(big)
                self.assertEqual(read_exactly(conn, len(big), 20), big)
            server.send_signal(signal.SIGTERM)
            self.assertEqual(server.wait(timeout=30), 0)
        finally:
            if server.poll() is None:
                server.kill()
                server.wait()

    def test_channel_carries_the_three_messages(self):
        result = subprocess.run([example("channel")], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(result.stdout.splitlines()),
                         ["message 0", "message 1", "message 2"])

    def test_timer_ticks_three_times_and_the_cancelled_deadline_never_runs(self):
        started = time.monotonic()
        result = subprocess.run([example("timer")], capture_output=True, text=True, timeout=60)
        elapsed = time.monotonic() - started
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "tick 1\ntick 2\ntick 3\ndone\n")
        self.assertGreaterEqual(elapsed, 0.3, "the third tick came before 300 ms")

    def test_security_login_prints_the_ticket(self):
        ticket = "000102030405060708090A0B0C0D0E0FA0B1C2FF"
        script = {"connections": [[
            {"expect": "user/alice", "reply": ["user/1\n"]},
            {"expect": "pass/pw", "reply": ["pass/1\n"]},
            {"expect": "login", "reply": ["login/1\n"]},
            {"expect": "ticket", "reply": ["get_ticket/1/%s\n" % ticket]},
        ]]}
        service = subprocess.Popen([sys.executable, SECURITY_SERVICE, json.dumps(script),
                                    "--lifetime", "60"], stdout=subprocess.PIPE, text=True)
        try:
            first = service.stdout.readline()
            self.assertRegex(first, r"^PORT \d+\n$")
            result = subprocess.run(
                [example("security_login"), "127.0.0.1", first.split()[1], "alice"],
                input="pw\n", capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout, ticket.lower() + "\n")
        finally:
            service.kill()
            service.wait()


if __name__ == "__main__":
    BINARIES = sys.argv.pop(1)
    SECURITY_SERVICE = sys.argv.pop(1)
    unittest.main()
