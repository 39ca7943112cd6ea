#!/usr/bin/env python3
"""Server CPU per echoed message: user and system time, and system calls, per message.

Each server runs on one processor (--server-cpu, one loop or thread), driven by echo_load on
others (--load-cpus); while echo_load measures, perf stat counts the server's CPU time and system
calls, and perf record's cpu-clock samples split that time into user and kernel (a virtual
machine often has no hardware counters, and the kernel's own split comes in 10 ms ticks); each
row divides them by the messages echo_load counted in the same window. Servers take turns,
--repeat times, the order rotated; every row is printed, so the spread shows, and the last line
gives the median user time per message and ry's ratio to each other server. Ratios only mean
something between rows of one run (the machine's other work weighs on all alike).

  cpu_per_message.py [--server-cpu 9] [--load-cpus 12-14] [--connections 100] [--size 32]
                     [--depth 1] [--seconds 3] [--repeat 3] [--servers ry,asioN,epoll]
                     [--build DIR]

A server named label=PATH is the ryecho program at PATH (another build, for a before/after
comparison in one run), shown as label.

Needs perf (with permission to count another process's events) and the release build's ryecho,
echo_load, epoll_echo_server and, when Boost was found, asio_echo_server.
"""

import argparse
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
EVENTS = ("task-clock", "syscalls:sys_enter_recvfrom", "syscalls:sys_enter_recvmsg",
          "syscalls:sys_enter_sendto", "syscalls:sys_enter_sendmsg", "syscalls:sys_enter_epoll_wait",
          "syscalls:sys_enter_futex", "context-switches")
WARMUP = 0.5
SAMPLES_PER_S = 10000  # perf record's cpu-clock samples, for the user/kernel split


def server_argv(build, name):
    if "=" in name:  # label=path: another build of ryecho, beside this one in the same run
        return [name.split("=", 1)[1], "server", "0"]
    ryecho = build / "apps" / "echo" / "ryecho"
    asio = build / "bench" / "echo" / "asio_echo_server"
    epoll = build / "bench" / "echo" / "epoll_echo_server"
    return {"ry": [str(ryecho), "server", "0"],
            "asio1": [str(asio), "--threads", "1", "--mode", "shared", "--port", "0"],
            "asioN": [str(asio), "--threads", "1", "--mode", "per-thread", "--port", "0"],
            "epoll": [str(epoll), "--threads", "1", "--port", "0"]}[name]


def perf_counts(text):
    counts = {}
    for line in text.splitlines():
        fields = line.split(",")
        if len(fields) >= 3 and fields[2] in EVENTS:
            try:
                counts[fields[2]] = float(fields[0])
            except ValueError:
                counts[fields[2]] = 0.0
    return counts


def user_share(samples):
    """The share of perf record's cpu-clock samples (perf script's ip column) taken in user space:
    kernel addresses are the upper half of the address space."""
    user = kernel = 0
    for line in samples.split():
        try:
            ip = int(line, 16)
        except ValueError:
            continue
        if ip >= 1 << 63:
            kernel += 1
        else:
            user += 1
    return user / (user + kernel) if user + kernel else 0.0, user + kernel


def one_run(o, name):
    server = subprocess.Popen(["taskset", "-c", str(o.server_cpu)] + server_argv(o.build, name),
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              stdin=subprocess.DEVNULL)
    try:
        line = server.stdout.readline().decode(errors="replace").strip()
        if not line.startswith("listening on "):
            return f"{name}: no 'listening on PORT' ({line!r})"
        port = line.split()[2]
        load = subprocess.Popen(
            ["taskset", "-c", o.load_cpus, str(o.build / "bench" / "echo" / "echo_load"),
             "--port", port, "--connections", str(o.connections), "--size", str(o.size),
             "--depth", str(o.depth), "--warmup", str(WARMUP), "--seconds", str(o.seconds)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
        # The counting window is echo_load's measuring one: it begins after the warm-up.
        time.sleep(WARMUP)
        data = Path(tempfile.mkdtemp()) / "perf.data"
        record = subprocess.Popen(
            ["perf", "record", "-q", "-e", "cpu-clock", "-F", str(SAMPLES_PER_S), "-o", str(data),
             "-p", str(server.pid), "--", "sleep", str(o.seconds)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        perf = subprocess.run(
            ["perf", "stat", "-x,", "-e", ",".join(EVENTS), "-p", str(server.pid), "--",
             "sleep", str(o.seconds)], capture_output=True, text=True)
        record.wait()
        out, err = load.communicate(timeout=o.seconds + 60)
        script = subprocess.run(["perf", "script", "-i", str(data), "-F", "ip"], capture_output=True,
                                text=True)
        shutil.rmtree(data.parent, ignore_errors=True)
        if load.returncode != 0:
            return f"{name}: echo_load failed: {err.strip()}"
        fields = dict(f.split("=", 1) for f in out.split() if "=" in f)
        messages = float(fields["messages"])
        counts = perf_counts(perf.stderr)
        if messages <= 0 or "task-clock" not in counts:
            return f"{name}: nothing measured ({perf.stderr.strip()[:200]})"
        # The samples' user/kernel split shares out perf stat's task clock.
        share, samples = user_share(script.stdout)
        return {"msg/s": float(fields["msg_per_s"]), "messages": messages, "user share": share,
                "samples": samples, **counts}
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--server-cpu", type=int, default=9)
    p.add_argument("--load-cpus", default="12-14")
    p.add_argument("--connections", type=int, default=100)
    p.add_argument("--size", type=int, default=32)
    p.add_argument("--depth", type=int, default=1)
    p.add_argument("--seconds", type=float, default=3.0)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--servers", default="ry,asioN")
    p.add_argument("--build", type=Path, default=ROOT / "build" / "release")
    o = p.parse_args()
    names = o.servers.split(",")
    label = {n: n.split("=", 1)[0] for n in names}
    print(f"{o.connections} connections x {o.size} bytes, depth {o.depth}; server on CPU "
          f"{o.server_cpu}, load on {o.load_cpus}; per message:")
    print(f"{'server':<6} {'msg/s':>9} {'cpu us':>7} {'user us':>8} {'sys us':>7} {'recv':>5} "
          f"{'send':>5} {'epoll':>6} {'futex':>6} {'csw':>6}")
    users = {n: [] for n in names}
    for r in range(o.repeat):
        for name in names[r % len(names):] + names[:r % len(names)]:
            c = one_run(o, name)
            if isinstance(c, str):
                print(c, file=sys.stderr)
                continue
            m = c["messages"]
            cpu = c["task-clock"] * 1e3 / m
            user = cpu * c["user share"]
            users[name].append(user)
            print(f"{label[name]:<6} {c['msg/s']:>9.0f} {cpu:>7.2f} {user:>8.2f} {cpu - user:>7.2f} "
                  f"{(c.get('syscalls:sys_enter_recvfrom', 0) + c.get('syscalls:sys_enter_recvmsg', 0)) / m:>5.2f} "
                  f"{(c.get('syscalls:sys_enter_sendto', 0) + c.get('syscalls:sys_enter_sendmsg', 0)) / m:>5.2f} "
                  f"{c.get('syscalls:sys_enter_epoll_wait', 0) / m:>6.3f} "
                  f"{c.get('syscalls:sys_enter_futex', 0) / m:>6.3f} "
                  f"{c.get('context-switches', 0) / m:>6.3f}")
            sys.stdout.flush()
    medians = {label[n]: sorted(v)[len(v) // 2] for n, v in users.items() if v}
    if "ry" in medians:
        print("median user us/msg: " + ", ".join(f"{n} {v:.3f}" for n, v in medians.items()) +
              "".join(f"; ry/{n} {medians['ry'] / v:.2f}" for n, v in medians.items()
                      if n != "ry" and v > 0))


if __name__ == "__main__":
    sys.exit(main())
