"""`pip install ./python` from the source tree, without a network: the in-tree backend builds the
module with the project's CMake build, and the installed module carries a message.

Run as: pip_install_test.py PEER [Class.test_name]."""

import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


class PipInstall(unittest.TestCase):
    def test_install_from_the_source_tree_offline(self):
        if os.environ.get("LD_PRELOAD"):
            self.skipTest("runs in the plain build only: it builds a release module of its own")
        if subprocess.call([sys.executable, "-m", "pip", "--version"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) != 0:
            self.skipTest("this interpreter has no pip")
        with tempfile.TemporaryDirectory() as target:
            env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
            env.pop("PYTHONPATH", None)  # the build tree's module must not be the one found
            built = subprocess.run(
                [sys.executable, "-m", "pip", "install", "--no-index", "--target", target, SOURCE],
                env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.assertEqual(built.returncode, 0, built.stdout[-3000:])
            check = subprocess.run(
                [sys.executable, "-c",
                 "import ryipc\n"
                 "assert ryipc.__file__.startswith(%r), ryipc.__file__\n"
                 "with ryipc.Reader() as r, ryipc.Writer(r.name) as w:\n"
                 "    assert w.write(b'installed')\n"
                 "    print(r.read(timeout=5).decode())\n" % target],
                env=dict(env, PYTHONPATH=target), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                text=True)
            self.assertEqual(check.stdout.strip(), "installed", check.stderr)


    def test_the_readme_install_works_on_an_externally_managed_python(self):
        # Debian 12's own interpreter refuses pip installs outside a virtual environment; the
        # README's way is a venv.
        system = "/usr/bin/python3"
        if os.environ.get("LD_PRELOAD"):
            self.skipTest("runs in the plain build only: it builds a release module of its own")
        marker = subprocess.run([system, "-c", "import sys, sysconfig, os; print(os.path.exists("
                                 "os.path.join(sysconfig.get_path('stdlib'), 'EXTERNALLY-MANAGED')))"],
                                stdout=subprocess.PIPE, text=True) if os.path.exists(system) else None
        if marker is None or marker.stdout.strip() != "True":
            self.skipTest("no externally managed Python at %s" % system)
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
            self.assertIn("python3 -m venv .venv && .venv/bin/python -m pip install ./python", f.read())
        with tempfile.TemporaryDirectory() as work:
            env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
            env.pop("PYTHONPATH", None)
            venv = subprocess.run([system, "-m", "venv", os.path.join(work, ".venv")],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if venv.returncode != 0 and "ensurepip" in venv.stdout:
                self.skipTest("python3-venv is not installed")
            self.assertEqual(venv.returncode, 0, venv.stdout)
            python = os.path.join(work, ".venv", "bin", "python")
            built = subprocess.run([python, "-m", "pip", "install", "--no-index", SOURCE], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.assertEqual(built.returncode, 0, built.stdout[-3000:])
            check = subprocess.run([python, "-c", "import ryipc; print(ryipc.__version__)"], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.assertEqual(check.returncode, 0, check.stderr)


if __name__ == "__main__":
    sys.argv.pop(1)
    unittest.main()
