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


if __name__ == "__main__":
    sys.argv.pop(1)
    unittest.main()
