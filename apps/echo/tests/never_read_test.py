"""Clients that send and never read, so that the server's echo to them backs up: the server
drops them once it holds as much for each as it allows, serves a well-behaved client next to
them without delay, and exits at once when told to, however many there are."""

import threading
import time
import unittest

import echo_peer
from echo_peer import (Server, backed_up, connect, deadline, echo_once, enough_descriptors,
                       flood_until_dropped, never_reading)

# ryecho's send time-out (EchoConnection::kSendWaitMs): a client that reads nothing is gone
# within it.
SEND_TIME_OUT = 10.0


class Flood:
    """Sends on the sockets, never reading, on a thread of its own until the server has dropped
    every one of them or the flood is ended."""

    def __init__(self, socks):
        self.socks = socks
        self.stop = threading.Event()
        self.dropped = [None] * len(socks)  # filled as the server drops them
        self.thread = threading.Thread(target=flood_until_dropped,
                                       args=(socks, 60, self.stop, self.dropped), daemon=True)
        self.thread.start()

    def wait_stuck(self, seconds=5):
        """Waits until the server's sends to the flood are stuck for good: until it begins to
        drop the clients, or (a server that only waits on them) some seconds into the flood."""
        alive = deadline(seconds)
        while self.dropped.count(None) == len(self.socks) and alive():
            time.sleep(0.05)

    def end(self):
        self.stop.set()
        self.thread.join()
        for s in self.socks:
            s.close()


def wait_backed_up(server, count, seconds=20):
    alive = deadline(seconds)
    now = backed_up(server.port)
    while now < count and alive():
        time.sleep(0.05)
        now = backed_up(server.port)
    return now


class NeverRead(unittest.TestCase):
    def test_clients_that_never_read_are_dropped_within_the_send_time_out(self):
        with Server() as server:
            idle = server.descriptors()
            for count in (1, 20, 100):
                with self.subTest(clients=count):
                    socks = never_reading(server.port, count, 0)
                    dropped = flood_until_dropped(socks, 3 * SEND_TIME_OUT)
                    for s in socks:
                        s.close()
                    self.assertNotIn(None, dropped, "clients the server kept")
                    self.assertLess(max(dropped), SEND_TIME_OUT)
                    self.assertEqual(server.wait_descriptors(idle), idle)
            status, _, err = server.stop()
            self.assertEqual(status, 0, err)

    def test_client_next_to_stuck_ones_keeps_a_short_round_trip(self):
        with Server() as server:
            s = connect(server.port)
            self.assertEqual(echo_once(s, b"first"), b"first")
            stuck = Flood(never_reading(server.port, 100, 0))
            stuck.wait_stuck(12)
            # The flood has filled the server's buffers: it drops clients, or holds backed-up sends.
            self.assertTrue(stuck.dropped.count(None) < 100 or backed_up(server.port) >= 50)
            slowest = 0.0
            for i in range(50):
                data = bytes([i]) * 3000
                started = time.monotonic()
                self.assertEqual(echo_once(s, data), data)
                slowest = max(slowest, time.monotonic() - started)
            s.close()
            self.assertLess(slowest, 5.0)
            stuck.end()
            status, _, err = server.stop()
            self.assertEqual(status, 0, err)

    def test_sigterm_with_six_hundred_never_reading_clients(self):
        if not enough_descriptors(2000):
            self.skipTest("fewer than 2000 descriptors allowed")
        with Server() as server:
            stuck = Flood(never_reading(server.port, 600, 0))
            self.assertGreaterEqual(wait_backed_up(server, 300), 300)
            stuck.wait_stuck()  # then told to stop
            started = time.monotonic()
            status, _, err = server.stop()
            took = time.monotonic() - started
            stuck.end()
            self.assertEqual(status, 0, err)
            self.assertLess(took, 5.0)


if __name__ == "__main__":
    echo_peer.main()
