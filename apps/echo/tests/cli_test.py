"""ryecho as a command: usage, bad arguments, a port in use, a refused connection, a host name,
and the first line and exit status of the server."""

import os
import resource
import signal
import socket
import subprocess
import unittest

import echo_peer
from echo_peer import Server, free_port, run


class CommandLine(unittest.TestCase):
    def assert_one_line_error(self, result):
        self.assertNotEqual(result.returncode, 0, result)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("ryecho: "), lines[0])
        return lines[0]

    def test_help(self):
        for args in (("--help",), ("-h",), ("client", "--help"), ("server", "7000", "-h")):
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 0)
                self.assertIn("ryecho server [PORT] [--idle-timeout SECONDS]", result.stdout)
                self.assertIn("ryecho client HOST:PORT", result.stdout)
                self.assertRegex(result.stdout, r"Exit status:\n  0 .*\n(.*\n)*  1 .*\n(.*\n)*  2 ")
                self.assertEqual(result.stderr, "")

    def test_version(self):
        result = run("--version")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertRegex(result.stdout, r"^ryecho \d+\.\d+\.\d+\n$")

    def test_bad_arguments(self):
        cases = [
            (),
            ("serve",),
            ("server", "abc"),
            ("server", "70000"),
            ("server", "-1"),
            ("server", "80", "81"),
            ("client",),
            ("client", "127.0.0.1"),
            ("client", "127.0.0.1:"),
            ("client", "127.0.0.1:0"),
            ("client", "127.0.0.1:99999"),
            ("client", "127.0.0.1:80", "--connections", "0"),
            ("client", "127.0.0.1:80", "--messages", "-1"),
            ("client", "127.0.0.1:80", "--messages", "1000000001"),
            ("client", "127.0.0.1:80", "--messages", "99999999999999999999"),
            ("client", "127.0.0.1:80", "--size", "0"),
            ("client", "127.0.0.1:80", "--size", "12x"),
            ("client", "127.0.0.1:80", "--size"),
            ("client", "127.0.0.1:80", "--colour", "red"),
            ("client", "no-such-host.invalid:80"),
            ("client", "127.0.0.1:80", "--size="),
            ("client", "127.0.0.1:80", "--connections=0"),
            ("client", "127.0.0.1:80", "--colour=red"),
            ("client", "127.0.0.1:80", "10.0.0.1:80"),
            ("client", "--messages", "5"),
            ("server", "--size", "3"),
            ("server", "--idle-timeout"),
            ("server", "--idle-timeout", "x"),
            ("server", "--idle-timeout", "-1"),
            ("server", "--idle-timeout", "86401"),
            ("server", "--idle-timeout=1.5"),
            ("client", "127.0.0.1:80", "--idle-timeout", "5"),
            ("-x",),
        ]
        for args in cases:
            with self.subTest(args=args):
                result = run(*args)
                self.assert_one_line_error(result)
                self.assertEqual(result.returncode, 2, result.stderr)

    def test_values_at_the_ends_of_their_ranges_are_taken(self):
        # Arguments that are taken get the client as far as the connect, which is refused.
        port = free_port()
        address = "127.0.0.1:%d" % port
        for args in (("client", address, "--connections", "1", "--messages", "1", "--size", "1"),
                     ("client", address, "--messages", "1000000000"),
                     ("client", address, "--size", "100000000"),
                     # options in any order, before the address too, and as --name=value
                     ("client", "--connections", "5", address),
                     ("client", "--connections=2", address, "--messages=1", "--size", "7"),
                     ("--connections", "2", "client", address),
                     ("client", "--", address)):
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("refused", self.assert_one_line_error(result))

    def test_client_short_of_memory_for_its_messages_fails_with_one_line(self):
        # --messages takes up to 10^9. Where the memory for the round trip times of that many
        # is not to be had, the client still fails as it promises (one line on standard error,
        # a status of its own), not with an abort.
        if os.environ.get("RYECHO_SANITIZED") == "1":
            self.skipTest("the sanitizer runtime needs more address space than the limit")

        def little_memory():
            limit = 1 << 30
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        result = subprocess.run(
            [echo_peer.RYECHO, "client", "127.0.0.1:%d" % free_port(),
             "--messages", "999999999"],
            capture_output=True, text=True, timeout=60, preexec_fn=little_memory)
        self.assertIn(result.returncode, (1, 2), result.stderr)
        self.assert_one_line_error(result)

    def test_port_in_use(self):
        with socket.socket() as taken:
            taken.bind(("0.0.0.0", 0))
            taken.listen()
            line = self.assert_one_line_error(run("server", str(taken.getsockname()[1])))
            self.assertIn("in use", line)

    def test_refused_connection(self):
        line = self.assert_one_line_error(run("client", "127.0.0.1:%d" % free_port()))
        self.assertIn("refused", line)

    def test_client_out_of_descriptors_says_so(self):
        # 40 descriptors cannot hold 100 connections; the client must say why it stopped.
        if os.environ.get("RYECHO_SANITIZED") == "1":
            self.skipTest("the sanitizer runtime needs descriptors while none is left")
        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (40, 40))

        with Server() as server:
            result = subprocess.run(
                [echo_peer.RYECHO, "client", "127.0.0.1:%d" % server.port,
                 "--connections", "100", "--messages", "1"],
                capture_output=True, text=True, timeout=60, preexec_fn=few_descriptors)
            line = self.assert_one_line_error(result)
            self.assertIn("out of descriptors", line)

    def test_server_prints_its_port_and_stops_cleanly(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig), Server() as server:
                self.assertGreater(server.port, 0)
                with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
                    self.assertEqual(echo_peer.echo_once(s, b"hello"), b"hello")
                    status, out, err = server.stop(sig)
                    self.assertEqual(s.recv(16), b"")  # the server closed the connection
                self.assertEqual(status, 0, err)
                self.assertEqual(err, "")

    def test_server_on_a_given_port(self):
        port = free_port()
        with Server(port) as server:
            self.assertEqual(server.port, port)
            self.assertEqual(server.stop()[0], 0)

    def test_output_that_cannot_be_written_fails(self):
        # A full device and a closed descriptor, for every kind of output: the usage, the
        # version, the server's port line (with nothing left listening) and the client's result.
        with Server() as server:
            address = "127.0.0.1:%d" % server.port
            cases = [("--help",), ("--version",), ("server",),
                     ("client", address, "--messages", "10")]
            for args in cases:
                for output in ("/dev/full", "closed"):
                    with self.subTest(args=args, output=output), open("/dev/full", "w") as full:
                        result = subprocess.run(
                            [echo_peer.RYECHO, *args], stderr=subprocess.PIPE, text=True,
                            timeout=30, stdout=full if output == "/dev/full" else None,
                            preexec_fn=(lambda: os.close(1)) if output == "closed" else None)
                        self.assertEqual(result.returncode, 1, result.stderr)
                        why = ("No space left on device" if output == "/dev/full"
                               else "standard output is closed")
                        self.assertEqual(result.stderr,
                                         "ryecho: cannot write the output: %s\n" % why)
            self.assertEqual(server.stop()[0], 0)

    def test_client_against_the_server_by_name(self):
        with Server() as server:
            result = run("client", "localhost:%d" % server.port, "--connections", "3",
                         "--messages", "50", "--size", "3000")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertRegex(result.stdout, r"messages/s")
            self.assertRegex(result.stdout, r"p50 [0-9.]+ us, p99 [0-9.]+ us")
            self.assertEqual(server.stop()[0], 0)


if __name__ == "__main__":
    echo_peer.main()
