"""The daemon driven the way systemd drives it: states on the notification socket, control
signals, SIGHUP reloads while sessions are open, mervanectl edits taken up by a reload, and the
unit installed by the program's own command line."""

import os
import poplib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import mvharness as h

BINARY = None
CTL = None


def mervanectl(server, *args, stdin=""):
    result = subprocess.run([CTL, "--folder", server.folder, *args], input=stdin.encode(), capture_output=True,
                            timeout=60)
    return result.returncode, result.stdout.decode(), result.stderr.decode()


class Session:
    """A plain line-oriented client: sends lines, returns the reply lines."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.file = self.sock.makefile("rb")
        self.greeting = self.line()

    def line(self):
        return self.file.readline().decode().rstrip("\r\n")

    def command(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        lines = [self.line()]
        while len(lines[-1]) > 3 and lines[-1][3] == "-":
            lines.append(self.line())
        return lines

    def close(self):
        self.file.close()
        self.sock.close()


def reload(server):
    count = server.log_text().count("Конфигурация перечитана")
    server.process.send_signal(signal.SIGHUP)
    server.wait_for(lambda: server.log_text().count("Конфигурация перечитана") > count, what="the reload")


class ReloadTest(unittest.TestCase):
    def setUp(self):
        self.server = h.Server(BINARY, config=lambda s: h.default_config(s.folder, s.smtp_port, s.pop3_port)).start()

    def tearDown(self):
        code = self.server.stop()
        self.server.cleanup()
        self.assertEqual(code, 0)

    def test_open_sessions_keep_their_settings_and_new_ones_see_the_reload(self):
        before = Session(self.server.smtp_port)
        code, out, err = mervanectl(self.server, "set", "smtp.AuthRequired", "yes")
        self.assertEqual(code, 0, err)
        self.assertIn("systemctl reload mervanems", out)
        with open(self.server.path("MervaneMS.cfg"), "rb") as f:
            written = f.read()
        reload(self.server)

        after = Session(self.server.smtp_port)
        # AUTH is offered to both; only whether MAIL needs it differs.
        self.assertEqual(before.command("EHLO old.test"), ["250-office.test greets old.test",
                                                          "250-AUTH PLAIN LOGIN CRAM-MD5", "250-SIZE 52428800",
                                                          "250 8BITMIME"])
        self.assertEqual(before.command("MAIL FROM:<a@old.test>")[0][:3], "250")
        self.assertEqual(after.command("EHLO new.test"),
                         ["250-office.test greets new.test", "250-AUTH PLAIN LOGIN CRAM-MD5", "250-SIZE 52428800",
                          "250 8BITMIME"])
        self.assertEqual(after.command("MAIL FROM:<a@new.test>"), ["530 Authentication required"])
        before.close()
        after.close()
        with open(self.server.path("MervaneMS.cfg"), "rb") as f:
            self.assertEqual(f.read(), written, "a reload does not rewrite the file")

    def test_account_added_with_mervanectl_logs_in_after_the_reload(self):
        code, _, err = mervanectl(self.server, "account", "add", "carol", "FullName=Carol", stdin="Carol-Pass\n")
        self.assertEqual(code, 0, err)

        client = poplib.POP3("127.0.0.1", self.server.pop3_port, timeout=20)
        client.user("carol")
        with self.assertRaises(poplib.error_proto):
            client.pass_("Carol-Pass")  # the daemon does not know her yet
        client.close()

        reload(self.server)
        client = poplib.POP3("127.0.0.1", self.server.pop3_port, timeout=20)
        client.user("carol")
        self.assertTrue(client.pass_("Carol-Pass").startswith(b"+OK"))
        self.assertEqual(client.stat(), (0, 0))
        client.quit()

    def test_a_refused_edit_changes_nothing_the_daemon_reads(self):
        with open(self.server.path("MervaneMS.cfg"), "rb") as f:
            before = f.read()
        code, _, err = mervanectl(self.server, "set", "smtp.Port", "0")
        self.assertEqual(code, 1)
        self.assertIn("Номер порта должен быть в интервале от 1 до 65535.", err)
        with open(self.server.path("MervaneMS.cfg"), "rb") as f:
            self.assertEqual(f.read(), before)


class NotifyTest(unittest.TestCase):
    """The whole life of the daemon as systemd sees it, on a socket that stays bound throughout."""

    def test_states_interrogation_and_stop(self):
        server = h.Server(BINARY, config=lambda s: h.default_config(s.folder, s.smtp_port, s.pop3_port))
        try:
            shutil.copy(BINARY, server.path("MervaneMS"))
            server.write_config(server.config(server))
            notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            notify.bind(server.path("notify.sock"))
            notify.settimeout(20)
            env = dict(os.environ, NOTIFY_SOCKET=server.path("notify.sock"))
            with open(server.path("stderr.txt"), "wb") as stderr:
                process = subprocess.Popen([server.path("MervaneMS"), "/service"], env=env, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=stderr)
                try:
                    def receive():
                        return notify.recv(4096).decode()

                    first = receive()
                    self.assertTrue(first.startswith("STATUS=Start pending, check point 0\n"), first)
                    self.assertIn("EXTEND_TIMEOUT_USEC=", first)
                    running = receive()
                    while running.startswith("STATUS=Start pending"):
                        running = receive()  # a slow start repeats the pending state
                    self.assertEqual(running, "READY=1\nSTATUS=Running")

                    process.send_signal(signal.SIGUSR2)
                    self.assertEqual(receive(), "READY=1\nSTATUS=Running")

                    process.send_signal(signal.SIGTERM)
                    stopping = receive()
                    self.assertTrue(stopping.startswith("STOPPING=1\nSTATUS=Stop pending, check point 0\n"), stopping)
                    last = receive()
                    while last.startswith("STOPPING=1"):
                        last = receive()
                    self.assertEqual(last, "STATUS=Stopped")
                    self.assertEqual(process.wait(20), 0)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                    notify.close()
            log = server.log_text()
            self.assertIn("SMTP сервер остановлен", log)
            self.assertNotIn("\n!", log.replace("\r\n", "\n"), "no error on the way")
        finally:
            server.cleanup()


class InstallTest(unittest.TestCase):
    def test_install_and_remove_from_the_command_line(self):
        folder = tempfile.mkdtemp(prefix="mervane-unit-")
        try:
            def run(*args):
                return subprocess.run([BINARY, *args, "--unit-folder", folder], capture_output=True, timeout=60)

            for attempt in range(2):  # the second install finds it installed and succeeds
                result = run("--install-service")
                self.assertEqual(result.returncode, 0, result.stderr)
            with open(os.path.join(folder, "mervanems.service")) as f:
                unit = f.read()
            self.assertIn(f'ExecStart="{os.path.realpath(BINARY)}" /service\n', unit)
            self.assertTrue(os.path.islink(os.path.join(folder, "multi-user.target.wants", "mervanems.service")))
            if shutil.which("systemd-analyze"):
                verify = subprocess.run(["systemd-analyze", "verify", os.path.join(folder, "mervanems.service")],
                                        capture_output=True, timeout=60)
                self.assertEqual(verify.returncode, 0, verify.stderr)
            for attempt in range(2):
                result = run("--remove-service")
                self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(os.listdir(folder), ["multi-user.target.wants"])

            missing = os.path.join(folder, "missing")
            result = subprocess.run([BINARY, "--install-service", "--unit-folder", missing], capture_output=True,
                                    timeout=60)
            self.assertEqual(result.returncode, 1)
            self.assertIn('Не удалось установить службу, ошибка: "', result.stderr.decode())
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    CTL = os.path.join(os.path.dirname(os.path.abspath(BINARY)), "mervanectl")
    unittest.main(verbosity=2)
