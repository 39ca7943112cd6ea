"""A client that reads slowly while it pipelines far more than the server may hold for it: the
server holds back reading from it instead of dropping it, so every byte comes back, in order,
while another client is served without delay."""

import threading
import time
import unittest

import echo_peer
from echo_peer import Server, connect, deadline, echo_once, scaled

# 64 KB every 2 ms: about 32 MB/s, far slower than the client sends.
READ_SIZE = 65536
READ_PAUSE = 0.002


class SlowReader(unittest.TestCase):
    def test_slow_reader_gets_every_byte_of_twenty_megabytes(self):
        total = scaled(20 * 1024 * 1024)
        data = bytes(range(256)) * (total // 256)
        with Server() as server:
            slow = connect(server.port)
            sent = threading.Event()

            def send():
                slow.sendall(data)
                sent.set()

            sender = threading.Thread(target=send, daemon=True)
            sender.start()
            other = connect(server.port)
            got = bytearray()
            alive = deadline(120)
            slowest = 0.0
            while len(got) < len(data) and alive():
                chunk = slow.recv(READ_SIZE)
                if not chunk:
                    break
                got += chunk
                if len(got) // (1024 * 1024) != (len(got) - len(chunk)) // (1024 * 1024):
                    started = time.monotonic()  # another client, once a megabyte
                    self.assertEqual(echo_once(other, b"ping"), b"ping")
                    slowest = max(slowest, time.monotonic() - started)
                time.sleep(READ_PAUSE)
            sender.join(10)
            self.assertTrue(sent.is_set(), "the server stopped taking the slow client's data")
            self.assertEqual(len(got), len(data), "the slow client was cut off")
            self.assertTrue(got == data, "the echo came back out of order")
            self.assertLess(slowest, 5.0)
            slow.close()
            other.close()
            status, _, err = server.stop()
            self.assertEqual(status, 0, err)


if __name__ == "__main__":
    echo_peer.main()
