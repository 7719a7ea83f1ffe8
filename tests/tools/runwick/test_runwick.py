"""Launcher tests with real programs: runwick starts a recorder that notes its arguments, working
folder, show-state hint and start time. Usage: test_runwick.py RUNWICK RECORDER"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

RUNWICK = RECORDER = None


class RunwickTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="runwick-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.records = self.mkdir("records")
        self.tools = self.mkdir("tools")
        self.mkdir("tools/sub")
        self.rec = self.install(self.tools, "rec")
        self.blank_rec = self.install(self.mkdir("dir with blanks"), "rec")
        # A program named like a switch, on PATH, to watch a value being started as a command line.
        path_bin = self.mkdir("path-bin")
        self.install(path_bin, "-hide")
        self.env = dict(os.environ, RUNWICK_RECORD_DIR=self.records,
                        PATH=path_bin + os.pathsep + os.environ.get("PATH", ""))
        self.env.pop("RUNWICK_SHOW", None)
        self.linger_pids = []
        self.addCleanup(self.stop_lingerers)

    def mkdir(self, name):
        path = os.path.join(self.tmp, name)
        os.makedirs(path)
        return path

    def install(self, folder, name):
        path = os.path.join(folder, name)
        shutil.copy(RECORDER, path)
        return path

    def stop_lingerers(self):
        for pid in self.linger_pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def run_tool(self, args):
        return subprocess.run([RUNWICK] + args, cwd=self.tmp, env=self.env, capture_output=True,
                              text=True, timeout=30)

    def read_records(self):
        found = []
        for name in os.listdir(self.records):
            if name.endswith(".rec"):
                with open(os.path.join(self.records, name)) as f:
                    lines = f.read().split("\n")[:-1]
                found.append({"time": int(lines[0]) / 1e9, "pid": int(lines[1]), "cwd": lines[2],
                              "show": lines[3], "argv0": lines[4], "args": lines[5:]})
        return sorted(found, key=lambda r: r["time"])

    def wait_records(self, count, grace=0.0):
        """Waits for `count` records; with a grace period, also makes sure no more follow."""
        deadline = time.monotonic() + 10
        while len(self.read_records()) < count and time.monotonic() < deadline:
            time.sleep(0.01)
        if grace:
            time.sleep(grace)
        records = self.read_records()
        self.assertEqual(len(records), count, records)
        return records

    def test_order_pauses_and_folders(self):
        started = time.time()
        result = self.run_tool(["-cd", self.tools, "-show", "rec first", "-pause", "300",
                                "-cd", "sub", "-minimize", "../rec second"])
        elapsed = time.time() - started
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        first, second = self.wait_records(2)
        self.assertEqual((first["args"], first["show"], first["cwd"]), (["first"], "normal", self.tools))
        self.assertEqual((second["args"], second["show"], second["argv0"]),
                         (["second"], "minimized", "../rec"))
        self.assertEqual(second["cwd"], os.path.join(self.tools, "sub"))
        self.assertGreaterEqual(second["time"] - started, 0.3)
        self.assertGreaterEqual(elapsed, 0.3)

    def test_quoted_path_with_blanks(self):
        result = self.run_tool(["-maximize", f"::quot::{self.blank_rec}::quot:: one ::quot::two words::quot::"])
        self.assertEqual(result.returncode, 0)
        [record] = self.wait_records(1)
        self.assertEqual(record["argv0"], self.blank_rec)
        self.assertEqual(record["args"], ["one", "two words"])
        self.assertEqual((record["show"], record["cwd"]), ("maximized", self.tmp))

    def test_value_that_is_a_switch_is_examined_again(self):
        result = self.run_tool(["-show", "-hide", f"{self.rec} marker"])
        self.assertEqual(result.returncode, 0)
        as_program, as_switch = sorted(self.wait_records(2), key=lambda r: r["argv0"])
        self.assertEqual((as_program["argv0"], as_program["args"], as_program["show"]),
                         ("-hide", [], "normal"))
        self.assertEqual((as_switch["args"], as_switch["show"]), (["marker"], "hidden"))

    def test_switch_as_last_argument_starts_nothing(self):
        result = self.run_tool(["-show", f"{self.rec} only", "-show"])
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        [record] = self.wait_records(1, grace=0.3)
        self.assertEqual(record["args"], ["only"])

    def test_no_arguments(self):
        result = self.run_tool([])
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))

    def test_unstartable_command_lines_are_skipped_silently(self):
        result = self.run_tool(["-show", "no-such-program-here", "-hide", os.path.join(self.tools, "sub"),
                                "-show", f"::quot::{self.rec} unclosed", "-show", "  ",
                                "-show", f"{self.rec} after"])
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        [record] = self.wait_records(1, grace=0.3)
        self.assertEqual(record["args"], ["after"])

    def test_failures_stop_the_tool(self):
        a_file = os.path.join(self.tools, "rec")
        cases = [
            (["-pause", "soon"], 2, "Invalid argument"),
            (["-pause", "-1"], 2, "Invalid argument"),
            (["-pause", "99999999999999999999"], 2, "Numerical result out of range"),
            (["-pause"], 2, "Invalid argument"),
            (["-cd", os.path.join(self.tmp, "missing")], 3, "No such file or directory"),
            (["-cd", a_file], 3, "Not a directory"),
            (["-cd"], 3, "No such file or directory"),
        ]
        for failing, code, message in cases:
            with self.subTest(failing=failing):
                for name in os.listdir(self.records):
                    os.remove(os.path.join(self.records, name))
                args = ["-show", f"{self.rec} before"] + failing
                # With a value, something follows that must not run; without one nothing can.
                follows = len(failing) == 2
                if follows:
                    args += ["-show", f"{self.rec} after"]
                result = self.run_tool(args)
                self.assertEqual(result.returncode, code)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")
                [record] = self.wait_records(1, grace=0.3 if follows else 0)
                self.assertEqual(record["args"], ["before"])

    def test_programs_are_detached_and_not_waited_for(self):
        started = time.monotonic()
        tool = subprocess.Popen([RUNWICK, "-hide", f"{self.rec} --linger 5000", "-pause", "500"],
                                cwd=self.tmp, env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            [record] = self.wait_records(1)
            self.linger_pids.append(record["pid"])
            # While the tool pauses, the intermediate process has been reaped and the program
            # belongs to someone else: the tool has no child left, zombie or not.
            self.assertIsNone(tool.poll())
            self.assertEqual(children_of(tool.pid), [])
            self.assertEqual(tool.wait(timeout=10), 0)
        finally:
            if tool.poll() is None:
                tool.kill()
                tool.wait()
        self.assertLess(time.monotonic() - started, 4)
        os.kill(record["pid"], 0)  # still running after the tool has ended
        self.assertNotEqual(os.getsid(record["pid"]), os.getsid(0))


def children_of(pid):
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            children.append(int(entry))
    return children


if __name__ == "__main__":
    RUNWICK, RECORDER = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
