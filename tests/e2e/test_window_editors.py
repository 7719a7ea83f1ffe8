"""The property editors of the management window, driven as a person would on a private desktop
(Xvfb, openbox, trayer, D-Bus with the accessibility bus): a new SMTP port is stored at once and
taken up when the server is restarted from the statistics menu, a new account logs in over POP3 at
once, "Отмена" in the IP filter editor undoes every change of the list, and a task added in the
scheduler editor sends the outbound queue to a real relay (Postfix) at its minute."""

import os
import poplib
import re
import shutil
import smtplib
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mvdesktop  # noqa: E402
import mvharness as h  # noqa: E402
import mvpeers as p  # noqa: E402

BINARY = None
DESK = None
RELAY_USER, RELAY_PASSWORD = "relayuser", "Relay-Pass-7"


def setUpModule():
    global DESK
    mvdesktop.require_desktop()
    DESK = mvdesktop.Desktop()
    DESK.start()


def tearDownModule():
    if DESK is not None:
        DESK.stop()


smtp_answers = h.smtp_answers


class EditorsTest(unittest.TestCase):
    def start(self, extra_records=(), before_start=None):
        """The program in a fresh folder with free ports and mervanectl beside it; returns when its
        window is on the screen and the SMTP server answers."""
        self.folder = tempfile.mkdtemp(prefix="mervane-editors-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.smtp_port, self.pop3_port = h.free_port(), h.free_port()
        shutil.copy(BINARY, os.path.join(self.folder, "MervaneMS"))
        with open(self.path("MervaneMS.cfg"), "wb") as f:
            f.write(p.server_config(self, extra_records=extra_records, auth_required=False))
        if before_start is not None:
            before_start()
        self.program = DESK.launch([self.path("MervaneMS")], cwd=self.folder)
        self.addCleanup(self.stop_quietly)
        self.app = mvdesktop.find_application("MervaneMS", timeout=30)
        mvdesktop.wait_until(lambda: smtp_answers(self.smtp_port), 15, "the SMTP server")
        mvdesktop.wait_widget(self.app, description="trvConfig", showing=True, timeout=15)

    def stop_quietly(self):
        if self.program.poll() is None:
            DESK.stop_program(self.program)

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def ctl(self, *args, stdin=None):
        result = subprocess.run([CTL, "--folder", self.folder, *args], input=stdin, capture_output=True,
                                text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def config_bytes(self):
        with open(self.path("MervaneMS.cfg"), "rb") as f:
            return f.read()

    def visible_windows(self):
        return DESK.windows(pid=self.program.pid)

    # -- the forms and their controls --

    def form(self, name):
        """A property form on the screen, found by its objectName."""
        return mvdesktop.wait_widget(self.app, description=name, showing=True, timeout=15)

    def control(self, form, name):
        return mvdesktop.wait_widget(form, description=name, showing=True, timeout=15)

    def gone(self, form, what):
        mvdesktop.wait_until(lambda: not mvdesktop.is_showing(form), 15, what)

    def open_editor(self, node_text, form_name):
        """Double click on a node of the configuration tree, as a person opens its editor."""
        tree = mvdesktop.wait_widget(self.app, description="trvConfig", showing=True, timeout=15)
        node = mvdesktop.wait_until(
            lambda: (mvdesktop.find_all(tree, lambda n: n.get_name() == node_text) or [None])[0], 15,
            f"the node {node_text!r}")
        DESK.click_widget(node, repeat=2)
        return self.form(form_name)

    def fill(self, field, value, secret=False):
        """Clicks into an edit box, selects what it holds and types over it."""
        # A dialog that has just opened may still be moved into place by the window manager: the
        # click is repeated until the box has the focus.
        for _ in range(5):
            DESK.click_widget(field)
            try:
                mvdesktop.wait_until(lambda: mvdesktop.is_focused(field), 2, "the focus in the edit box")
                break
            except AssertionError:
                pass
        mvdesktop.wait_until(lambda: mvdesktop.is_focused(field), 2, "the focus in the edit box")
        DESK.key("ctrl+a")
        DESK.type_text(value)
        if not secret:  # a password box tells nothing of its text
            mvdesktop.wait_until(lambda: mvdesktop.text(field) == value, 10, f"{value!r} in the edit box")

    def check(self, box, checked=True):
        if mvdesktop.is_checked(box) != checked:
            mvdesktop.press(box)
            mvdesktop.wait_until(lambda: mvdesktop.is_checked(box) == checked, 10, "the check box switched")

    def ok(self, form):
        mvdesktop.press(self.control(form, "btnOK"))
        self.gone(form, "the form closed by ОК")

    def rows(self, listing):
        """The texts of the first column of a list, top to bottom."""
        cells = mvdesktop.find_all(listing, lambda n: mvdesktop.role_name(n) in ("table cell", "tree item"))
        columns = max(1, listing.get_table_iface().get_n_columns()) if listing.get_table_iface() else 1
        return [cell.get_name() for cell in cells[::columns]]

    def row_cell(self, listing, text):
        return mvdesktop.wait_until(
            lambda: (mvdesktop.find_all(listing, lambda n: n.get_name() == text) or [None])[0], 10,
            f"the row {text!r}")

    # -- the statistics menu (as in test_window_main.py) --

    def toggle_smtp_server(self):
        tree = mvdesktop.find_by_description(self.app, "trvStatistics")
        node = mvdesktop.wait_until(
            lambda: (mvdesktop.find_all(tree, lambda n: "SMTP" in (n.get_name() or "")) or [None])[0], 15,
            "the SMTP server's node")
        menu = DESK.click_for_new_window(node, self.visible_windows, button=3)
        DESK.key("Down", "Return")
        mvdesktop.wait_until(lambda: menu not in self.visible_windows(), 10, "the menu closed")

    # -- the tests --

    def test_new_smtp_port_is_stored_at_once_and_listened_on_after_a_restart(self):
        self.start()
        old_port, new_port = self.smtp_port, h.free_port()
        form = self.open_editor("SMTP сервер", "TfrmSMTPServer")
        port = self.control(form, "edtPort")
        self.assertEqual(mvdesktop.text(port), str(old_port))
        self.fill(port, str(new_port))
        self.ok(form)

        mvdesktop.wait_until(lambda: re.search(rf"^\s*smtp\.Port\s*=\s*{new_port}\s*$", self.ctl("show"), re.M),
                             10, "the new port in MervaneMS.cfg")
        self.assertTrue(smtp_answers(old_port), "the running server left its port before a restart")
        self.assertFalse(smtp_answers(new_port))

        self.toggle_smtp_server()
        mvdesktop.wait_until(lambda: not smtp_answers(old_port), 15, "the SMTP server stopped")
        self.toggle_smtp_server()
        mvdesktop.wait_until(lambda: smtp_answers(new_port), 15, "the SMTP server on the new port")
        self.assertFalse(smtp_answers(old_port))
        with smtplib.SMTP("127.0.0.1", new_port, timeout=10) as client:
            self.assertEqual(client.ehlo("office.test")[0], 250)
            self.assertEqual(client.sendmail("postmaster@office.test", ["postmaster@office.test"],
                                             b"Subject: new port\r\n\r\nhello\r\n"), {})

    def test_account_made_in_the_editor_logs_in_at_once(self):
        self.start()
        accounts = self.open_editor("Учетные записи", "TfrmAccounts")
        mvdesktop.press(self.control(accounts, "btnAdd"))
        account = self.form("TfrmAccount")
        self.fill(self.control(account, "edtRealName"), "Anna Ivanova")
        self.fill(self.control(account, "edtUserName"), "anna")
        self.fill(self.control(account, "edtPassword"), "Anna-Pass-3", secret=True)
        self.assertTrue(mvdesktop.text(self.control(account, "edtFolder")).endswith("anna/"))
        self.ok(account)
        self.row_cell(self.control(accounts, "livItems"), "anna")
        mvdesktop.press(self.control(accounts, "btnCancel"))
        self.gone(accounts, "the accounts editor closed")

        client = poplib.POP3("127.0.0.1", self.pop3_port, timeout=10)
        try:
            client.user("anna")
            client.pass_("Anna-Pass-3")
            self.assertEqual(client.stat(), (0, 0))
        finally:
            client.quit()
        self.assertIn("anna", self.ctl("account", "list"))

    def test_cancel_in_the_ip_filter_editor_undoes_add_change_and_delete(self):
        def two_rules():
            self.ctl("set", "ipfilter.UseRules", "yes")
            self.ctl("ipfilter", "add", "From=127.0.0.1", "Accept=yes", "SMTP=yes", "POP3=yes")
            self.ctl("ipfilter", "add", "From=10.0.0.1", "Accept=yes", "SMTP=yes", "POP3=yes")
            self.ctl("ipfilter", "add", "From=10.0.0.2", "Accept=no", "SMTP=yes", "POP3=no")

        self.start(before_start=two_rules)
        stored = self.config_bytes()
        editor = self.open_editor("IP фильтр", "TfrmIPFilter")
        listing = self.control(editor, "livItems")
        self.assertEqual(self.rows(listing), ["127.0.0.1", "10.0.0.1", "10.0.0.2"])

        mvdesktop.press(self.control(editor, "btnAdd"))
        rule = self.form("TfrmIPFilterItem")
        self.fill(self.control(rule, "edtFromIP"), "192.168.5.7")
        self.check(self.control(rule, "chbSMTP"))
        self.ok(rule)
        self.row_cell(listing, "192.168.5.7")

        DESK.click_widget(self.row_cell(listing, "10.0.0.1"))
        mvdesktop.press(self.control(editor, "btnEdit"))
        rule = self.form("TfrmIPFilterItem")
        self.fill(self.control(rule, "edtFromIP"), "10.0.0.9")
        self.ok(rule)
        self.row_cell(listing, "10.0.0.9")

        DESK.click_widget(self.row_cell(listing, "10.0.0.2"))
        mvdesktop.press(self.control(editor, "btnDelete"))
        yes = mvdesktop.wait_until(lambda: (mvdesktop.find_all(
            self.app, lambda n: n.get_name() in ("Да", "Yes") and mvdesktop.role_name(n) == "push button"
            and mvdesktop.is_showing(n)) or [None])[0], 10, "the question before deleting")
        mvdesktop.press(yes)
        mvdesktop.wait_until(lambda: "10.0.0.2" not in self.rows(listing), 10, "the rule deleted")
        self.assertEqual(sorted(self.rows(listing)), ["10.0.0.9", "127.0.0.1", "192.168.5.7"])

        mvdesktop.press(self.control(editor, "btnCancel"))
        self.gone(editor, "the editor closed by Отмена")
        editor = self.open_editor("IP фильтр", "TfrmIPFilter")
        self.assertEqual(self.rows(self.control(editor, "livItems")), ["127.0.0.1", "10.0.0.1", "10.0.0.2"])
        mvdesktop.press(self.control(editor, "btnCancel"))
        self.gone(editor, "the editor closed again")
        self.assertEqual(self.config_bytes(), stored)

    def test_task_added_in_the_scheduler_sends_the_queue_to_the_relay(self):
        try:
            p.check_can_run()
        except p.PeerUnavailable as reason:
            h.unavailable(str(reason))
        dovecot = p.Dovecot({RELAY_USER: RELAY_PASSWORD})
        self.addCleanup(dovecot.cleanup)
        self.addCleanup(dovecot.stop)
        dovecot.start()
        postfix = p.Postfix(dovecot, ["ok"])
        self.addCleanup(postfix.cleanup)
        self.addCleanup(postfix.stop)
        postfix.start()
        self.start(extra_records=[p.relay_client(postfix.ports["plain"], RELAY_USER, RELAY_PASSWORD)])

        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=10) as client:
            client.sendmail("postmaster@office.test", ["ok@far.example"],
                            b"Subject: on schedule\r\n\r\nsent by the task\r\n")
        outbound = self.path("Mail", "Outbound")
        mvdesktop.wait_until(lambda: os.listdir(outbound), 10, "the message in the outbound queue")
        time.sleep(2)
        self.assertEqual(postfix.delivered("ok"), [], "the message left before the task")

        scheduler = self.open_editor("Планировщик", "TfrmScheduler")
        self.check(self.control(scheduler, "chbEnabled"))
        mvdesktop.press(self.control(scheduler, "btnAdd"))
        task = self.form("TfrmSchedule")
        name = self.control(task, "edtName")
        self.fill(name, "evening")
        DESK.key("Tab", "Down")  # the next control, the kind of task: "Отправить почту"
        mvdesktop.wait_until(lambda: mvdesktop.text(self.control(task, "cobTask")) == "Отправить почту", 10,
                             "the task sending mail")
        mvdesktop.press(self.control(task, "rbtOnce"))
        # The clock looks at second 0 of each minute; leave the form at least a minute to be filled
        # on a busy machine.
        at = time.localtime(time.time() + 120)
        self.fill(self.control(task, "edtAt"), time.strftime("%H:%M", at))
        for day in ("chbMonday", "chbTuesday", "chbWednesday", "chbThursday", "chbFriday", "chbSaturday",
                    "chbSunday"):
            self.check(self.control(task, day))
        self.check(self.control(task, "chbEnabled"))
        self.ok(task)
        self.row_cell(self.control(scheduler, "livItems"), "evening")
        self.ok(scheduler)
        self.assertIn("evening", self.ctl("task", "list"))

        p.wait_until(lambda: postfix.delivered("ok"), timeout=210, what="the message at the relay")
        with open(postfix.delivered("ok")[0], "rb") as f:
            self.assertIn(b"sent by the task", f.read())
        mvdesktop.wait_until(lambda: not os.listdir(outbound), 15, "the outbound queue empty")


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    CTL = os.path.join(os.path.dirname(BINARY), "mervanectl")
    unittest.main()
