"""The examples of python/README.md, run as they stand there (the first is also in README.md).

Run as: readme_test.py PEER [Class.test_name]."""

import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(HERE, "..", "README.md")
PROJECT_README = os.path.join(HERE, "..", "..", "README.md")


class Readme(unittest.TestCase):
    def test_the_example_runs(self):
        with open(README, encoding="utf-8") as f:
            example = re.search(r"```python\n(.*?)```", f.read(), re.S).group(1)
        # The project's README shows the same example: any Python block of it that uses ryipc
        # is this one, so that running this runs that.
        with open(PROJECT_README, encoding="utf-8") as f:
            for block in re.findall(r"```python\n(.*?)```", f.read(), re.S):
                if "ryipc" in block:
                    self.assertEqual(block, example, "README.md's ryipc example differs")
        run = subprocess.run([sys.executable, "-c", example], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "b'hello'\n")


    def test_the_asyncio_example_runs(self):
        with open(README, encoding="utf-8") as f:
            blocks = [b for b in re.findall(r"```python\n(.*?)```", f.read(), re.S) if "asyncio" in b]
        self.assertEqual(len(blocks), 1)
        run = subprocess.run([sys.executable, "-c", blocks[0]], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "[b'one', b'two', b'three']\n")


if __name__ == "__main__":
    sys.argv.pop(1)
    unittest.main()
