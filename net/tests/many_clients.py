#!/usr/bin/env python3
"""An independent client for the accept tests: opens COUNT connections to 127.0.0.1:PORT before
it sends on any, then sends one line on each, the last-opened first, waiting for each echo
before the next, and closes them all. Prints "served COUNT" and exits 0 when every connection
echoed its line; otherwise prints why and exits 1.

    many_clients.py PORT COUNT
"""
import resource
import socket
import sys


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = count + 64
    if soft != resource.RLIM_INFINITY and soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (need if hard == resource.RLIM_INFINITY else min(need, hard), hard))
    connections = []
    try:
        for _ in range(count):
            connections.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        for i in reversed(range(count)):
            line = b"%d\n" % i
            connection = connections[i]
            connection.sendall(line)
            echoed = b""
            while len(echoed) < len(line):
                chunk = connection.recv(64)
                if not chunk:
                    print("connection %d closed before its echo" % i, flush=True)
                    return 1
                echoed += chunk
            if echoed != line:
                print("connection %d echoed %r" % (i, echoed), flush=True)
                return 1
    except OSError as error:
        print("after %d connections: %s" % (len(connections), error), flush=True)
        return 1
    finally:
        for connection in connections:
            connection.close()
    print("served %d" % count, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
