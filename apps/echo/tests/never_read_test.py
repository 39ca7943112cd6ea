"""Clients that send and never read, so that the server's echo to them backs up: the server
drops them once it holds as much for each as it allows, serves a well-behaved client next to
them without delay, and exits at once when told to, however many there are."""

import time
import unittest

import echo_peer
from echo_peer import (Server, backed_up, connect, deadline, echo_once, enough_descriptors,
                       flood_until_dropped, never_reading)

# ryecho's send time-out (EchoConnection::kSendWaitMs): a client that reads nothing is gone
# within it.
SEND_TIME_OUT = 10.0

# What each stuck client sends: enough to fill the system's buffers between it and the server,
# well under what the server holds for one connection before it drops it.
STUCK_BYTES = 200_000


def wait_backed_up(server, count, seconds=20):
    alive = deadline(seconds)
    while backed_up(server.port) < count and alive():
        time.sleep(0.05)
    return backed_up(server.port)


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
            stuck = never_reading(server.port, 100, STUCK_BYTES)
            self.assertGreaterEqual(wait_backed_up(server, 90), 90)
            s = connect(server.port)
            slowest = 0.0
            for i in range(50):
                data = bytes([i]) * 1000
                started = time.monotonic()
                self.assertEqual(echo_once(s, data), data)
                slowest = max(slowest, time.monotonic() - started)
            s.close()
            self.assertLess(slowest, 2.0)
            self.assertGreaterEqual(backed_up(server.port), 90, "the stuck clients were kept")
            for c in stuck:
                c.close()
            status, _, err = server.stop()
            self.assertEqual(status, 0, err)

    def test_sigterm_with_six_hundred_never_reading_clients(self):
        if not enough_descriptors(2000):
            self.skipTest("fewer than 2000 descriptors allowed")
        with Server() as server:
            stuck = never_reading(server.port, 600, STUCK_BYTES)
            self.assertGreaterEqual(wait_backed_up(server, 500), 500)
            started = time.monotonic()
            status, _, err = server.stop()
            took = time.monotonic() - started
            self.assertEqual(status, 0, err)
            self.assertLess(took, 5.0)
            for c in stuck:
                c.close()


if __name__ == "__main__":
    echo_peer.main()
