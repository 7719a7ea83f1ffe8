"""The test desktop itself: what a program started on it gets, that clicks, keys and screenshots
reach it, and that stopping it leaves no process, zombie or folder behind."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

import mvdesktop

BINARY = None  # not used: the desktop is tested with xmessage


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", head[:8]
    return struct.unpack(">II", head[16:24])


class DesktopTest(unittest.TestCase):
    def setUp(self):
        mvdesktop.require_desktop()
        self.desk = mvdesktop.Desktop(accessibility=False)
        self.addCleanup(self.desk.stop)

    def message(self, title, *argv):
        process = self.desk.launch(["xmessage", "-title", title, *argv])
        self.addCleanup(self.desk.stop_program, process)
        return process, self.desk.wait_window("^" + title + "$")

    def test_a_program_gets_the_private_session_and_nothing_is_left_after_stop(self):
        outer = dict(os.environ)
        os.environ["AT_SPI_BUS_ADDRESS"] = "unix:path=/nonexistent"
        self.addCleanup(lambda: (os.environ.clear(), os.environ.update(outer)))
        self.desk.start()
        env = self.desk.env()
        self.assertEqual(env["DISPLAY"], self.desk.display)
        self.assertEqual(env["DBUS_SESSION_BUS_ADDRESS"], self.desk.bus_address)
        self.assertNotEqual(env["DBUS_SESSION_BUS_ADDRESS"], outer.get("DBUS_SESSION_BUS_ADDRESS"))
        self.assertEqual(env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"], "1")
        self.assertEqual(env["QT_QPA_PLATFORM"], "xcb")
        self.assertNotIn("AT_SPI_BUS_ADDRESS", env)
        self.assertTrue(self.desk.accessibility_bus_address())
        self.assertNotEqual(self.desk.tray_host_window(), 0)
        self.assertEqual(self.desk.tray_icons(), [])
        message, _ = self.message("Desktop probe", "still running")
        started = self.desk.session_processes()
        self.assertIn(message.pid, started)
        folder = self.desk.folder

        self.desk.stop()
        self.assertFalse(os.path.exists(folder))
        # Gone from /proc means reaped: a zombie keeps its entry.
        self.assertEqual([pid for pid in started if os.path.exists(f"/proc/{pid}")], [])
        self.assertIsNotNone(message.returncode)

    def test_clicks_and_keys_reach_a_window(self):
        self.desk.start()
        clicked, window = self.message("Click probe", "-buttons", "Next:7", "Press the button below")
        self.assertTrue(self.desk.is_viewable(window))
        x, y, width, height = self.desk.window_geometry(window)
        self.desk.click(x + 20, y + height - 14)  # the button row is at the bottom left
        self.assertEqual(clicked.wait(5), 7)
        keyed, window = self.message("Key probe", "-buttons", "Go:9", "-default", "Go", "Press Return")
        self.desk.key("Return", window=window)
        self.assertEqual(keyed.wait(5), 9)

    def test_screenshots_of_the_screen_and_of_a_window(self):
        self.desk.start()
        _, window = self.message("Picture probe", "A window to take")
        folder = tempfile.mkdtemp(prefix="mervane-shot-")
        self.addCleanup(subprocess.run, ["rm", "-rf", folder])
        screen = self.desk.screenshot(os.path.join(folder, "screen.png"))
        self.assertEqual(png_size(screen), (1280, 800))
        alone = self.desk.screenshot(os.path.join(folder, "window.png"), window=window)
        self.assertEqual(png_size(alone), tuple(self.desk.window_geometry(window)[2:]))


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
