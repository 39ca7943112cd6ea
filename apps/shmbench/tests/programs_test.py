"""shmbench and ipc as commands: --help, --version and usage errors, and what each does when
its channel cannot be made.

    programs_test.py SHMBENCH IPC VERSION [unittest arguments]

A channel that cannot be made is produced for real, with no hook in the programs: the child runs
with a file size limit (RLIMIT_FSIZE) of 64 KiB and SIGXFSZ ignored, so the two small event files
are made but reserving the 525320-byte section fails (EFBIG), as it would on a full /dev/shm.
"""

import os
import re
import resource
import signal
import subprocess
import sys
import time
import unittest

PROGRAMS = {}
VERSION = None
RATE_LINE = re.compile(r"^Server:(-?\d+)\tClient(-?\d+)\tRate: (\d+)\tAmount: (\d+)$")


def run(program, *args):
    return subprocess.run([PROGRAMS[program], *args], capture_output=True, text=True, timeout=30)


def small_files():
    """In the child before exec: a file size limit that no section fits under."""
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, 64 * 1024))


def channel_files_of(pid):
    mark = "IPC_%04u_" % pid
    return [n for n in os.listdir("/dev/shm") if n.startswith("ryfw.") and mark in n]


class Programs(unittest.TestCase):
    def test_help_goes_to_standard_output_and_lists_the_exit_statuses(self):
        for program in PROGRAMS:
            for flag in ("--help", "-h"):
                with self.subTest(program=program, flag=flag):
                    result = run(program, flag)
                    self.assertEqual(result.returncode, 0)
                    self.assertEqual(result.stderr, "")
                    self.assertTrue(
                        result.stdout.startswith("usage: %s [--help | --version]\n" % program))
                    self.assertIn("Exit status:", result.stdout)
                    self.assertIn("2 for a usage error", result.stdout)

    def test_version(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                result = run(program, "--version")
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (0, "%s %s\n" % (program, VERSION), ""))

    def test_any_other_argument_is_a_usage_error(self):
        cases = [("x",), ("--verbose",), ("--help=yes",), ("--help", "x"), ("--version", "-h"),
                 ("-",), ("",)]
        for program in PROGRAMS:
            for args in cases:
                with self.subTest(program=program, args=args):
                    result = run(program, *args)
                    self.assertEqual(result.returncode, 2, result)
                    self.assertEqual(result.stdout, "")
                    lines = result.stderr.splitlines()
                    self.assertEqual(len(lines), 1, result.stderr)
                    self.assertTrue(lines[0].startswith(program + ": "), lines[0])
                    self.assertTrue(lines[0].endswith("usage: %s [--help | --version]" % program),
                                    lines[0])

    def test_output_that_cannot_be_written_fails_with_status_1(self):
        # A full device and a closed descriptor, for the usage, the version and the first rate
        # line; a program that stops leaves nothing behind in /dev/shm.
        for program in PROGRAMS:
            for args in (("--help",), ("--version",), ()):
                for output in ("/dev/full", "closed"):
                    with self.subTest(program=program, args=args, output=output), \
                            open("/dev/full", "w") as full:
                        child = subprocess.Popen(
                            [PROGRAMS[program], *args], stderr=subprocess.PIPE, text=True,
                            stdout=full if output == "/dev/full" else None,
                            preexec_fn=(lambda: os.close(1)) if output == "closed" else None)
                        try:
                            status = child.wait(timeout=30)
                        finally:
                            if child.returncode is None:
                                child.kill()
                                child.wait()
                        errors = child.stderr.read()
                        child.stderr.close()
                        self.assertEqual(status, 1, errors)
                        why = ("No space left on device" if output == "/dev/full"
                               else "standard output is closed")
                        self.assertEqual(errors, "%s: cannot write the output: %s\n" % (program, why))
                        self.assertEqual(channel_files_of(child.pid), [])

    def check_no_channel(self, program, first_line, diagnostic):
        """Runs the program with no room for its section for about three lines: it reports the
        failure once, then prints zero rates once a second without spinning, and leaves nothing
        behind after SIGTERM."""
        child = subprocess.Popen([PROGRAMS[program]], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, preexec_fn=small_files,
                                 restore_signals=False)
        try:
            started = time.monotonic()
            lines, times = [], []
            want = 4 if first_line else 3
            while len(lines) < want:
                line = child.stdout.readline()
                self.assertTrue(line, "the program ended early: %r" % lines)
                lines.append(line.rstrip("\n"))
                times.append(time.monotonic() - started)
            child.send_signal(signal.SIGTERM)
            _, status, usage = os.wait4(child.pid, 0)
            child.returncode = 0  # reaped here
            errors = child.stderr.read()
        finally:
            if child.returncode is None:
                child.kill()
                child.wait()
        if first_line:
            self.assertEqual(lines[0], first_line)
            del lines[0], times[0]
        for line in lines:
            self.assertRegex(line, RATE_LINE)
            self.assertEqual(RATE_LINE.match(line).groups(), ("0", "0", "0", "0"), line)
        # Once a second: the first after more than a second, then about a second apart.
        self.assertGreater(times[0], 0.95)
        for earlier, later in zip(times, times[1:]):
            self.assertGreater(later - earlier, 0.5)
        # No busy loop: a spinning reader burns a whole processor for the three seconds.
        cpu = usage.ru_utime + usage.ru_stime
        self.assertLess(cpu, 0.5, "%.2f s of processor time in %.1f s" % (cpu, times[-1]))
        self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM, status)
        self.assertEqual(channel_files_of(child.pid), [])
        error_lines = errors.splitlines()
        if diagnostic:
            self.assertEqual(len(error_lines), 1, errors)
            self.assertRegex(error_lines[0], diagnostic)
        else:
            self.assertEqual(errors, "")

    def test_ipc_without_room_for_its_channel_reports_step_66_and_prints_zero_rates(self):
        self.check_no_channel("ipc", "server_create: failed: 66", None)

    def test_shmbench_without_room_for_its_channel_says_so_and_prints_zero_rates(self):
        self.check_no_channel(
            "shmbench", None,
            r"^shmbench: cannot create the channel IPC_\d{4,}_\d{4,}_0002: creating the section "
            r"failed: .+ \([A-Z_]+, \d+\)$")


if __name__ == "__main__":
    PROGRAMS["shmbench"] = sys.argv.pop(1)
    PROGRAMS["ipc"] = sys.argv.pop(1)
    VERSION = sys.argv.pop(1)
    unittest.main()
