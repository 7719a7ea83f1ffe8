"""A test whose peer or tool is missing is skipped on a developer's machine and fails under
MV_REQUIRE_PEERS=1, as CI runs the suite: a broken setup must not pass as a row of skips."""

import os
import subprocess
import sys
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

# One missing peer found in a class's set-up, one missing tool on a single test.
SUITE = textwrap.dedent("""
    import unittest

    import mvharness as h


    class NeedsAPeer(unittest.TestCase):
        @classmethod
        def setUpClass(cls):
            h.unavailable("the peer is not installed")

        def test_with_peer(self):
            pass


    class NeedsATool(unittest.TestCase):
        @h.needs(False, "the tool is not installed")
        def test_with_tool(self):
            pass


    unittest.main(verbosity=2)
""")


def run_suite(require):
    env = dict(os.environ, PYTHONPATH=HERE)
    env.pop("MV_REQUIRE_PEERS", None)
    if require is not None:
        env["MV_REQUIRE_PEERS"] = require
    return subprocess.run([sys.executable, "-c", SUITE], env=env, capture_output=True, text=True, timeout=60)


class MissingPeersTest(unittest.TestCase):
    def test_skipped_without_the_requirement(self):
        for require in (None, "0"):
            with self.subTest(MV_REQUIRE_PEERS=require):
                result = run_suite(require)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("skipped=2", result.stderr)

    def test_fails_when_required(self):
        result = run_suite("1")
        self.assertNotEqual(result.returncode, 0, result.stderr)
        self.assertIn("errors=1", result.stderr)  # the class set-up
        self.assertIn("failures=1", result.stderr)  # the single test
        self.assertIn("the peer is not installed (MV_REQUIRE_PEERS=1: required)", result.stderr)
        self.assertIn("the tool is not installed (MV_REQUIRE_PEERS=1: required)", result.stderr)
        self.assertNotIn("skipped", result.stderr)


if __name__ == "__main__":
    sys.argv.pop(1)  # the binary, which this test does not start
    unittest.main(verbosity=2)
