"""The example of python/README.md, run as it stands there.

Run as: readme_test.py PEER [Class.test_name]."""

import os
import re
import subprocess
import sys
import unittest

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")


class Readme(unittest.TestCase):
    def test_the_example_runs(self):
        with open(README, encoding="utf-8") as f:
            example = re.search(r"```python\n(.*?)```", f.read(), re.S).group(1)
        run = subprocess.run([sys.executable, "-c", example], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "b'hello'\n")


if __name__ == "__main__":
    sys.argv.pop(1)
    unittest.main()
