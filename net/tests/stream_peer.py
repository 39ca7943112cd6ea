#!/usr/bin/env python3
"""An independent peer for the tests of how a stream ends. Prints one line of results and exits
0; every wait is bounded (10 s a connection).

    stream_peer.py whole PORT COUNT
        COUNT connections one after another; each sends one byte and reads until the end of the
        stream. Prints "whole W of COUNT, resets R, sizes S1,S2,..." (W: replies that ended
        cleanly, R: connections that were reset).
    stream_peer.py halfclose PORT COUNT
        The same, but each shuts its sending side down after its byte before it reads.
"""
import socket
import sys


def exchange(port, half_close):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"r")
        if half_close:
            s.shutdown(socket.SHUT_WR)
        got = 0
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return got, "end"
                got += len(chunk)
        except ConnectionResetError:
            return got, "reset"
        except socket.timeout:
            return got, "timeout"


def main():
    mode, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    results = [exchange(port, mode == "halfclose") for _ in range(count)]
    whole = sum(1 for _, how in results if how == "end")
    resets = sum(1 for _, how in results if how == "reset")
    sizes = ",".join(str(got) for got, _ in results)
    print(f"whole {whole} of {count}, resets {resets}, sizes {sizes}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
