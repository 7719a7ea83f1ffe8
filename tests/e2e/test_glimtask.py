"""Glimtask, the real tool, on a private desktop with an XEmbed tray host (Xvfb, openbox, trayer): driven
with the mouse and keys as a person would. A recorder script started by its actions notes its working
folder, show state and arguments; the icons are solid colours, told apart by a pixel of the screen.
Usage: test_glimtask.py build/bin/Glimtask"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mvdesktop  # noqa: E402

BINARY = None
DESK = None

RED, BLUE = (255, 0, 0), (0, 0, 255)
BUILT_IN = (0xF5, 0x7C, 0x00)  # the middle of the tool's own icon

RECORDER = """#!/bin/sh
# time|working folder|show state|arguments
printf '%s|%s|%s|%s\\n' "$(date +%s%N)" "$(pwd -P)" "$RUNWICK_SHOW" "$*" >> "$GLIMTASK_RECORDS"
"""


def setUpModule():
    global DESK
    mvdesktop.require_desktop()
    DESK = mvdesktop.Desktop()
    DESK.start()


def tearDownModule():
    if DESK is not None:
        DESK.stop()


def solid_png(path, rgb, size=16):
    """A PNG of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + bytes(rgb) * size for _ in range(size))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class GlimtaskTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="glimtask-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.tool = self.mkdir("tool")
        self.apps = self.mkdir("apps")
        self.config_home = self.mkdir("config")
        self.records = os.path.join(self.root, "records.txt")
        shutil.copy(BINARY, os.path.join(self.tool, "Glimtask"))
        for folder in (self.tool, self.apps):
            path = os.path.join(folder, "rec")
            with open(path, "w") as f:
                f.write(RECORDER)
            os.chmod(path, 0o755)
        solid_png(os.path.join(self.tool, "red.png"), RED)
        solid_png(os.path.join(self.tool, "blue.png"), BLUE)
        self.program = None

    def mkdir(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(path)
        return path

    def write_ini(self, text):
        path = os.path.join(self.tool, "Glimtask.ini")
        with open(path, "w") as f:
            f.write(text.format(apps=self.apps))
        return path

    def env(self):
        env = DESK.env()
        env.update(HOME=self.mkdir_once("home"), XDG_CONFIG_HOME=self.config_home, GLIMTASK_RECORDS=self.records)
        return env

    def mkdir_once(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(path, exist_ok=True)
        return path

    def launch(self, *args):
        self.program = DESK.launch([os.path.join(self.tool, "Glimtask"), *args], cwd=self.root, env=self.env(),
                                   name="glimtask")
        self.addCleanup(self.stop_quietly, self.program)
        return self.program

    def start(self, *args):
        """The tool started from another folder; returns its tray icon."""
        self.launch(*args)
        self.icon = DESK.wait_tray_icon(class_name="Glimtask", timeout=20)
        return self.icon

    def stop_quietly(self, program):
        if program.poll() is None:
            DESK.stop_program(program)

    def read_records(self):
        try:
            with open(self.records) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        found = []
        for line in lines:
            stamp, cwd, show, args = line.split("|", 3)
            found.append({"time": int(stamp), "cwd": cwd, "show": show, "args": args})
        return sorted(found, key=lambda r: r["time"])

    def wait_records(self, expected, grace=1.0):
        """Waits until the recorder's arguments so far are `expected`, and that no more follow."""
        mvdesktop.wait_until(lambda: len(self.read_records()) >= len(expected), 10,
                             f"records {expected}, have {self.read_records()}")
        time.sleep(grace)
        records = self.read_records()
        self.assertEqual([r["args"] for r in records], expected)
        return records

    def wait_colour(self, colour, what):
        mvdesktop.wait_until(lambda: DESK.tray_icon_colour(self.icon) == colour, 10,
                             f"{what}: icon colour {colour}, is {DESK.tray_icon_colour(self.icon)}")

    def tool_folder_is_current(self):
        return os.readlink(f"/proc/{self.program.pid}/cwd") == self.tool

    def open_menu(self, gesture):
        before = DESK.windows(pid=self.program.pid)
        gesture(self.icon)
        return DESK.wait_new_window(self.program.pid, before)

    # ---- the tests ----

    def test_menu_and_submenu_start_programs_in_their_show_state_and_folder(self):
        self.write_ini("item0.1=&Open\nitem0.2=&Tools\nitem2.3=&Notes\n"
                       "action1=show {apps}/rec open\naction3=maximize rec notes\nleftone=menu\n")
        self.start()
        self.open_menu(DESK.left_click_tray_icon)
        DESK.key("Down", "Return")
        [opened] = self.wait_records(["open"])
        self.assertEqual((opened["show"], opened["cwd"]), ("normal", self.apps))
        self.assertTrue(self.tool_folder_is_current())

        menu = self.open_menu(DESK.left_click_tray_icon)
        DESK.key("t")
        submenu = DESK.wait_new_window(self.program.pid, [menu, self.icon])
        shot = os.environ.get("GLIMTASK_SCREENSHOT")
        if shot:
            DESK.screenshot(shot)
        self.assertTrue(DESK.is_viewable(submenu))
        DESK.key("n")
        notes = self.wait_records(["open", "notes"])[1]
        self.assertEqual((notes["show"], notes["cwd"]), ("maximized", self.tool))
        mvdesktop.wait_until(lambda: DESK.windows(pid=self.program.pid) == [self.icon], 10, "the menu closed")

    def test_four_gestures_each_run_their_own_action(self):
        self.write_ini("leftone=action11\nleftdouble=action12\nrightone=action13\nrightdouble=action14\n"
                       "action11=hide {apps}/rec left-one\naction12=hide {apps}/rec left-double\n"
                       "action13=hide {apps}/rec right-one\naction14=minimize {apps}/rec right-double\n")
        self.start()
        expected = []
        for gesture, runs in ((DESK.left_click_tray_icon, ["left-one"]),
                              (DESK.double_click_tray_icon, ["left-one", "left-double"]),
                              (DESK.right_click_tray_icon, ["right-one"]),
                              (DESK.right_double_click_tray_icon, ["right-one", "right-double"])):
            gesture(self.icon)
            expected += runs
            records = self.wait_records(expected)
        self.assertEqual([r["show"] for r in records], ["hidden"] * 5 + ["minimized"])

    def test_on_off_actions_and_the_control_file_choose_icon_and_hint(self):
        true_hint = "Связь есть: " + "x" * 88
        self.write_ini("controlfile=up.flag\ntrueicon=red.png\ntruehint=" + true_hint + "\n"
                       "falseicon=blue.png\nfalsehint=Связи нет\n"
                       "leftone=action21\nleftdouble=action22\nrightone=action23\n"
                       "action21=on hide {apps}/rec on\naction22=off hide {apps}/rec off\n"
                       "action23=hide {apps}/rec plain\n")
        self.start()
        self.wait_colour(BLUE, "no control file")
        self.assertEqual(self.hint(), "Связи нет")

        DESK.left_click_tray_icon(self.icon)
        self.wait_colour(RED, "after an on action")
        self.assertEqual(self.hint(), true_hint[:63])
        self.wait_records(["on"], grace=0.5)
        DESK.right_click_tray_icon(self.icon)
        self.wait_colour(BLUE, "the next mouse event follows the control file again")

        open(os.path.join(self.tool, "up.flag"), "w").close()
        time.sleep(0.6)
        DESK.right_click_tray_icon(self.icon)
        self.wait_colour(RED, "with the control file")
        time.sleep(0.6)
        DESK.double_click_tray_icon(self.icon)
        self.wait_records(["on", "plain", "plain", "on", "off"], grace=0.5)
        self.wait_colour(BLUE, "after an off action, the control file there")

        os.remove(os.path.join(self.tool, "up.flag"))
        DESK.left_click_tray_icon(self.icon)
        self.wait_colour(RED, "an on action without the control file")

    def hint(self):
        """The hint, as the icon's window carries it in its title."""
        return DESK.window_name(self.icon)

    def test_an_icon_that_cannot_be_loaded_is_replaced_by_the_built_in_one(self):
        with open(os.path.join(self.tool, "broken.png"), "w") as f:
            f.write("not a picture\n")
        self.write_ini("falseicon=broken.png\ntrueicon=missing.png\nleftone=action1\naction1=on hide rec\n")
        self.start()
        self.wait_colour(BUILT_IN, "a file that is no picture")
        DESK.left_click_tray_icon(self.icon)
        self.wait_colour(BUILT_IN, "a missing file")
        output = DESK.program_output("glimtask")
        self.assertIn('cannot load the icon "broken.png"', output)
        self.assertIn('cannot load the icon "missing.png"', output)

    def test_an_edited_file_is_read_again_at_the_next_click(self):
        ini = self.write_ini("onload=action2\nonstartup=action3\nleftone=action1\n"
                             "action1=hide rec first\naction2=hide rec load\naction3=hide rec startup\n")
        self.start()
        self.wait_records(["load"])
        DESK.left_click_tray_icon(self.icon)
        self.wait_records(["load", "first"])

        self.write_ini("item0.1=&Changed\nonload=action2\nleftone=menu\n"
                       "action1=hide rec changed\naction2=hide rec load again\n")
        stamp = os.stat(ini).st_mtime + 2
        os.utime(ini, (stamp, stamp))
        self.open_menu(DESK.left_click_tray_icon)
        self.wait_records(["load", "first", "load again"], grace=0)
        DESK.key("c")
        self.wait_records(["load", "first", "load again", "changed"])

    def test_exit_action_ends_the_tool_and_removes_the_icon(self):
        self.write_ini("rightone=action8\nrightdouble=action9\naction8=hide {apps}/rec right\naction9=exit\n")
        self.start()
        DESK.right_double_click_tray_icon(self.icon)
        self.assertEqual(self.program.wait(10), 0)
        self.assertEqual(DESK.tray_icons("Glimtask"), [])
        self.assertEqual([r["args"] for r in self.read_records()], ["right"])

    def test_startup_waits_until_the_started_program_deletes_the_wait_file(self):
        self.write_ini("onstartup=action5\nonload=action6\n"
                       "action5=hide {apps}/rec startup\naction6=hide {apps}/rec load\n")
        wait_file = os.path.join(self.tool, "GlimtaskWait.ini")
        self.launch("-startup")
        self.wait_records(["startup"], grace=0)
        self.assertTrue(os.path.exists(wait_file))
        time.sleep(3.5)
        self.assertEqual(DESK.tray_icons("Glimtask"), [], "the icon appeared before the wait file was deleted")
        self.assertEqual([r["args"] for r in self.read_records()], ["startup"])
        self.assertIsNone(self.program.poll())

        os.remove(wait_file)
        self.icon = DESK.wait_tray_icon(class_name="Glimtask", timeout=10)
        self.wait_records(["startup", "load"])

    def test_startup_action_that_starts_nothing_is_not_waited_for(self):
        self.write_ini("onstartup=action5\naction5=hide no-such-program\n")
        self.start("-startup")
        self.assertFalse(os.path.exists(os.path.join(self.tool, "GlimtaskWait.ini")))
        self.assertIn("onstartup started nothing", DESK.program_output("glimtask"))

    def test_startup_true_makes_the_autostart_entry_once(self):
        self.write_ini("startup=true\n")
        entry = os.path.join(self.config_home, "autostart", "Glimtask.desktop")
        self.start()
        with open(entry) as f:
            text = f.read()
        self.assertIn('\nExec="' + os.path.join(self.tool, "Glimtask") + '" -startup\n', text)
        self.assertIn("\nPath=" + self.tool + "\n", text)
        DESK.stop_program(self.program)

        with open(entry, "a") as f:
            f.write("X-Edited-By-Hand=true\n")
        self.start()
        with open(entry) as f:
            self.assertEqual(f.read(), text + "X-Edited-By-Hand=true\n")
        self.assertEqual(os.listdir(os.path.dirname(entry)), ["Glimtask.desktop"])

    def test_without_a_configuration_file_the_tool_ends_at_once(self):
        result = subprocess.run([os.path.join(self.tool, "Glimtask")], cwd=self.root, env=self.env(),
                                capture_output=True, text=True, timeout=20)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(DESK.tray_icons("Glimtask"), [])

    def test_without_a_tray_or_a_display_the_tool_says_so_and_fails(self):
        self.write_ini("leftone=menu\n")
        with mvdesktop.Desktop(tray=False, accessibility=False) as bare:
            env = bare.env()
            env.update(XDG_CONFIG_HOME=self.config_home)
            result = subprocess.run([os.path.join(self.tool, "Glimtask")], cwd=self.root, env=env,
                                    capture_output=True, text=True, timeout=20)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("no notification area", result.stderr)

        env = {name: value for name, value in self.env().items()
               if name not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        result = subprocess.run([os.path.join(self.tool, "Glimtask")], cwd=self.root, env=env,
                                capture_output=True, text=True, timeout=20)
        self.assertEqual(result.returncode, 1)
        self.assertIn("no display", result.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: test_glimtask.py GLIMTASK")
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
