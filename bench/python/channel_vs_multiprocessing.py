"""Messages between processes: the ryipc channel against multiprocessing.Pipe and
multiprocessing.Queue, all measured in the same run, for each message size of --sizes (1, 100
and 4000 bytes by default).

  channel, C++ writer -> Python reader   (the writer: python/tests channel_peer write1)
  channel, Python     -> Python
  Pipe (send_bytes/recv_bytes), Python -> Python
  Queue (put/get), Python -> Python

Each case sends --messages messages (default 1 000 000; the Queue case a tenth of them, it is
that much slower) from a writer process to this process and times the reader from the
first message to the last; the best of --rounds runs counts. Every case runs three ways, since
the placement changes the rates of all of them: where the scheduler puts the two processes,
with the writer on the reader's CPU, and with the two on separate CPUs (--cpus R,W; by default
the first two CPUs this process may use). With the writer on a CPU of its own and faster than
the reader, the channel is full most of the time: what counts then is that the reader takes
every pending message at once and wakes the writer once for all of them.

  PYTHONPATH=build/release/python python3 bench/python/channel_vs_multiprocessing.py \
      --peer build/release/python/tests/ryipc_channel_peer
"""

import argparse
import functools
import multiprocessing
import os
import subprocess
import sys
import time

import ryipc


def pinned(cpus, target, *args):
    os.sched_setaffinity(0, cpus)
    target(*args)


def channel_writer(name, count, size):
    with ryipc.Writer(name) as writer:
        write, wait = writer.write, writer.wait_for_space
        data = b"x" * size
        for _ in range(count):
            while not write(data):
                wait(30)


def pipe_writer(conn, count, size):
    send = conn.send_bytes
    data = b"x" * size
    for _ in range(count):
        send(data)
    conn.close()


def queue_writer(queue, count, size):
    put = queue.put
    data = b"x" * size
    for _ in range(count):
        put(data)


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


def start(cpus, target, *args):
    process = multiprocessing.Process(target=pinned, args=(cpus, target, *args))
    process.start()
    return process


def channel_from_cpp(peer, cpus, count, size):
    with ryipc.Reader() as reader:
        writer = subprocess.Popen([peer, "write1", reader.name, str(count), str(size)],
                                  preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        rate = timed(functools.partial(reader.read, 30), count)
        if writer.wait() != 0:
            raise RuntimeError("the C++ writer failed")
    return rate


def channel_from_python(cpus, count, size, **reader_options):
    with ryipc.Reader(**reader_options) as reader:
        writer = start(cpus, channel_writer, reader.name, count, size)
        rate = timed(functools.partial(reader.read, 30), count)
        writer.join()
    return rate


def pipe(cpus, count, size):
    receiving, sending = multiprocessing.Pipe(duplex=False)
    writer = start(cpus, pipe_writer, sending, count, size)
    sending.close()
    rate = timed(receiving.recv_bytes, count)
    writer.join()
    return rate


def queue(cpus, count, size):
    q = multiprocessing.Queue()
    writer = start(cpus, queue_writer, q, count, size)
    rate = timed(q.get, count)
    writer.join()
    return rate


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--peer", required=True, help="the channel_peer program (C++ writer)")
    parser.add_argument("--messages", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3, help="best of this many runs per case")
    parser.add_argument("--sizes", default="1,100,4000", help="message sizes in bytes (1 to 4096)")
    parser.add_argument("--cpus", help="the reader's CPU and the writer's, apart (default: the "
                        "first two this process may use)")
    parser.add_argument("--apart-only", action="store_true",
                        help="only the writer and the reader on the two CPUs of --cpus")
    args = parser.parse_args()
    allowed = os.sched_getaffinity(0)
    if args.cpus:
        reader_cpu, apart_cpu = (int(c) for c in args.cpus.split(","))
    else:
        first = sorted(allowed)
        reader_cpu, apart_cpu = first[0], first[1 % len(first)]
    placements = [("any CPU", allowed, allowed), ("same CPU", {reader_cpu}, {reader_cpu})]
    if apart_cpu != reader_cpu:
        placements.append(("other CPU", {reader_cpu}, {apart_cpu}))
    if args.apart_only:
        placements = placements[2:]
    n = args.messages
    cases = [
        ("channel, C++ writer -> Python reader",
         lambda cpus, size: channel_from_cpp(args.peer, cpus, n, size)),
        ("channel, Python -> Python", lambda cpus, size: channel_from_python(cpus, n, size)),
        ("channel, Python -> Python, reader spin_us=50",
         lambda cpus, size: channel_from_python(cpus, n, size, spin_us=50)),
        ("multiprocessing.Pipe, Python -> Python", lambda cpus, size: pipe(cpus, n, size)),
        ("multiprocessing.Queue, Python -> Python",
         lambda cpus, size: queue(cpus, max(n // 10, 1000), size)),
    ]
    print("| Case | size | writer | messages/s | vs Pipe | vs Queue |")
    print("|---|---:|---|---:|---:|---:|")
    for size in (int(s) for s in args.sizes.split(",")):
        for placement, reader_cpus, writer_cpus in placements:
            os.sched_setaffinity(0, reader_cpus)
            rates = {name: max(run(writer_cpus, size) for _ in range(args.rounds))
                     for name, run in cases}
            pipe_rate, queue_rate = rates[cases[3][0]], rates[cases[4][0]]
            for name, _ in cases:
                r = rates[name]
                print("| %s | %d | %s | %s | %.1f× | %.1f× |" % (
                    name, size, placement, format(int(r), ","), r / pipe_rate, r / queue_rate),
                    flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
