"""Clients that misbehave or half-close, and a server that dies under a ryecho client: the
server keeps serving the others and holds no descriptor for the ones that went. A server that
closes each connection after its last echo, under a ryecho client that wanted no more."""

import signal
import socket
import struct
import subprocess
import threading
import time
import unittest

import echo_peer
from echo_peer import PIPELINED, LoadClients, Server, connect, deadline, echo_once, scaled


class EchoThenClose:
    """Accepts connections, echoes `size` bytes on each and closes it: every message the client
    sends comes back whole before the close."""

    def __init__(self, size):
        self.size = size
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(512)
        self.port = self.listener.getsockname()[1]
        self.served = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.settimeout(10)
            got = b""
            while len(got) < self.size:
                piece = conn.recv(self.size - len(got))
                if not piece:
                    return
                got += piece
            conn.sendall(got)
            with self.lock:
                self.served += 1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.listener.close()


class Faults(unittest.TestCase):
    def test_reset_mid_stream(self):
        with Server() as server:
            idle = server.descriptors()
            for _ in range(20):
                s = connect(server.port)
                self.assertEqual(echo_once(s, b"x" * 500), b"x" * 500)
                s.sendall(b"y" * 100000)  # much of it still unread when the reset comes
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
            self.assertEqual(LoadClients(server.port, 20, scaled(200), **PIPELINED).run(), [])
            self.assertEqual(server.wait_descriptors(idle), idle)
            self.assertEqual(server.stop()[0], 0)

    def test_silent_client_is_dropped_and_others_are_served(self):
        with Server() as server:
            idle = server.descriptors()
            silent = socket.create_connection(("127.0.0.1", server.port), timeout=20)
            started = time.monotonic()
            # While the silent one waits, the others are served.
            self.assertEqual(LoadClients(server.port, 10, scaled(300), **PIPELINED).run(), [])
            try:
                self.assertEqual(silent.recv(1), b"")
            except ConnectionResetError:
                pass
            waited = time.monotonic() - started
            self.assertGreater(waited, 4.5)
            self.assertLess(waited, 15)
            silent.close()
            self.assertEqual(server.wait_descriptors(idle), idle)
            self.assertEqual(server.stop()[0], 0)

    def test_server_killed_under_clients(self):
        with Server() as server:
            idle = server.descriptors()
            client = subprocess.Popen(
                [echo_peer.RYECHO, "client", "127.0.0.1:%d" % server.port, "--connections", "8",
                 "--messages", "100000000", "--size", "200"],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                # Wait until the clients are connected before the server goes.
                alive = deadline(20)
                while alive() and server.descriptors() < idle + 8:
                    time.sleep(0.05)
                server.process.kill()
                server.process.communicate()
                out, err = client.communicate(timeout=60)
            finally:
                if client.poll() is None:
                    client.kill()
                    client.communicate()
            self.assertNotEqual(client.returncode, 0)
            self.assertLess(client.returncode, 128)  # failed on its own, not killed
            self.assertEqual(len(err.splitlines()), 1, err)
            self.assertTrue(err.startswith("ryecho: "), err)

    def test_connections_closed_after_their_last_echo_are_not_connect_failures(self):
        # Every connection gets its one message back and is closed by the server afterwards,
        # often before the client has looked at it: the run succeeded all the same.
        with EchoThenClose(size=1) as server:
            result = subprocess.run(
                [echo_peer.RYECHO, "client", "127.0.0.1:%d" % server.port,
                 "--connections", "100", "--messages", "1", "--size", "1"],
                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0,
                         "%s(the server echoed %d messages)" % (result.stderr, server.served))
        self.assertIn("100 connections", result.stdout)

    def test_client_that_half_closes_gets_the_whole_echo(self):
        # A request-response client: sends, shuts its sending side down, reads to the end.
        with Server() as server:
            idle = server.descriptors()
            for size in (1, 1401, 100000):
                with self.subTest(size=size):
                    for round in range(10):
                        data = bytes([round]) * size
                        s = connect(server.port)
                        s.sendall(data)
                        s.shutdown(socket.SHUT_WR)
                        got = bytearray()
                        while True:
                            piece = s.recv(65536)
                            if not piece:
                                break
                            got += piece
                        s.close()
                        self.assertEqual(len(got), size, "round %d" % round)
                        self.assertEqual(bytes(got), data, "round %d" % round)
            # Each connection closed once its echo was out: none is kept.
            self.assertEqual(server.wait_descriptors(idle), idle)
            self.assertEqual(server.stop()[0], 0)

    def test_sigterm_with_connections_open(self):
        with Server() as server:
            clients = [connect(server.port) for _ in range(5)]
            for s in clients:
                self.assertEqual(echo_once(s, b"abc"), b"abc")
            status, _, err = server.stop(signal.SIGTERM)
            self.assertEqual(status, 0, err)
            for s in clients:
                self.assertEqual(s.recv(4), b"")
                s.close()


if __name__ == "__main__":
    echo_peer.main()
