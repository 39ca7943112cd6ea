#!/usr/bin/env python3
"""An independent client for the idle time-out tests. Every wait is bounded (10 s).

    idle_peer.py PORT
        Connects, sends "hi" (the first data a listener waits for), then stays silent and reads
        until the end of the stream. Prints "got DATA, end HOW after MS ms" (DATA as Python
        bytes, HOW one of end, reset, timeout; MS from the first data to the end).
"""
import socket
import sys
import time


def main():
    port = int(sys.argv[1])
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"hi")
        start = time.monotonic()
        got = b""
        how = "end"
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        except ConnectionResetError:
            how = "reset"
        except socket.timeout:
            how = "timeout"
        ms = int((time.monotonic() - start) * 1000)
    print(f"got {got!r}, end {how} after {ms} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
