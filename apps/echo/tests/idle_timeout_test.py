"""ryecho server --idle-timeout: a client that stays silent is closed about that long after its
last echo, while one that keeps talking beside it is served all the while, and the server keeps
no descriptor of the closed connection."""

import socket
import time
import unittest

import echo_peer
from echo_peer import Server, deadline, echo_once

IDLE = 1  # seconds


class IdleTimeOut(unittest.TestCase):
    def test_a_silent_client_is_closed_and_a_talking_one_is_not(self):
        with Server(options=("--idle-timeout", str(IDLE))) as server:
            base = server.descriptors()
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as silent, \
                    socket.create_connection(("127.0.0.1", server.port), timeout=10) as talker:
                self.assertEqual(echo_once(silent, b"hello"), b"hello")
                quiet_from = time.monotonic()
                self.assertEqual(echo_once(talker, b"first"), b"first")
                # The talker echoes every third of the time-out; the silent one only waits.
                silent.setblocking(False)
                ended_after = None
                alive = deadline(4 * IDLE)
                while alive():
                    self.assertEqual(echo_once(talker, b"still here"), b"still here")
                    if ended_after is None:
                        try:
                            if silent.recv(16) == b"":
                                ended_after = time.monotonic() - quiet_from
                        except BlockingIOError:
                            pass
                    time.sleep(IDLE / 3)
                self.assertIsNotNone(ended_after, "the silent client was never closed")
                self.assertGreaterEqual(ended_after, IDLE * 0.95)
                self.assertLess(ended_after, IDLE + 3)
                # Served past the silent one's end, and still open.
                self.assertEqual(echo_once(talker, b"last"), b"last")
                self.assertEqual(server.wait_descriptors(base + 1), base + 1)
            status, _, err = server.stop()
            self.assertEqual((status, err), (0, ""))

    def test_without_the_option_a_silent_client_stays(self):
        with Server() as server:
            with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
                self.assertEqual(echo_once(s, b"hello"), b"hello")
                time.sleep(IDLE * 1.5)
                self.assertEqual(echo_once(s, b"again"), b"again")
            self.assertEqual(server.stop()[0], 0)


if __name__ == "__main__":
    echo_peer.main()
