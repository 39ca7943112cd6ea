#!/usr/bin/env python3
"""An independent peer for the socket tests, on 127.0.0.1 only. Every mode ends by itself.

  tcp-server COUNT          listen, print "port N"; accept one client, read until COUNT bytes
                            (or end of stream), print "got HEX", close
  tcp-client PORT DATA      connect, print "connected N" (its own port); send DATA and read
                            until the other side closes, print "closed"; with DATA "-" close
                            at once without sending
  udp-echo                  bind, print "port N"; answer one datagram with b"pong:" + data,
                            print "answered N" (the sender's port)
"""
import signal
import socket
import sys

signal.alarm(30)  # a bounded life, whatever the test does
LIMIT = 20.0


def say(text):
    print(text, flush=True)


def tcp_server(count):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(LIMIT)
        say("port %d" % listener.getsockname()[1])
        conn, _ = listener.accept()
        with conn:
            conn.settimeout(LIMIT)
            data = b""
            while len(data) < count:
                chunk = conn.recv(count - len(data))
                if not chunk:
                    break
                data += chunk
            say("got " + (data.hex() or "-"))


def tcp_client(port, data):
    with socket.create_connection(("127.0.0.1", port), timeout=LIMIT) as conn:
        say("connected %d" % conn.getsockname()[1])
        if data != "-":
            conn.sendall(data.encode())
            while conn.recv(4096):
                pass
    say("closed")


def udp_echo():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", 0))
        sock.settimeout(LIMIT)
        say("port %d" % sock.getsockname()[1])
        data, sender = sock.recvfrom(65536)
        sock.sendto(b"pong:" + data, sender)
        say("answered %d" % sender[1])


def main():
    mode = sys.argv[1]
    if mode == "tcp-server":
        tcp_server(int(sys.argv[2]))
    elif mode == "tcp-client":
        tcp_client(int(sys.argv[2]), sys.argv[3])
    elif mode == "udp-echo":
        udp_echo()
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
