"""200 independent clients at once through ryecho's server, every byte checked, and nothing
left behind in the server afterwards."""

import unittest

import echo_peer
from echo_peer import PIPELINED, LoadClients, Server, scaled


class Load(unittest.TestCase):
    def run_load(self, **shape):
        with Server() as server:
            idle = server.descriptors()
            clients = LoadClients(server.port, count=200, messages=scaled(1000), **shape)
            self.assertEqual(clients.run(seconds=100), [])
            # Every connection the clients closed is closed in the server too.
            self.assertEqual(server.wait_descriptors(idle), idle)
            status, _, err = server.stop()
            self.assertEqual(status, 0, err)

    def test_two_hundred_clients(self):
        self.run_load()

    def test_two_hundred_pipelined_clients(self):
        self.run_load(**PIPELINED)


if __name__ == "__main__":
    echo_peer.main()
