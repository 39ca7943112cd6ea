"""The ryipc module against the C++ endpoints in other processes, both ways, and on its own:
errors, time-outs, a reader that goes, Ctrl-C in a wait, and waits that let other threads run.

Run as: channel_test.py PEER [Class.test_name]   (PEER: the channel_peer program; the module is
found on PYTHONPATH)."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import unittest

import ryipc

import message

PEER = None
# Sanitizer builds run fewer messages (RYIPC_TEST_SCALE); the checks are the same.
SCALE = float(os.environ.get("RYIPC_TEST_SCALE", "1"))
MESSAGES = max(1000, int(100_000 * SCALE))


def shm_entries(text):
    return sorted(e for e in os.listdir("/dev/shm") if text in e)


def start_peer(*args):
    return subprocess.Popen([PEER, *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def run_python(code, **kwargs):
    """Starts a Python child that runs code with this module importable."""
    # Ctrl-C raises KeyboardInterrupt even where this test was started with SIGINT ignored.
    code = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n" + \
        textwrap.dedent(code)
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **kwargs)


def kill_and_wait(pid):
    """Kills a process that is not our child (a child's fork) and waits until it has gone: until
    its parent (init, once ours has gone) has reaped it, by when it holds nothing any more."""
    os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and os.path.exists("/proc/%d" % pid):
        time.sleep(0.01)


class Common(unittest.TestCase):
    def setUp(self):
        self.children = []

    def tearDown(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
            child.communicate()
        self.assertEqual(shm_entries("IPC_%04d_" % os.getpid()), [])

    def child(self, process):
        self.children.append(process)
        return process


class BothWays(Common):
    def test_cpp_writer_to_python_reader(self):
        # A reader that sleeps at once (the default), one that spins first, one that spins long.
        for spin in (None, 50, 1000):
            with self.subTest(spin_us=spin), \
                    (ryipc.Reader() if spin is None else ryipc.Reader(spin_us=spin)) as reader:
                peer = self.child(start_peer("write", reader.name, MESSAGES))
                seen = bytearray(MESSAGES)
                for got in range(MESSAGES):
                    data = reader.read(timeout=30)
                    self.assertIsNotNone(data, "message %d did not come" % got)
                    seq = message.check(data)
                    self.assertIsNotNone(seq, "message %d: %d bytes, not whole" % (got, len(data)))
                    self.assertEqual(seq, got, "in the order written")
                    self.assertEqual(seen[seq], 0, "message %d twice" % seq)
                    seen[seq] = 1
                self.assertEqual(peer.wait(timeout=30), 0, peer.stderr.read())
                self.assertIsNone(reader.read(timeout=0), "nothing more than was written")

    def test_python_writer_to_cpp_reader(self):
        peer = self.child(start_peer("read", MESSAGES))
        name = peer.stdout.readline().strip()
        self.assertTrue(name.startswith("IPC_"), name)
        with ryipc.Writer(name) as writer:
            for seq in range(MESSAGES):
                data = message.make(seq)
                while not writer.write(data):
                    self.assertTrue(writer.wait_for_space(timeout=30), "no space at %d" % seq)
        out, err = peer.communicate(timeout=60)
        self.assertEqual(peer.returncode, 0, out + err)
        self.assertEqual(out.strip(), "ok %d" % MESSAGES)


class OnItsOwn(Common):
    def test_messages_come_in_order_and_keep_their_bytes(self):
        with ryipc.Reader() as reader, ryipc.Writer(reader.name) as writer:
            self.assertEqual(writer.name, reader.name)
            messages = (b"one", bytearray(b"two"), memoryview(b"three"), b"", b"\0" * 4096)
            for data in messages:
                self.assertTrue(writer.write(data))
            for want in messages:
                got = reader.read(timeout=0)
                self.assertEqual(got, want)
                self.assertIsInstance(got, bytes)
            self.assertIsNone(reader.read(timeout=0))
            # The reads handed blocks back.
            self.assertTrue(writer.wait_for_space(timeout=0))
            # One written while a batch is handed out comes after it: still in order.
            for data in (b"1", b"2", b"3"):
                self.assertTrue(writer.write(data))
            self.assertEqual(reader.read(timeout=0), b"1")
            self.assertTrue(writer.write(b"4"))
            self.assertEqual([reader.read(timeout=0) for _ in range(4)], [b"2", b"3", b"4", None])
            self.assertTrue(writer.wait_for_space(timeout=0))

            written = 0
            while writer.write(b"x"):
                written += 1
            self.assertEqual(written, ryipc.BLOCKS)
            self.assertFalse(writer.wait_for_space(timeout=0))
            start = time.monotonic()
            self.assertFalse(writer.wait_for_space(timeout=0.3))
            self.assertGreaterEqual(time.monotonic() - start, 0.25)
            self.assertEqual(reader.read(), b"x")
            self.assertTrue(writer.wait_for_space(timeout=5))
            self.assertTrue(writer.reader_present)

    def test_any_buffer_arrives_as_its_bytes(self):
        import array
        import mmap
        page = mmap.mmap(-1, mmap.PAGESIZE)
        page[-8:] = b"01234567"
        words = array.array("H", [1, 2, 3, 4, 5])
        cases = [
            (memoryview(b"abcdefgh")[::2], b"aceg"),
            (memoryview(b"abcdefgh")[::-1], b"hgfedcba"),
            (memoryview(b"abcdefgh")[6:1:-3], b"gd"),
            (memoryview(words)[::2], array.array("H", [1, 3, 5]).tobytes()),
            (memoryview(bytearray(b"abcdef")).cast("B", [2, 3]), b"abcdef"),
            # The view starts at the last byte of a mapped page and runs backwards.
            (memoryview(page)[::-1][:8], b"76543210"),
            (memoryview(b"x" * 8192)[::2], b"x" * 4096),
        ]
        with ryipc.Reader() as reader, ryipc.Writer(reader.name) as writer:
            for data, want in cases:
                with self.subTest(data=data, want=want[:8]):
                    self.assertTrue(writer.write(data))
                    self.assertEqual(reader.read(timeout=0), want)
            with self.assertRaises(ValueError):
                writer.write(memoryview(b"x" * 8194)[::2])
        del cases, data
        page.close()

    def test_read_times_out_with_none(self):
        with ryipc.Reader() as reader:
            self.assertIsNone(reader.read(timeout=0))
            start = time.monotonic()
            self.assertIsNone(reader.read(timeout=0.3))
            self.assertGreaterEqual(time.monotonic() - start, 0.25)

    def test_errors_carry_the_platform_code_and_text(self):
        cases = [
            ("IPC_no_such_channel_%d" % os.getpid(), 2),  # ERROR_FILE_NOT_FOUND
            ("", 123),                                     # ERROR_INVALID_NAME
            ("a/b", 123),
            ("x" * 300, 123),
        ]
        for name, code in cases:
            with self.subTest(name=name[:20]):
                with self.assertRaises(ryipc.ChannelError) as caught:
                    ryipc.Writer(name)
                self.assertEqual(caught.exception.code, code)
                self.assertIn(caught.exception.text, str(caught.exception))
                self.assertIn("(", caught.exception.text)  # "... (ERROR_..., N)"
        self.assertEqual(shm_entries("no_such_channel"), [])

    def test_bad_arguments_and_closed_endpoints(self):
        reader = ryipc.Reader()
        writer = ryipc.Writer(reader.name)
        for too_long in (b"x" * 4097, bytearray(4097), memoryview(b"x" * 5000)):
            with self.assertRaises(ValueError):
                writer.write(too_long)
        for not_bytes in ("text is not bytes", 1, None):
            with self.assertRaises(TypeError):
                writer.write(not_bytes)
        with self.assertRaises(ValueError):
            reader.read(timeout=-1)
        with self.assertRaises(ValueError):
            writer.wait_for_space(timeout=float("nan"))
        for bad_spin in (-1, 2 ** 32, 0.5, "50"):
            with self.assertRaises(TypeError):
                ryipc.Reader(spin_us=bad_spin)
        name = reader.name
        reader.close()
        reader.close()  # twice is fine, as for files
        self.assertTrue(reader.closed)
        with self.assertRaises(ValueError):
            reader.read(timeout=0)
        self.assertIn("closed", repr(reader))
        writer.close()
        with self.assertRaises(ValueError):
            writer.write(b"x")
        self.assertEqual(shm_entries(name), [])

    def test_read_and_write_take_their_arguments_by_position_and_by_keyword(self):
        with ryipc.Reader() as reader, ryipc.Writer(reader.name) as writer:
            for call in (lambda: writer.write(b"a"), lambda: writer.write(b"a", 0),
                         lambda: writer.write(data=b"a"), lambda: writer.write(b"a", timeout=None),
                         lambda: writer.write(timeout=1, data=b"a")):
                self.assertIs(call(), True)
            for call in (lambda: reader.read(), lambda: reader.read(0), lambda: reader.read(None),
                         lambda: reader.read(timeout=0), lambda: reader.read(timeout=1.5)):
                self.assertEqual(call(), b"a")
            self.assertIsNone(reader.read(0))
            for call in (lambda: writer.write(), lambda: writer.write(b"a", 0, 1),
                         lambda: writer.write(b"a", data=b"b"), lambda: writer.write(b"a", wait=1),
                         lambda: writer.write(b"a", "soon"), lambda: reader.read(0, 1),
                         lambda: reader.read(wait=0), lambda: reader.read("soon"),
                         lambda: ryipc.Reader.read(writer)):
                with self.assertRaises(TypeError):
                    call()
            self.assertIsNone(reader.read(0))  # nothing was written by the calls that failed

    def test_waits_let_other_threads_run_and_one_thread_at_a_time(self):
        with ryipc.Reader() as reader, ryipc.Writer(reader.name) as writer:
            result = {}
            waiting = threading.Thread(target=lambda: result.setdefault("data", reader.read(timeout=30)))
            waiting.start()
            # Other Python code runs while the read waits: the wait released the GIL.
            spins = 0
            deadline = time.monotonic() + 0.3
            while time.monotonic() < deadline:
                spins += 1
            self.assertGreater(spins, 1000)
            with self.assertRaises(RuntimeError):
                reader.read(timeout=0)  # the waiting thread has it
            self.assertTrue(writer.write(b"wake"))
            waiting.join(timeout=30)
            self.assertFalse(waiting.is_alive())
            self.assertEqual(result["data"], b"wake")


class ReaderGone(Common):
    def check_reader_gone(self, end):
        peer = self.child(start_peer("hold"))
        name = peer.stdout.readline().strip()
        with ryipc.Writer(name) as writer:
            self.assertTrue(writer.reader_present)
            while writer.write(b"x"):
                pass
            self.assertFalse(writer.wait_for_space(timeout=0.2), "reader there but not reading")
            end(peer)
            peer.wait(timeout=30)
            start = time.monotonic()
            with self.assertRaises(ryipc.ReaderGoneError) as caught:
                writer.wait_for_space()
            self.assertLess(time.monotonic() - start, 3)
            self.assertIsInstance(caught.exception, ryipc.ChannelError)
            self.assertIsNone(caught.exception.code)
            self.assertFalse(writer.reader_present)
        self.assertEqual(shm_entries(name), [])

    def test_killed_reader(self):
        self.check_reader_gone(lambda p: p.send_signal(signal.SIGKILL))

    def test_reader_ended_by_sigterm(self):
        self.check_reader_gone(lambda p: p.send_signal(signal.SIGTERM))

    def test_reader_gone_while_the_writer_waits(self):
        peer = self.child(start_peer("hold"))
        name = peer.stdout.readline().strip()
        with ryipc.Writer(name) as writer:
            while writer.write(b"x"):
                pass
            outcome = {}

            def wait():
                try:
                    writer.wait_for_space()
                    outcome["result"] = "space"
                except ryipc.ReaderGoneError:
                    outcome["result"] = "gone"
                outcome["at"] = time.monotonic()

            waiting = threading.Thread(target=wait)
            waiting.start()
            time.sleep(0.2)  # not a synchronisation: the wait ends only through the kill
            killed_at = time.monotonic()
            peer.kill()
            waiting.join(timeout=30)
            self.assertEqual(outcome.get("result"), "gone")
            self.assertLess(outcome["at"] - killed_at, 3)


class Roles(Common):
    """One writer and one reader per channel, each learning within a bound that the other has
    gone, however it went: closed, SIGKILL, or with a forked child still holding the section."""

    def test_a_second_writer_is_refused_while_the_first_lives(self):
        with ryipc.Reader() as reader:
            first = ryipc.Writer(reader.name)
            with self.assertRaises(ryipc.ChannelError) as caught:
                ryipc.Writer(reader.name)
            self.assertEqual(caught.exception.code, 170)  # ERROR_BUSY
            other = self.child(run_python("""
                import sys, ryipc
                try:
                    ryipc.Writer(sys.argv[1])
                    print("opened")
                except ryipc.ChannelError as e:
                    print("refused", e.code)
                """.replace("sys.argv[1]", repr(reader.name))))
            self.assertEqual(other.communicate(timeout=30)[0].strip(), "refused 170")
            first.close()
            with ryipc.Writer(reader.name) as second:
                self.assertTrue(second.write(b"after"))
            self.assertEqual(reader.read(timeout=0), b"after")

    def check_writer_gone(self, end):
        with ryipc.Reader() as reader:
            writer = self.child(run_python("""
                import os, sys, time, ryipc
                w = ryipc.Writer(%r)
                w.write(b"last")
                pid = os.fork()
                if pid == 0:       # a child that holds the section, and is no writer
                    time.sleep(60)
                    os._exit(0)
                print(pid, flush=True)
                time.sleep(60)
                """ % reader.name, start_new_session=True))
            forked = int(writer.stdout.readline())
            self.assertEqual(reader.read(timeout=30), b"last")
            self.assertTrue(reader.writer_present)
            end(writer)
            writer.wait(timeout=30)
            start = time.monotonic()
            with self.assertRaises(ryipc.WriterGoneError):
                reader.read()
            self.assertLess(time.monotonic() - start, 3)
            self.assertFalse(reader.writer_present)
            kill_and_wait(forked)
            # A new writer may come, and finds all the blocks.
            with ryipc.Writer(reader.name) as again:
                written = 0
                while again.write(b"x"):
                    written += 1
                self.assertEqual(written, ryipc.BLOCKS)
            self.assertEqual(reader.read(timeout=0), b"x")

    def test_reader_learns_that_a_killed_writer_has_gone(self):
        self.check_writer_gone(lambda p: p.send_signal(signal.SIGKILL))

    def test_reader_learns_that_a_writer_that_closed_has_gone(self):
        self.check_writer_gone(lambda p: p.send_signal(signal.SIGTERM))

    def test_a_forked_child_of_the_reader_is_no_reader(self):
        reader = self.child(run_python("""
            import os, time, ryipc
            r = ryipc.Reader()
            pid = os.fork()
            if pid == 0:
                time.sleep(60)
                os._exit(0)
            print(r.name, pid, flush=True)
            time.sleep(60)
            """, start_new_session=True))
        name, forked = reader.stdout.readline().split()
        with ryipc.Writer(name) as writer:
            while writer.write(b"x"):
                pass
            self.assertTrue(writer.reader_present)
            reader.kill()
            reader.wait(timeout=30)
            start = time.monotonic()
            with self.assertRaises(ryipc.ReaderGoneError):
                writer.wait_for_space()
            self.assertLess(time.monotonic() - start, 3)
            self.assertFalse(writer.reader_present)
        kill_and_wait(int(forked))


class Waits(Common):
    def test_wait_for_space_with_a_free_block_returns_at_once(self):
        with ryipc.Reader() as reader, ryipc.Writer(reader.name) as writer:
            for timeout in (None, 30):
                outcome = []
                waiting = threading.Thread(target=lambda: outcome.append(writer.wait_for_space(timeout)))
                waiting.start()
                waiting.join(timeout=5)
                self.assertEqual(outcome, [True], "timeout=%r" % timeout)

    def test_close_from_another_thread_ends_a_waiting_read(self):
        reader = ryipc.Reader()
        outcome = []

        def read():
            try:
                outcome.append(reader.read())
            except ValueError as e:
                outcome.append(e)

        waiting = threading.Thread(target=read)
        waiting.start()
        while not waiting.is_alive():
            pass
        time.sleep(0.1)  # not a synchronisation: the read ends either way, through close
        reader.close()
        self.assertTrue(reader.closed)
        waiting.join(timeout=5)
        self.assertFalse(waiting.is_alive())
        self.assertEqual(len(outcome), 1)
        self.assertIsInstance(outcome[0], ValueError)

    def test_close_counts_a_taken_batch_as_unread(self):
        import mmap
        reader = ryipc.Reader()
        with ryipc.Writer(reader.name) as writer:
            for i in range(100):
                self.assertTrue(writer.write(b"%d" % i))
            self.assertIsNotNone(reader.read(timeout=0))
            reader.close()
            # The writer still holds the section: its read count says what was read.
            with open("/dev/shm/ryfw.map.%s_mem" % writer.name, "rb") as f:
                view = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)
                written = int.from_bytes(view[128:136], "little")
                read = int.from_bytes(view[256:264], "little")
                view.close()
            self.assertEqual((written, read), (100, 1))


class EventLoops(Common):
    """The reader's fileno() with select, epoll, selectors and asyncio."""

    def test_fileno_is_readable_while_messages_are_pending(self):
        import select
        import selectors
        with ryipc.Reader() as reader, ryipc.Writer(reader.name) as writer:
            fd = reader.fileno()
            self.assertEqual(reader.fileno(), fd)
            self.assertEqual(select.select([fd], [], [], 0)[0], [])
            poller = select.epoll()
            poller.register(fd, select.EPOLLIN)
            chooser = selectors.DefaultSelector()
            chooser.register(reader, selectors.EVENT_READ)
            for round in range(3):
                self.assertTrue(writer.write(b"a%d" % round))
                self.assertTrue(writer.write(b"b%d" % round))
                self.assertEqual(select.select([fd], [], [], 10)[0], [fd])
                self.assertEqual(poller.poll(10), [(fd, select.EPOLLIN)])
                self.assertEqual(len(chooser.select(10)), 1)
                self.assertEqual(reader.read(0), b"a%d" % round)
                self.assertEqual(select.select([fd], [], [], 0)[0], [fd], "one still pending")
                self.assertEqual(reader.read(0), b"b%d" % round)
                self.assertIsNone(reader.read(0))
                self.assertEqual(select.select([fd], [], [], 0)[0], [], "nothing pending")
            poller.close()
            chooser.close()
        with self.assertRaises(OSError):
            os.fstat(fd)  # closed with the reader

    def test_asyncio_loop_add_reader(self):
        import asyncio

        async def main(reader, writer):
            loop = asyncio.get_running_loop()
            got = []
            done = loop.create_future()

            def readable():
                while (data := reader.read(0)) is not None:
                    got.append(data)
                if len(got) == 200 and not done.done():
                    done.set_result(None)

            loop.add_reader(reader.fileno(), readable)
            for i in range(200):
                while not writer.write(b"%d" % i):
                    await asyncio.sleep(0.001)
                if i % 50 == 0:
                    await asyncio.sleep(0.01)
            await asyncio.wait_for(done, 10)
            loop.remove_reader(reader.fileno())
            return got

        with ryipc.Reader() as reader, ryipc.Writer(reader.name) as writer:
            self.assertEqual(asyncio.run(main(reader, writer)), [b"%d" % i for i in range(200)])


class Pythonic(Common):
    """The module's version and stubs, iteration over a reader, and a write that waits."""

    def test_version_and_stubs_name_what_the_module_has(self):
        import ast
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                               "CMakeLists.txt")) as f:
            self.assertIn("VERSION %s " % ryipc.__version__, f.read())
        stub_path = os.path.join(os.path.dirname(ryipc.__file__), "ryipc.pyi")
        with open(stub_path) as f:
            tree = ast.parse(f.read())
        stubbed = {}
        for node in tree.body:
            if isinstance(node, ast.ClassDef):
                stubbed[node.name] = {n.name for n in node.body
                                      if isinstance(n, (ast.FunctionDef, ast.AnnAssign))
                                      and not isinstance(n, ast.AnnAssign)} | \
                                     {n.target.id for n in node.body if isinstance(n, ast.AnnAssign)}
            elif isinstance(node, ast.AnnAssign):
                stubbed[node.target.id] = None
        public = {n for n in dir(ryipc) if not n.startswith("_")} | {"__version__"}
        self.assertEqual(set(stubbed), public)
        for cls in ("Reader", "Writer"):
            have = {n for n in vars(getattr(ryipc, cls)) if not n.startswith("_") or
                    n in ("__iter__", "__next__", "__enter__", "__exit__", "__init__")}
            self.assertEqual(stubbed[cls] - {"__init__"}, have - {"__init__"}, cls)

    def test_iterating_a_reader_ends_when_the_writer_has_gone(self):
        with ryipc.Reader() as reader:
            with ryipc.Writer(reader.name) as writer:
                for data in (b"1", b"2", b"3"):
                    self.assertTrue(writer.write(data))
            self.assertEqual(list(reader), [b"1", b"2", b"3"])

    def test_a_write_with_a_time_out_waits_for_space(self):
        with ryipc.Reader() as reader, ryipc.Writer(reader.name) as writer:
            while writer.write(b"x"):
                pass
            start = time.monotonic()
            self.assertFalse(writer.write(b"late", timeout=0.2))
            self.assertGreaterEqual(time.monotonic() - start, 0.15)
            reading = threading.Timer(0.1, reader.read, kwargs={"timeout": 0})
            reading.start()
            self.assertTrue(writer.write(b"y", timeout=10))
            reading.join()
            reader.close()
            while writer.write(b"z"):  # the read took every message at once: blocks are free
                pass
            with self.assertRaises(ryipc.ReaderGoneError):
                writer.write(b"z", timeout=None)


class CtrlC(Common):
    def check_interrupted(self, code):
        child = self.child(run_python(code))
        self.assertEqual(child.stdout.readline().strip(), "waiting")
        time.sleep(0.2)  # the child reports only before its wait; the wait ends only on SIGINT
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
        self.assertEqual(out.strip(), "interrupted", err)
        self.assertEqual(child.returncode, 0, err)

    def test_ctrl_c_ends_a_read(self):
        self.check_interrupted("""
            import ryipc
            with ryipc.Reader() as reader:
                print("waiting", flush=True)
                try:
                    reader.read()
                except KeyboardInterrupt:
                    print("interrupted")
            """)

    def test_ctrl_c_ends_a_wait_for_space(self):
        self.check_interrupted("""
            import ryipc
            with ryipc.Reader() as reader, ryipc.Writer(reader.name) as writer:
                while writer.write(b"x"):
                    pass
                print("waiting", flush=True)
                try:
                    writer.wait_for_space()
                except KeyboardInterrupt:
                    print("interrupted")
            """)


if __name__ == "__main__":
    PEER = sys.argv.pop(1)
    unittest.main()
