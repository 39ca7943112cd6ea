"""rychannel as a command, against channels made by shmbench and ipc, by programs killed with
SIGKILL at random points, and by a hostile peer that writes garbage into a section.

Run as: own_shm.sh python3 rychannel_test.py RYCHANNEL SHMBENCH IPC [Class.test_name]. Without
own_shm.sh (a /dev/shm of the test's own) the tests share /dev/shm with every process of the user:
any of them that creates a named object removes what these tests leave unheld on purpose, and
their `rychannel clean` removes what others leave."""

import fcntl
import json
import mmap
import os
import random
import re
import signal
import struct
import subprocess
import sys
import threading
import time
import unittest

RYCHANNEL = SHMBENCH = IPC = None
SECTION_BYTES = 525320
F_OFD_SETLK = 37  # Linux


def run(*args, timeout=30):
    return subprocess.run([RYCHANNEL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=timeout)


def listing():
    result = run("list", "--json")
    assert result.returncode == 0, result
    return json.loads(result.stdout)


def channels_of(pid):
    return [c for c in listing()["channels"] if c["name"].startswith("IPC_%04d_" % pid)]


def shm_files(text):
    return sorted(f for f in os.listdir("/dev/shm") if text in f)


def wait_for(condition, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    return condition()


def all_threads_stopped(pid):
    """Every thread of process pid is stopped (state T in /proc)."""
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                stat = f.read()
        except FileNotFoundError:
            continue  # a thread that has ended since
        if stat[stat.rindex(")") + 2] != "T":
            return False
    return True


def hold(fd):
    """A holder's lock, as the platform takes it: a whole-file read lock of the description."""
    fcntl.fcntl(fd, F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_RDLCK, 0, 0, 0, 0))


class CommandLine(unittest.TestCase):
    def test_help_version_and_usage(self):
        for args in (("--help",), ("-h",), ("list", "--help")):
            result = run(*args)
            self.assertEqual(result.returncode, 0)
            self.assertIn("rychannel show NAME", result.stdout)
            self.assertIn("Exit status", result.stdout)
            self.assertEqual(result.stderr, "")
        result = run("--version")
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout, r"^rychannel \d+\.\d+\.\d+\n$")
        for args in ((), ("lst",), ("show",), ("show", "a", "b"), ("list", "x"), ("watch",),
                     ("list", "--colour"), ("clean", "--json"), ("show", "a", "--dry-run")):
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertTrue(result.stderr.startswith("rychannel: "), result.stderr)
                self.assertIn("usage: rychannel", result.stderr)

    def test_options_in_any_order_and_unknown_names(self):
        for args in (("--json", "list"), ("list", "--json")):
            result = run(*args)
            self.assertEqual(result.returncode, 0)
            self.assertIn("channels", json.loads(result.stdout))
        for command in ("show", "watch"):
            result = run(command, "IPC_no_such_channel")
            self.assertEqual(result.returncode, 1)
            self.assertIn("no channel named", result.stderr)
        self.assertEqual(run("clean", "--dry-run").returncode, 0)


class Programs(unittest.TestCase):
    def setUp(self):
        self.children = []

    def tearDown(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
            child.wait()

    def start(self, program):
        child = subprocess.Popen([program], stdout=subprocess.DEVNULL)
        self.children.append(child)
        return child

    def test_channels_of_shmbench_and_ipc_live_then_stale_then_cleaned(self):
        programs = [self.start(SHMBENCH), self.start(IPC)]
        for p in programs:
            # Live as soon as it holds one of its objects; it takes the others one by one.
            found = wait_for(lambda: [c for c in channels_of(p.pid)
                                      if c["state"] == "live" and c["holders"] and
                                      all(c["objects"].get(o, {}).get("held") for o in ("filled", "avail", "section"))])
            self.assertEqual(len(found), 1, channels_of(p.pid))
            c = found[0]
            self.assertEqual(c["holders"], [p.pid])
            self.assertEqual(c["creator"], {"pid": p.pid, "alive": True})
            for o in ("filled", "avail", "section"):
                self.assertTrue(c["objects"][o]["held"])
                # Also the objects it made, which it opened under a temporary name.
                self.assertEqual(c["objects"][o]["holders"], [p.pid], o)
            self.assertEqual(c["problems"], [])
            shown = json.loads(run("show", c["name"], "--json").stdout)
            self.assertEqual(shown["name"], c["name"])
            self.assertEqual(len(shown["filled_stack"]), shown["to_read"])
            self.assertLessEqual(shown["to_read"] + shown["free"], 127)
            # A line a second with what moved in that second.
            watch = subprocess.Popen([RYCHANNEL, "watch", c["name"]], stdout=subprocess.PIPE, text=True)
            self.children.append(watch)
            self.assertIn(c["name"], watch.stdout.readline())  # the header
            self.assertIn("(so far)", watch.stdout.readline())  # at once
            line = watch.stdout.readline()
            self.assertRegex(line, r"^\d\d:\d\d:\d\d\t")
            watch.send_signal(signal.SIGINT)
            self.assertEqual(watch.wait(timeout=10), 0)
            fields = dict(re.findall(r"(\w+): (\d+)", line))
            self.assertGreater(int(fields["Written"]), 0, line)
            self.assertGreater(int(fields["Read"]), 0, line)
        # clean while they run removes nothing of theirs.
        run("clean")
        for p in programs:
            self.assertEqual(len(shm_files("IPC_%04d_" % p.pid)), 3)
            self.assertIsNone(p.poll())
        for p in programs:
            p.kill()
            p.wait()
        for p in programs:
            c = channels_of(p.pid)
            self.assertEqual(len(c), 1)
            self.assertEqual(c[0]["state"], "stale", c)
            self.assertEqual(c[0]["holders"], [])
            self.assertFalse(c[0]["creator"]["alive"])
        dry = run("clean", "--dry-run")
        self.assertEqual(dry.returncode, 0)
        for p in programs:
            self.assertEqual(dry.stdout.count("would remove ryfw.") >= 3, True, dry.stdout)
            self.assertEqual(len(shm_files("IPC_%04d_" % p.pid)), 3, "a dry run removes nothing")
        clean = run("clean")
        self.assertEqual(clean.returncode, 0, clean.stderr)
        for p in programs:
            self.assertEqual(clean.stdout.count("IPC_%04d_" % p.pid), 3, clean.stdout)
            self.assertEqual(shm_files("IPC_%04d_" % p.pid), [])

    def test_a_busy_channel_is_never_damaged_running_or_stopped_mid_operation(self):
        bench = self.start(SHMBENCH)
        wait_for(lambda: [c for c in channels_of(bench.pid) if c["state"] == "live"])
        rng = random.Random(30)
        deadline = time.monotonic() + 3
        looks = 0
        while time.monotonic() < deadline or looks < 20:
            stopped = looks % 2 == 1
            if stopped:  # both sides sit still wherever they were, a pop or a push half done
                time.sleep(rng.uniform(0, 0.002))
                bench.send_signal(signal.SIGSTOP)
                self.assertTrue(wait_for(lambda: all_threads_stopped(bench.pid), 5))
            try:
                (c,) = channels_of(bench.pid)
            finally:
                if stopped:
                    bench.send_signal(signal.SIGCONT)
            self.assertEqual((c["state"], c["problems"]), ("live", []), c)
            if stopped:  # a still channel's copy is whole
                self.assertFalse(c["changing"], c)
            looks += 1
        bench.kill()
        bench.wait()
        self.assertEqual(run("clean").returncode, 0)
        self.assertEqual(shm_files("IPC_%04d_" % bench.pid), [])

    def test_programs_killed_at_random_points(self):
        rng = random.Random(20)
        killed = []
        for round in range(12):
            program = self.start(SHMBENCH if round % 2 else IPC)
            time.sleep(rng.uniform(0, 0.08))
            program.kill()
            program.wait()
            killed.append(program.pid)
            result = run("list", "--json")
            self.assertEqual(result.returncode, 0, result.stderr)
            for c in json.loads(result.stdout)["channels"]:
                if c["creator"] and c["creator"]["pid"] == program.pid:
                    # A kill between a pop and its push leaves a block in a side's hands; a kill
                    # before the section was set up leaves stacks that do not add up.
                    self.assertIn(c["state"], ("stale", "damaged"), c)
                    self.assertEqual(c["holders"], [])
            self.assertEqual(run("show", "IPC_%04d_%04d_0002" % (program.pid, program.pid)).returncode
                             in (0, 1), True)
        clean = run("clean")
        self.assertEqual(clean.returncode, 0, clean.stderr)
        for pid in killed:
            self.assertEqual(shm_files("IPC_%04d_" % pid), [])


class HostilePeer(unittest.TestCase):
    """Files of the platform's form, held with the holders' lock by this process, whose section
    gets garbage written into it, changing all the time or left as it is."""

    def setUp(self):
        self.base = "HOSTILE_%d" % os.getpid()
        self.fds = []
        self.paths = []

    def tearDown(self):
        for fd in self.fds:
            os.close(fd)
        for path in self.paths:
            if os.path.exists(path):
                os.unlink(path)

    def make(self, file, data, locked=True):
        path = "/dev/shm/" + file
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, data)
        if locked:
            hold(fd)
        self.fds.append(fd)
        self.paths.append(path)
        return fd

    def test_garbage_never_crashes_or_hangs_and_clean_spares_what_is_held(self):
        rng = random.Random(7)
        garbage_event = bytes(rng.getrandbits(8) for _ in range(16))
        self.make("ryfw.evt.%s_evt_filled" % self.base, garbage_event)
        self.make("ryfw.evt.%s_evt_avail" % self.base, b"RYEV" + b"\1\0\0\0" * 2 + b"\xff" * 4)
        fd = self.make("ryfw.map.%s_mem" % self.base, b"\0" * SECTION_BYTES)
        section = mmap.mmap(fd, SECTION_BYTES)
        stop = threading.Event()

        def scribble():
            r = random.Random(11)
            while not stop.is_set():
                for _ in range(2000):
                    at = r.randrange(0, 2000) if r.random() < 0.5 else 8 + r.randrange(128) * 4104
                    section[at:at + 4] = struct.pack("<I", r.choice((0, 1, 5, 127, 128, r.getrandbits(32))))
                if r.random() < 0.05:  # the peer even shrinks the file under the readers
                    os.ftruncate(fd, r.randrange(0, SECTION_BYTES))
                    os.ftruncate(fd, SECTION_BYTES)

        writer = threading.Thread(target=scribble)
        writer.start()
        try:
            for _ in range(15):
                for args in (("list", "--json"), ("show", self.base, "--json"), ("list",), ("show", self.base)):
                    result = run(*args, timeout=20)
                    self.assertEqual(result.returncode, 0, (args, result.stderr))
                    if "--json" in args:
                        json.loads(result.stdout)
        finally:
            stop.set()
            writer.join()
        # Left as it is: the damage is seen for what it is.
        section[0:8] = struct.pack("<II", 5, 5)
        shown = json.loads(run("show", self.base, "--json").stdout)
        self.assertEqual(shown["state"], "damaged")
        self.assertTrue(shown["problems"])
        self.assertFalse(shown["changing"])
        # Held: clean leaves it. A file of the same form that nobody holds goes.
        self.make("ryfw.evt.%s_loose" % self.base, garbage_event, locked=False)
        clean = run("clean")
        self.assertIn("removed ryfw.evt.%s_loose" % self.base, clean.stdout)
        self.assertNotIn("%s_mem" % self.base, clean.stdout)
        self.assertTrue(os.path.exists("/dev/shm/ryfw.map.%s_mem" % self.base))
        section.close()

    def test_looking_changes_nothing_and_holds_nothing(self):
        data = bytes(random.Random(3).getrandbits(8) for _ in range(SECTION_BYTES))
        fd = self.make("ryfw.map.%s_mem" % self.base, data, locked=False)
        before = os.fstat(fd)
        for args in (("list",), ("list", "--json"), ("show", self.base), ("clean", "--dry-run")):
            self.assertEqual(run(*args).returncode, 0)
        os.lseek(fd, 0, os.SEEK_SET)
        self.assertEqual(os.read(fd, SECTION_BYTES + 1), data)
        self.assertEqual(os.fstat(fd).st_mtime_ns, before.st_mtime_ns)
        # A watch that runs holds no lock: the object stays unheld while it looks.
        watch = subprocess.Popen([RYCHANNEL, "watch", self.base], stdout=subprocess.PIPE, text=True)
        try:
            watch.stdout.readline()
            shown = [c for c in listing()["channels"] if c["name"] == self.base]
            self.assertEqual(shown[0]["state"], "damaged")
            self.assertFalse(shown[0]["objects"]["section"]["held"])
        finally:
            watch.send_signal(signal.SIGINT)
            watch.wait(timeout=10)


def fresh_section(reader_role=0, writer_role=0):
    """A section's bytes as a new channel has them, with the given role words in record 0."""
    data = bytearray(SECTION_BYTES)
    struct.pack_into("<I", data, 0, 1)
    for k in range(1, 127):
        struct.pack_into("<I", data, 8 + k * 4104, k + 1)
    struct.pack_into("<QQ", data, 384, writer_role, reader_role)
    return bytes(data)


def own_identity():
    """This process's role word: its id, and the low half of its start time from /proc."""
    with open("/proc/self/stat") as f:
        stat = f.read()
    ticks = int(stat[stat.rindex(")") + 2:].split()[19]) & 0xFFFFFFFF  # field 22
    return ((ticks or 1) << 32) | os.getpid()


def event(waiters):
    return b"RYEV" + struct.pack("<III", 1, 0, waiters << 1)


def dead_process():
    """The role word of a process that has ended: its id, and a start time of 1."""
    child = subprocess.Popen(["true"])
    child.wait()
    return (1 << 32) | child.pid


class WhatItShows(HostilePeer):
    """What rychannel says about channels whose names, roles and events it cannot trust."""

    def test_names_from_dev_shm_are_escaped_on_the_terminal_and_kept_in_json(self):
        names = ["%s_\x1b[2J\nIPC_forged live" % self.base, "%s_caf\u00e9" % self.base]
        for name in names:
            self.make("ryfw.evt.%s_evt_filled" % name, event(0))
        self.make("ryfw.evt.%s_bad\udcff_evt_filled" % self.base, event(0))  # the byte 0xff
        text = run("list")
        self.assertEqual(text.returncode, 0)
        self.assertNotIn("\x1b", text.stdout)
        self.assertNotIn("\nIPC_forged", text.stdout)
        self.assertIn("\\x1b[2J\\x0aIPC_forged live", text.stdout)
        self.assertIn("caf\u00e9", text.stdout)
        self.assertIn("bad\\xff", text.stdout)
        shown = {c["name"] for c in listing()["channels"]}
        for name in names:
            self.assertIn(name, shown)
        self.assertIn("%s_bad\ufffd" % self.base, shown)

    def test_json_has_a_schema_and_null_for_what_it_cannot_know(self):
        self.make("ryfw.evt.%s_evt_filled" % self.base, event(0))
        document = listing()
        self.assertEqual(document["schema"], 2)
        channel = [c for c in document["channels"] if c["name"] == self.base][0]
        for field in ("to_read", "free", "in_hand", "in_hand_of", "written", "read", "reader", "writer"):
            self.assertIn(field, channel)
            self.assertIsNone(channel[field], field)
        shown = json.loads(run("show", self.base, "--json").stdout)
        self.assertEqual(shown["schema"], 2)
        self.assertIsNone(shown["filled_stack"])
        self.assertIsNone(shown["free_stack"])

    def test_a_side_that_was_killed_is_not_waiting(self):
        dead = dead_process()
        self.make("ryfw.evt.%s_evt_filled" % self.base, event(1))
        self.make("ryfw.evt.%s_evt_avail" % self.base, event(1))
        self.make("ryfw.map.%s_mem" % self.base, fresh_section(reader_role=dead))
        channel = [c for c in listing()["channels"] if c["name"] == self.base][0]
        self.assertFalse(channel["reader_waiting"])
        self.assertTrue(channel["writer_waiting"], "no role word: the event is all there is")
        self.assertEqual(channel["reader"], {"pid": dead & 0xFFFFFFFF, "alive": False})
        line = [l for l in run("list").stdout.splitlines() if l.startswith(self.base)][0]
        self.assertNotIn("reader", line)
        self.assertIn("writer", line)

    def test_a_block_in_a_dead_writers_hand_is_no_damage(self):
        data = bytearray(fresh_section(writer_role=dead_process()))
        struct.pack_into("<I", data, 0, 2)  # block 1 popped, never pushed: in the writer's hand
        self.make("ryfw.map.%s_mem" % self.base, bytes(data))
        channel = [c for c in listing()["channels"] if c["name"] == self.base][0]
        self.assertEqual((channel["state"], channel["in_hand"], channel["problems"]), ("live", 1, []))
        self.assertFalse(channel["writer"]["alive"])
        self.assertIn("in the hand of the writer that died", run("show", self.base).stdout)

    def test_blocks_in_the_hands_of_a_side_that_lives_are_no_damage(self):
        me, dead = own_identity(), dead_process()
        cases = [  # reader, writer: what the section names
            (me, dead, "live", "the reader", ["reader"]),
            (dead, me, "live", "the writer", ["writer"]),
            (me, me, "live", "the reader and the writer", ["reader", "writer"]),
            (dead, dead, "damaged", None, []),
            (0, 0, "damaged", None, []),
        ]
        for k, (reader, writer, state, hands, hands_json) in enumerate(cases):
            with self.subTest(reader=reader, writer=writer):
                base = "%s_%d" % (self.base, k)
                data = bytearray(fresh_section(reader_role=reader, writer_role=writer))
                struct.pack_into("<I", data, 0, 127)  # blocks 1..126 taken off, not put back
                self.make("ryfw.map.%s_mem" % base, bytes(data))
                channel = [c for c in listing()["channels"] if c["name"] == base][0]
                self.assertEqual((channel["state"], channel["in_hand"], channel["in_hand_of"], channel["changing"]),
                                 (state, 126, hands_json, False))
                shown = run("show", base).stdout
                if hands is None:
                    self.assertEqual(channel["problems"], ["126 blocks are on neither stack"])
                    self.assertNotIn("in the hands of", shown)
                else:
                    self.assertEqual(channel["problems"], [])
                    self.assertIn("126 block(s) on neither stack: in the hands of %s" % hands, shown)

    def test_a_look_torn_alike_while_the_counts_move_is_no_damage(self):
        """A busy channel comes back to the same words after every message, so copies torn the
        same way come out alike; only its counts move. Here the words stay as such a torn copy
        has them (a block on both stacks) while a thread raises the counts as the two sides do."""
        me = own_identity()
        data = bytearray(fresh_section(reader_role=me, writer_role=me))
        struct.pack_into("<I", data, 4, 3)  # the filled stack's head: block 3, also on the free stack
        fd = self.make("ryfw.map.%s_mem" % self.base, bytes(data))
        section = mmap.mmap(fd, SECTION_BYTES)
        still_ms = 10  # how long rychannel needs a section to stand still before it judges it
        for attempt in range(5):
            stop = threading.Event()
            longest_pause = [0.0]

            def messages():
                count, last = 0, time.monotonic()
                while not stop.is_set():
                    count += 1
                    struct.pack_into("<Q", section, 128, count)  # written
                    struct.pack_into("<Q", section, 256, count)  # read
                    now = time.monotonic()
                    longest_pause[0] = max(longest_pause[0], now - last)
                    last = now

            sides = threading.Thread(target=messages)
            sides.start()
            try:
                channel = [c for c in listing()["channels"] if c["name"] == self.base][0]
            finally:
                stop.set()
                sides.join()
            if channel["state"] == "damaged" and longest_pause[0] * 1000 >= still_ms / 2:
                continue  # the thread was kept off the processor long enough to look still: again
            break
        self.assertEqual((channel["state"], channel["changing"], channel["problems"]), ("live", True, []))
        # The same words standing still are damage, live sides or not.
        channel = [c for c in listing()["channels"] if c["name"] == self.base][0]
        self.assertEqual((channel["state"], channel["changing"]), ("damaged", False))
        self.assertEqual(channel["problems"], ["filled stack: block 3 is on the other stack too"])
        section.close()

    def test_output_that_cannot_be_written_fails(self):
        self.make("ryfw.evt.%s_evt_filled" % self.base, event(0))
        for args in (("list",), ("list", "--json"), ("show", self.base), ("--help",), ("--version",),
                     ("clean", "--dry-run")):
            with self.subTest(args=args), open("/dev/full", "w") as full:
                result = subprocess.run([RYCHANNEL, *args], stdout=full, stderr=subprocess.PIPE,
                                        text=True, timeout=30)
                self.assertEqual(result.returncode, 3, result.stderr)
                self.assertIn("cannot write", result.stderr)
        # The ipc program too, at its first line, leaving nothing behind.
        with open("/dev/full", "w") as full:
            program = subprocess.Popen([IPC], stdout=full, stderr=subprocess.PIPE, text=True)
            self.assertEqual(program.wait(timeout=30), 1)
            self.assertIn("cannot write", program.stderr.read())
            program.stderr.close()
        self.assertEqual(shm_files("IPC_%04d_" % program.pid), [])

    def test_watch_says_at_once_and_fails_when_the_channel_goes(self):
        self.make("ryfw.map.%s_mem" % self.base, fresh_section(), locked=False)
        watch = subprocess.Popen([RYCHANNEL, "watch", self.base], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            self.assertIn(self.base, watch.stdout.readline())
            first = watch.stdout.readline()
            self.assertRegex(first, r"^\d\d:\d\d:\d\d\tWritten: 0\tRead: 0\tDepth: 0\tFree: 127")
            os.unlink(self.paths.pop())
            self.assertEqual(watch.wait(timeout=10), 1)
            self.assertIn("has gone", watch.stderr.read())
        finally:
            if watch.poll() is None:
                watch.kill()
            watch.communicate()


def identity_of_self():
    """This process's role word, as a channel's record 0 keeps it: start time and id."""
    with open("/proc/self/stat") as f:
        start = int(f.read().rsplit(")", 1)[1].split()[19])
    return ((start & 0xFFFFFFFF) << 32) | os.getpid()


class MoreToSee(HostilePeer):
    """watch --json with --interval and --count, clean NAME, the reader and the writer among the
    holders, and the messages themselves in show."""

    def test_watch_json_interval_and_count(self):
        self.make("ryfw.map.%s_mem" % self.base, fresh_section(), locked=False)
        result = run("watch", self.base, "--json", "--interval", "0.05", "--count", "2")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = [json.loads(l) for l in result.stdout.splitlines()]
        self.assertEqual([l["so_far"] for l in lines], [True, False, False])
        for l in lines:
            self.assertEqual((l["schema"], l["name"], l["depth"], l["free"]), (2, self.base, 0, 127))
        for bad in (("--interval", "0"), ("--count", "-1"), ("--interval", "x")):
            self.assertEqual(run("watch", self.base, *bad).returncode, 2, bad)
        self.assertEqual(run("list", "--count", "1").returncode, 2)

    def test_clean_name_removes_only_that_channel(self):
        other = self.base + "_other"
        for base in (self.base, other):
            self.make("ryfw.evt.%s_evt_filled" % base, event(0), locked=False)
            self.make("ryfw.map.%s_mem" % base, fresh_section(), locked=False)
        result = run("clean", self.base)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(shm_files(self.base + "_"), sorted(["ryfw.evt.%s_evt_filled" % other,
                                                             "ryfw.map.%s_mem" % other]))
        self.assertEqual(run("clean", self.base).returncode, 1, "gone now")

    def test_the_reader_and_writer_among_the_holders_and_the_messages_in_show(self):
        data = bytearray(fresh_section(reader_role=identity_of_self(), writer_role=dead_process()))
        # Block 1 off the free stack and onto the filled one, holding "hello\n".
        struct.pack_into("<II", data, 0, 2, 1)
        struct.pack_into("<II", data, 8 + 4104, 0, 6)
        data[8 + 4104 + 8:8 + 4104 + 14] = b"hello\n"
        self.make("ryfw.map.%s_mem" % self.base, bytes(data))
        line = [l for l in run("list").stdout.splitlines() if l.startswith(self.base)][0]
        self.assertIn("%d(r)" % os.getpid(), line)
        shown = run("show", self.base).stdout
        self.assertIn("68656c6c6f0a", shown)
        self.assertIn("|hello.|", shown)
        document = json.loads(run("show", self.base, "--json").stdout)
        self.assertEqual(document["filled_stack"][0]["first_text"], "hello.")
        self.assertEqual(document["reader"], {"pid": os.getpid(), "alive": True})


class Readme(unittest.TestCase):
    def test_the_worked_example_runs(self):
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(here, "..", "README.md"), encoding="utf-8") as f:
            example = re.search(r"```sh\n(.*?)```", f.read(), re.S).group(1)
        # The project's README shows the same example: any block of it that runs rychannel is
        # this one, so that running this runs that.
        with open(os.path.join(here, "..", "..", "..", "README.md"), encoding="utf-8") as f:
            for block in re.findall(r"```sh\n(.*?)```", f.read(), re.S):
                if "rychannel " in block:
                    self.assertEqual(block, example, "README.md's rychannel example differs")
        path = os.pathsep.join([os.path.dirname(RYCHANNEL), os.path.dirname(SHMBENCH),
                                os.environ.get("PATH", "")])
        result = subprocess.run(["bash", "-e", "-c", example], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, timeout=60,
                                env=dict(os.environ, PATH=path))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(" live ", result.stdout)
        self.assertIn(" stale ", result.stdout)
        self.assertIn("removed ryfw.map.", result.stdout)


if __name__ == "__main__":
    RYCHANNEL, SHMBENCH, IPC = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main()
