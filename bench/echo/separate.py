#!/usr/bin/env python3
"""Echo servers as separate processes, driven by one independent load client.

echo_bench runs every server and its load generator in one process; this runs each server as a
process of its own and drives it with echo_load (the same load generator as a program), so that
neither side shares an allocator, a scheduler queue or a descriptor table with the other:

  ry     ryecho server          (the framework's socket layer; one loop per CPU it may run on)
  asio1  asio_echo_server --mode shared      (one io_context run by N threads)
  asioN  asio_echo_server --mode per-thread  (one io_context per thread)
  epoll  epoll_echo_server                   (plain epoll, one per thread; reads of --epoll-receive
                                              bytes, 16384 by default: what ryecho's receive takes)

Every server gets the same N threads: the CPUs of --server-cpus (all of this process's CPUs
without it), since ryecho takes its loop count from its CPU affinity. Each cell (depth x
connections x bytes) runs every server in turn, R times with the order rotated, and keeps the run
with the median rate; a row gives msg/s, p50/p99 and its ratios to the other servers of the cell
(rate ratios above 1 and p99 ratios below 1 mean this row's server did better).

  separate.py [--server-cpus 4-9] [--load-cpus 10-14] [--cpus 8,9] [--load-threads T]
              [--repeat R] [--seconds S] [--warmup S] [--connections 1,100,1000]
              [--sizes 32,1400,16384] [--depth 1,8] [--servers ry,asio1,asioN,epoll]
              [--epoll-receive B] [--load epoll|port] [--storm C] [--build DIR]

--cpus runs the servers and echo_load on the same CPUs (the shared layout: on two of them, what a
small machine or container has). --storm C runs the connection storm instead of the matrix: C
connections opened at once, each timed from its connect to its first echo; a row gives, per
server, how many took over a second (or never came within 10 s) in each run. Every server takes
one storm first that is not counted (its "cold" column: a first storm on this machine was late
for every server, the epoll one too), then R counted ones in rotation. A server named
label=PATH is the ryecho program at PATH (another build, for a before/after comparison in one
run), shown as label.

The programs come from the release build (build/release, or --build): ryecho, echo_load,
epoll_echo_server and, when Boost is installed, asio_echo_server. Every server started is stopped
on the way out, also on Ctrl-C, SIGTERM or a failure, and is told by the kernel to stop should
this script die.
"""

import argparse
import ctypes
import os
import resource
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PR_SET_PDEATHSIG = 1
SERVERS = ("ry", "asio1", "asioN", "epoll")
STORM_SECONDS = 10  # a storm's bound: what has no echo by then is unanswered


def cpu_list(text):
    """'4-9,12' -> [4, 5, 6, 7, 8, 9, 12]."""
    cpus = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        try:
            first, last = int(low), int(high or low)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a CPU list: {text!r}")
        if first < 0 or last < first:
            raise argparse.ArgumentTypeError(f"not a CPU list: {text!r}")
        cpus.extend(range(first, last + 1))
    return sorted(set(cpus))


def int_list(text):
    try:
        values = [int(v) for v in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a list of numbers: {text!r}")
    if not values or min(values) < 1:
        raise argparse.ArgumentTypeError(f"want numbers of 1 or more: {text!r}")
    return values


def parse():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--server-cpus", type=cpu_list, help="pin the servers here (taskset -c)")
    p.add_argument("--load-cpus", type=cpu_list, help="pin echo_load here (taskset -c)")
    p.add_argument("--cpus", type=cpu_list,
                   help="pin the servers and echo_load on the same CPUs (the shared layout)")
    p.add_argument("--load-threads", type=int, help="echo_load threads (default: the load CPUs, "
                   "or half of the CPUs without --load-cpus)")
    p.add_argument("--connections", type=int_list, default=[1, 100, 1000])
    p.add_argument("--sizes", type=int_list, default=[32, 1400, 16384])
    p.add_argument("--depth", type=int_list, default=[1, 8])
    p.add_argument("--repeat", type=int, default=1, help="runs per cell; the median rate is kept")
    p.add_argument("--seconds", type=float, default=1.5, help="measured seconds per run")
    p.add_argument("--warmup", type=float, default=0.3, help="uncounted seconds before")
    p.add_argument("--servers", default="ry,asio1,asioN,epoll")
    p.add_argument("--epoll-receive", type=int, default=16384,
                   help="bytes one read of the epoll server takes (default: ryecho's receive)")
    p.add_argument("--storm", type=int, metavar="C",
                   help="a storm of C connections opened at once instead of the matrix")
    p.add_argument("--load", choices=["epoll", "port"], default="epoll")
    p.add_argument("--build", type=Path, default=ROOT / "build" / "release")
    o = p.parse_args()
    if o.repeat < 1 or o.seconds <= 0 or o.warmup < 0:
        p.error("--repeat wants 1 or more, --seconds more than 0, --warmup 0 or more")
    if o.load_threads is not None and o.load_threads < 1:
        p.error("--load-threads wants 1 or more")
    if o.storm is not None and not 1 <= o.storm <= 100000:
        p.error("--storm wants 1..100000 connections")
    if o.epoll_receive < 1:
        p.error("--epoll-receive wants 1 or more")
    if o.cpus:
        if o.server_cpus or o.load_cpus:
            p.error("--cpus is instead of --server-cpus and --load-cpus")
        o.server_cpus = o.load_cpus = o.cpus
    o.servers = [s for s in o.servers.split(",") if s]
    # label=PATH: the ryecho program at PATH (another build, for a before/after comparison in
    # one run), shown as label.
    unknown = {s for s in o.servers if "=" not in s} - set(SERVERS)
    if unknown or not o.servers:
        p.error(f"--servers takes {', '.join(SERVERS)} "
                f"(not {', '.join(sorted(unknown)) or 'none'})")
    return o


def pinned(cpus, argv):
    return (["taskset", "-c", ",".join(map(str, cpus))] if cpus else []) + argv


def die_with_parent():
    """In the child before exec: the kernel sends SIGTERM should this script die first."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


class Server:
    """One server process: started, asked for its port, watched, stopped."""

    def __init__(self, name, argv, cpus):
        self.name, self.argv, self.cpus = name, argv, cpus
        self.process = None
        self.port = 0
        self.baseline = 0
        self.errors = tempfile.TemporaryFile()

    def start(self):
        self.process = subprocess.Popen(
            pinned(self.cpus, self.argv), stdout=subprocess.PIPE, stderr=self.errors,
            stdin=subprocess.DEVNULL, process_group=0, preexec_fn=die_with_parent)
        line = self._first_line(10.0)
        if not line.startswith("listening on "):
            self.stop()
            raise RuntimeError(f"{self.name}: no 'listening on PORT' ({self.why() or line!r})")
        self.port = int(line.split()[2])
        self.baseline = self.sockets()

    def _first_line(self, timeout):
        with selectors.DefaultSelector() as sel:
            sel.register(self.process.stdout, selectors.EVENT_READ)
            if not sel.select(timeout):
                return ""
        return self.process.stdout.readline().decode(errors="replace").strip()

    def why(self):
        self.errors.seek(0)
        text = self.errors.read().decode(errors="replace").strip()
        status = self.process.poll() if self.process else None
        if status is not None:
            end = (f"killed by {signal.Signals(-status).name}" if status < 0
                   else f"exited with status {status}")
            text = (text + "; " if text else "") + end
        return text

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def sockets(self):
        """The sockets the process holds (its listener, and connections not yet closed)."""
        fds = Path(f"/proc/{self.process.pid}/fd")
        count = 0
        try:
            for fd in fds.iterdir():
                try:
                    count += os.readlink(fd).startswith("socket:")
                except OSError:
                    pass
        except OSError:
            return 0
        return count

    def settle(self, timeout=30.0):
        """Waits (bounded) until the last run's connections are gone, so that one run's
        leftovers do not slow down the next; True when they went."""
        deadline = time.monotonic() + timeout
        while self.alive() and self.sockets() > self.baseline:
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.005)
        return True

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            print(f"{self.name}: did not stop on SIGTERM within 10 s; killed", file=sys.stderr)
            self.process.kill()
            self.process.wait()


def run_load(o, binary, server, connections, size, depth, load_threads):
    """One echo_load run: (msg/s, p50, p99) or the reason it failed."""
    fields = run_echo_load(o, binary, server, o.warmup + o.seconds, [
        "--connections", str(connections), "--size", str(size), "--depth", str(depth),
        "--threads", str(load_threads), "--seconds", str(o.seconds), "--warmup", str(o.warmup),
        "--load", o.load])
    if isinstance(fields, str):
        return fields
    try:
        return float(fields["msg_per_s"]), float(fields["p50_us"]), float(fields["p99_us"])
    except (KeyError, ValueError):
        return f"echo_load printed {fields!r}"


def run_storm(o, binary, server, load_threads):
    """One storm: (late, p99 ms, max ms, failed) or the reason it failed."""
    fields = run_echo_load(o, binary, server, STORM_SECONDS, [
        "--storm", str(o.storm), "--threads", str(load_threads),
        "--seconds", str(STORM_SECONDS)])
    if isinstance(fields, str):
        return fields
    try:
        return (int(fields["late"]), float(fields["p99_ms"]), float(fields["max_ms"]),
                int(fields["failed"]))
    except (KeyError, ValueError):
        return f"echo_load printed {fields!r}"


def run_echo_load(o, binary, server, seconds, arguments):
    """One echo_load run against server: its key=value fields, or the reason it failed."""
    argv = pinned(o.load_cpus, [str(binary), "--port", str(server.port)] + arguments)
    timeout = seconds + 30
    load = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)
    try:
        out, err = load.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        return f"echo_load did not finish within {timeout:.0f} s"
    finally:  # also on Ctrl-C: no echo_load outlives its run
        if load.poll() is None:
            load.kill()
            load.wait()
    if not server.alive():
        return f"the server died: {server.why()}"
    if load.returncode != 0:
        return err.strip() or f"echo_load exited with status {load.returncode}"
    return dict(f.split("=", 1) for f in out.split() if "=" in f)


def median_run(runs):
    """The run with the median rate, failures counting lowest (as echo_bench does)."""
    ordered = sorted(runs, key=lambda r: (isinstance(r, tuple), r[0] if isinstance(r, tuple) else 0))
    return ordered[len(ordered) // 2]


def print_header(names):
    print(f"{'depth':>5} {'conns':>6} {'bytes':>6} {'server':<6} {'msg/s':>11} {'p50 us':>9} "
          f"{'p99 us':>9} | msg/s ratio to:" + "".join(f" {n:>6}" for n in names) +
          " | p99 ratio to:" + "".join(f" {n:>6}" for n in names))


def print_cell(depth, connections, size, names, results):
    for name in names:
        r = results[name]
        line = f"{depth:>5} {connections:>6} {size:>6} {name:<6} "
        if not isinstance(r, tuple):
            print(line + f"failed: {r}")
            continue
        line += f"{r[0]:>11.0f} {r[1]:>9.1f} {r[2]:>9.1f} |" + " " * 15

        def ratios(index):
            out = ""
            for peer in names:
                p = results[peer]
                if peer == name or not isinstance(p, tuple) or p[index] == 0:
                    out += f" {'-' if peer == name else 'n/a':>6}"
                else:
                    out += f" {r[index] / p[index]:>5.2f}x"
            return out

        print(line + ratios(0) + " |" + " " * 13 + ratios(2))
    sys.stdout.flush()


def rotated_runs(o, servers, names, one_run):
    """R runs of one_run(server) for every server, the order rotated each time: each server's
    list of results (or reasons it failed)."""
    runs = {n: [] for n in names}
    for r in range(o.repeat):
        for name in names[r % len(names):] + names[:r % len(names)]:
            server = servers[name]
            if not server.alive():
                runs[name].append(f"the server died: {server.why()}")
                continue
            runs[name].append(one_run(server))
            if not server.settle():
                print(f"{name}: connections still open 30 s after a run", file=sys.stderr)
    return runs


def print_storms(names, cold, runs):
    for name in names:
        counted = [r for r in runs[name] if isinstance(r, tuple)]
        failures = [r for r in [cold[name]] + runs[name] if not isinstance(r, tuple)]
        if not counted:
            print(f"{name:<6} failed: {failures[0] if failures else 'no run'}")
            continue
        ordered = sorted(counted)
        median = ordered[len(ordered) // 2]
        first = f"{cold[name][0]:>6}" if isinstance(cold[name], tuple) else f"{'failed':>6}"
        late = " ".join(str(r[0]) if isinstance(r, tuple) else "failed" for r in runs[name])
        print(f"{name:<6} {first} | {late:<24} {median[0]:>6} {median[1]:>8.1f} "
              f"{max(r[2] for r in counted):>8.1f} {sum(r[3] for r in counted):>6}")
        for why in failures:
            print(f"{name}: a storm failed: {why}", file=sys.stderr)
    sys.stdout.flush()


def boost_found(build):
    """Whether the build's configuration found Boost (asio_echo_server is built only then)."""
    try:
        cache = (build / "CMakeCache.txt").read_text(errors="replace").splitlines()
    except OSError:
        return False
    return any(line.startswith(("Boost_DIR:", "Boost_INCLUDE_DIR:")) and
               not line.endswith("NOTFOUND") for line in cache)


def stop_on_signals():
    """SIGINT, SIGTERM and SIGHUP end the run through the cleanup below (SIGINT also when the
    shell started this in the background, with SIGINT ignored)."""
    def handler(number, _frame):
        raise KeyboardInterrupt(signal.Signals(number).name)
    signal.signal(signal.SIGINT, handler)
    signal.signal(signal.SIGTERM, handler)
    signal.signal(signal.SIGHUP, handler)


def main():
    o = parse()
    stop_on_signals()
    if (o.server_cpus or o.load_cpus) and shutil.which("taskset") is None:
        sys.exit("separate.py: pinning wants taskset (util-linux), which is not installed")
    ryecho = o.build / "apps" / "echo" / "ryecho"
    load = o.build / "bench" / "echo" / "echo_load"
    asio = o.build / "bench" / "echo" / "asio_echo_server"
    epoll = o.build / "bench" / "echo" / "epoll_echo_server"
    for needed in (ryecho, load, epoll):
        if not os.access(needed, os.X_OK):
            sys.exit(f"separate.py: {needed} is not built (cmake --preset release && "
                     f"cmake --build --preset release --target echo_load epoll_echo_server "
                     f"asio_echo_server ryecho)")

    available = sorted(os.sched_getaffinity(0))
    threads = len(o.server_cpus) if o.server_cpus else len(available)
    load_threads = o.load_threads or (len(o.load_cpus) if o.load_cpus
                                      else max(2, len(available) // 2))
    argvs = {"ry": [str(ryecho), "server", "0"],
             "asio1": [str(asio), "--threads", str(threads), "--mode", "shared", "--port", "0"],
             "asioN": [str(asio), "--threads", str(threads), "--mode", "per-thread", "--port", "0"],
             "epoll": [str(epoll), "--threads", str(threads), "--receive", str(o.epoll_receive),
                       "--port", "0"]}
    for name in o.servers:
        if "=" in name:
            argvs[name.split("=", 1)[0]] = [name.split("=", 1)[1], "server", "0"]
    names = [n.split("=", 1)[0] for n in o.servers]
    if not os.access(asio, os.X_OK) and ("asio1" in names or "asioN" in names):
        why = ("build it: cmake --build --preset release --target asio_echo_server"
               if boost_found(o.build) else "the build found no Boost, which it needs")
        print(f"asio1 and asioN skipped: {asio} is not built ({why})", file=sys.stderr)
        names = [n for n in names if n not in ("asio1", "asioN")]
    if not names:
        sys.exit("separate.py: no server to measure")

    # Each connection is one descriptor in echo_load and one in the server: both inherit this.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    servers = {}
    try:
        for name in names:
            servers[name] = Server(name, argvs[name], o.server_cpus)
            servers[name].start()
        where = lambda cpus: f"CPUs {','.join(map(str, cpus))}" if cpus else "any CPU"
        layout = (f"each server a process of its own on {where(o.server_cpus)} with {threads} "
                  f"threads; echo_load ({o.load}) on {where(o.load_cpus)} with {load_threads} "
                  f"threads")
        if o.storm:
            print(f"connection storms over 127.0.0.1: {o.storm} connections opened at once, "
                  f"{layout}; late: first echo over 1 s or none within {STORM_SECONDS} s; "
                  f"one uncounted storm per server, then {o.repeat} in rotation")
            print(f"{'server':<6} {'cold':>6} | {'late in each run':<24} {'median':>6} "
                  f"{'p99 ms':>8} {'max ms':>8} {'failed':>6}")
            cold = {}
            for name in names:  # each settled before the next: a storm's teardown slows the next
                cold[name] = run_storm(o, load, servers[name], load_threads)
                servers[name].settle()
            runs = rotated_runs(o, servers, names,
                                lambda server: run_storm(o, load, server, load_threads))
            print_storms(names, cold, runs)
            return 0
        print(f"echo round trips over 127.0.0.1, {layout}; {o.seconds:.2f} s per run "
              f"after {o.warmup:.2f} s warm-up, median of {o.repeat}")
        print_header(names)
        for depth in o.depth:
            for connections in o.connections:
                for size in o.sizes:
                    runs = rotated_runs(o, servers, names, lambda server: run_load(
                        o, load, server, connections, size, depth, load_threads))
                    print_cell(depth, connections, size, names,
                               {n: median_run(runs[n]) for n in names})
    except KeyboardInterrupt as stopped:
        print(f"separate.py: stopped ({stopped or 'SIGINT'}); stopping the servers",
              file=sys.stderr)
        return 130
    except RuntimeError as e:
        print(f"separate.py: {e}", file=sys.stderr)
        return 1
    finally:
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)  # a second one must not skip the stops
        for server in servers.values():
            server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
