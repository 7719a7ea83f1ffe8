"""The management window of the real program on a private desktop (Xvfb, openbox, trayer, D-Bus
with the accessibility bus): shown at the first start, hidden by its close button while the servers
go on, called back by the tray icon and the hot key, guarded by the password, the connections list
and its disconnect command, the statistics menu that stops and starts the SMTP server, and the ways
the program ends."""

import base64
import os
import poplib
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mvdesktop  # noqa: E402
import mvharness  # noqa: E402

BINARY = None
TITLE = "^Mervane Mail Server$"
DESK = None


def setUpModule():
    global DESK
    mvdesktop.require_desktop()
    DESK = mvdesktop.Desktop()
    DESK.start()


def tearDownModule():
    if DESK is not None:
        DESK.stop()


smtp_answers = mvharness.smtp_answers


class WindowTest(unittest.TestCase):
    def start(self, ini=None):
        """The program in a fresh folder of its own, with free ports; returns when its tray icon is
        there and it is on the accessibility bus."""
        self.folder = tempfile.mkdtemp(prefix="mervane-window-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.smtp_port, self.pop3_port = mvharness.free_port(), mvharness.free_port()
        shutil.copy(BINARY, os.path.join(self.folder, "MervaneMS"))
        with open(os.path.join(self.folder, "MervaneMS.cfg"), "wb") as f:
            f.write(mvharness.default_config(self.folder, self.smtp_port, self.pop3_port))
        if ini is not None:
            with open(os.path.join(self.folder, "MervaneMS.ini"), "w") as f:
                f.write(ini)
        self.program = DESK.launch([os.path.join(self.folder, "MervaneMS")], cwd=self.folder)
        self.addCleanup(self.stop_quietly)
        self.icon = DESK.wait_tray_icon(class_name="MervaneMS", timeout=30)
        self.app = mvdesktop.find_application("MervaneMS")
        mvdesktop.wait_until(lambda: smtp_answers(self.smtp_port), 15, "the SMTP server")

    def stop_quietly(self):
        if self.program.poll() is None:
            DESK.stop_program(self.program)

    def visible_windows(self):
        """The program's windows on the screen, its tray icon's own window aside."""
        return [window for window in DESK.windows(pid=self.program.pid) if window != self.icon]

    def control(self, name, showing=True):
        return mvdesktop.wait_widget(self.app, description=name, showing=showing, timeout=15)

    def main_window_shown(self):
        """The window is on the screen: its connections list is showing."""
        node = mvdesktop.find_by_description(self.app, "livConnections")
        return node is not None and mvdesktop.is_showing(node) and bool(self.visible_windows())

    def wait_shown(self, what):
        mvdesktop.wait_until(self.main_window_shown, 15, what)

    def wait_hidden(self, what):
        mvdesktop.wait_until(lambda: not self.visible_windows(), 15, what)

    def test_shown_at_first_start_hidden_by_close_and_called_back(self):
        self.start()
        self.wait_shown("the window at the first start")
        window = self.visible_windows()[0]
        DESK.key("alt+F4", window=window)
        self.wait_hidden("the window hidden by its close button")
        self.assertIsNone(self.program.poll())
        self.assertTrue(smtp_answers(self.smtp_port))

        DESK.double_click_tray_icon(self.icon)
        self.wait_shown("the window after a double click on the tray icon")

        DESK.key("alt+F4", window=window)
        self.wait_hidden("the window hidden again")
        DESK.key("ctrl+alt+c")
        self.wait_shown("the window after Ctrl+Alt+C")

    def test_password_prompt_guards_the_window(self):
        ini = "[MainWindow]\nPassword=" + base64.b64encode(b"Tajna-7").decode() + "\n"
        self.start(ini)
        field = self.control("edtPassword")
        self.assertFalse(self.main_window_shown())
        prompt = self.visible_windows()[0]
        DESK.type_text("tajna-7", window=prompt)
        DESK.key("Return")
        self.wait_hidden("the prompt gone after a wrong password")
        time.sleep(0.5)
        self.assertFalse(self.visible_windows(), "a wrong password showed something")

        DESK.double_click_tray_icon(self.icon)
        mvdesktop.wait_until(lambda: mvdesktop.is_showing(field), 15, "the prompt after a double click")
        DESK.type_text("Tajna-7", window=self.visible_windows()[0])
        DESK.key("Return")
        self.wait_shown("the window after the right password")

    def find_row(self, text):
        listing = mvdesktop.find_by_description(self.app, "livConnections")
        cells = mvdesktop.find_all(listing, lambda node: text in (node.get_name() or ""))
        return cells[0] if cells else None

    def test_connections_list_follows_sessions_and_disconnects_one(self):
        self.start()
        self.wait_shown("the window")
        client = poplib.POP3("127.0.0.1", self.pop3_port, timeout=10)
        client.user("postmaster")
        mvdesktop.wait_until(lambda: self.find_row("POP3"), 15, "a row of the POP3 session")
        client.quit()
        mvdesktop.wait_until(lambda: not self.find_row("POP3"), 15, "the row gone after QUIT")

        client = poplib.POP3("127.0.0.1", self.pop3_port, timeout=10)
        row = mvdesktop.wait_until(lambda: self.find_row("POP3"), 15, "a row of the second session")
        DESK.click_widget(row)
        DESK.key("Delete")
        mvdesktop.wait_until(lambda: not self.find_row("POP3"), 15, "the row gone after Отключить")
        with self.assertRaises((poplib.error_proto, OSError, EOFError)):
            client.noop()
            client.noop()
        client.sock.close()

    def smtp_node(self, state=""):
        """The statistics node of the SMTP server ("SMTP сервер: запущен"), with the state when given."""
        tree = mvdesktop.find_by_description(self.app, "trvStatistics")
        nodes = mvdesktop.find_all(tree, lambda n: (n.get_name() or "").startswith("SMTP сервер: " + state))
        return nodes[0] if nodes else None

    def toggle_smtp_server(self):
        tree = mvdesktop.find_by_description(self.app, "trvStatistics")
        node = mvdesktop.wait_until(
            lambda: (mvdesktop.find_all(tree, lambda n: "SMTP" in (n.get_name() or "")) or [None])[0], 15,
            "the SMTP server's node")
        menu = DESK.click_for_new_window(node, self.visible_windows, button=3)
        DESK.key("Down", "Return", window=None)
        mvdesktop.wait_until(lambda: menu not in self.visible_windows(), 10, "the menu closed")

    def test_statistics_menu_stops_and_starts_the_smtp_server(self):
        self.start()
        self.wait_shown("the window")
        self.toggle_smtp_server()
        mvdesktop.wait_until(lambda: not smtp_answers(self.smtp_port), 15, "the SMTP server stopped")
        mvdesktop.wait_until(lambda: self.smtp_node("остановлен"), 15, "the tree showing the server stopped")
        self.assertIsNone(self.program.poll())
        self.toggle_smtp_server()
        mvdesktop.wait_until(lambda: smtp_answers(self.smtp_port), 15, "the SMTP server started again")
        mvdesktop.wait_until(lambda: self.smtp_node("запущен"), 15, "the tree showing the server running")

    def test_stop_command_of_the_file_menu_ends_the_program(self):
        self.start()
        self.wait_shown("the window")
        DESK.click_for_new_window(mvdesktop.wait_widget(self.app, name="Файл", timeout=15), self.visible_windows)
        DESK.key("Up", "Return")  # the last item: "&Остановить"
        self.assertEqual(self.program.wait(30), 0)
        self.assertFalse(smtp_answers(self.smtp_port))

    def test_sigterm_ends_the_windowed_program(self):
        self.start()
        self.wait_shown("the window")
        self.program.send_signal(signal.SIGTERM)
        self.assertEqual(self.program.wait(30), 0)
        log = open(os.path.join(self.folder, "Log", "MervaneMS.log"), "rb").read().decode("utf-8", "replace")
        self.assertNotIn("Окно управления не показано", log)


class HeadlessTest(unittest.TestCase):
    """Where no window is shown, the log says why, and the server works as a daemon."""

    def run_headless(self, args, env):
        folder = tempfile.mkdtemp(prefix="mervane-headless-")
        self.addCleanup(shutil.rmtree, folder, True)
        shutil.copy(BINARY, os.path.join(folder, "MervaneMS"))
        smtp_port = mvharness.free_port()
        with open(os.path.join(folder, "MervaneMS.cfg"), "wb") as f:
            f.write(mvharness.default_config(folder, smtp_port, mvharness.free_port()))
        process = DESK.launch([os.path.join(folder, "MervaneMS"), *args], cwd=folder, env=env, name="headless")
        try:
            mvdesktop.wait_until(lambda: smtp_answers(smtp_port), 20, "the SMTP server")
            self.assertEqual(DESK.windows(pid=process.pid), [])
        finally:
            self.assertEqual(DESK.stop_program(process), 0)
        with open(os.path.join(folder, "Log", "MervaneMS.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def test_service_switch_and_missing_display_are_logged(self):
        cases = [
            (["-service"], DESK.env(), "Окно управления не показано: программа запущена как служба"),
            ([], {k: v for k, v in DESK.env().items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")},
             "Окно управления не показано: не задан дисплей"),
            ([], dict(DESK.env(), DISPLAY=":987"), "Окно управления не показано: дисплей :987 недоступен"),
        ]
        for args, env, line in cases:
            with self.subTest(args=args, line=line):
                self.assertIn(line, self.run_headless(args, env))


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
