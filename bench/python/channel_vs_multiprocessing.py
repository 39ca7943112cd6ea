"""One-byte messages between processes: the ryipc channel against multiprocessing.Pipe and
multiprocessing.Queue, all measured in the same run.

  channel, C++ writer -> Python reader   (the writer: python/tests channel_peer write1)
  channel, Python     -> Python
  Pipe (send_bytes/recv_bytes), Python -> Python
  Queue (put/get), Python -> Python

Each case sends --messages one-byte messages (default 1 000 000; the Queue case a tenth of them,
it is that much slower) from a writer process to this process and times the reader from the
first message to the last. The rate is messages per second; the ratio column divides the
channel's rate by each peer's.

  PYTHONPATH=build/release/python python3 bench/python/channel_vs_multiprocessing.py \
      --peer build/release/python/tests/ryipc_channel_peer
"""

import argparse
import functools
import multiprocessing
import subprocess
import sys
import time

import ryipc


def channel_writer(name, count):
    with ryipc.Writer(name) as writer:
        write, wait = writer.write, writer.wait_for_space
        data = b"x"
        for _ in range(count):
            while not write(data):
                wait(30)


def timed(receive, count):
    """Messages per second of count calls of receive, from the end of the first call (the
    writer is running by then) to the end of the last."""
    if receive() is None:
        raise RuntimeError("the writer stopped")
    start = time.perf_counter()
    for _ in range(count - 1):
        if receive() is None:
            raise RuntimeError("the writer stopped")
    return count / (time.perf_counter() - start)


def read_channel(reader, count):
    return timed(functools.partial(reader.read, 30), count)


def channel_from_cpp(peer, count):
    with ryipc.Reader() as reader:
        writer = subprocess.Popen([peer, "write1", reader.name, str(count)])
        rate = read_channel(reader, count)
        if writer.wait() != 0:
            raise RuntimeError("the C++ writer failed")
    return rate


def channel_from_python(count):
    with ryipc.Reader() as reader:
        writer = multiprocessing.Process(target=channel_writer, args=(reader.name, count))
        writer.start()
        rate = read_channel(reader, count)
        writer.join()
    return rate


def pipe_writer(conn, count):
    send = conn.send_bytes
    data = b"x"
    for _ in range(count):
        send(data)
    conn.close()


def pipe(count):
    receiving, sending = multiprocessing.Pipe(duplex=False)
    writer = multiprocessing.Process(target=pipe_writer, args=(sending, count))
    writer.start()
    sending.close()
    rate = timed(receiving.recv_bytes, count)
    writer.join()
    return rate


def queue_writer(queue, count):
    put = queue.put
    data = b"x"
    for _ in range(count):
        put(data)


def queue(count):
    q = multiprocessing.Queue()
    writer = multiprocessing.Process(target=queue_writer, args=(q, count))
    writer.start()
    rate = timed(q.get, count)
    writer.join()
    return rate


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--peer", required=True, help="the channel_peer program (C++ writer)")
    parser.add_argument("--messages", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3, help="best of this many runs per case")
    args = parser.parse_args()
    n = args.messages
    cases = [
        ("channel, C++ writer -> Python reader", lambda: channel_from_cpp(args.peer, n)),
        ("channel, Python -> Python", lambda: channel_from_python(n)),
        ("multiprocessing.Pipe, Python -> Python", lambda: pipe(n)),
        ("multiprocessing.Queue, Python -> Python", lambda: queue(max(n // 10, 1000))),
    ]
    rates = {}
    for name, run in cases:
        rates[name] = max(run() for _ in range(args.rounds))
    pipe_rate = rates[cases[2][0]]
    queue_rate = rates[cases[3][0]]
    print("| Case | messages/s | vs Pipe | vs Queue |")
    print("|---|---:|---:|---:|")
    for name, _ in cases:
        r = rates[name]
        print("| %s | %s | %.1f× | %.1f× |" % (name, format(int(r), ","), r / pipe_rate, r / queue_rate))
    return 0


if __name__ == "__main__":
    sys.exit(main())
