"""Bad input keeps the server healthy: overlong lines, NUL bytes, a client that vanishes in the
middle of DATA, invalid base64, thousands of recipients, hundreds of connections at once."""

import base64
import os
import re
import select
import smtplib
import socket
import sys
import threading
import time
import unittest

import mvharness as h

BINARY = None


class RobustnessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        def config(server):
            accounts = [h.account("Администратор", "postmaster", h.PASSWORD, "Mail/Mailbox/postmaster/"),
                        h.account("User alice", "alice", h.PASSWORD, "Mail/Mailbox/alice/")]
            # Room for the thousands of recipients (record 6) and hundreds of connections from one
            # address (record 10) below.
            return h.config_file(domain=(h.s(1, h.DOMAIN), h.s(2, "postmaster")),
                                 smtp=(h.i32(1, server.smtp_port), h.i32(2, 30000), h.b(3, True), h.i32(6, 5000),
                                       h.i32(10, 400)),
                                 pop3=(h.i32(1, server.pop3_port), h.i32(2, 30000)), accounts=accounts)

        cls.server = h.Server(BINARY, config=config).start()
        cls.addClassCleanup(h.stop_and_remove, cls.server)

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.server.smtp_port), timeout=30)
        reader = sock.makefile("rb")
        self.assertTrue(reader.readline().startswith(b"220 "))
        return sock, reader

    def assert_healthy(self):
        client = smtplib.SMTP("127.0.0.1", self.server.smtp_port, timeout=20)
        self.assertEqual(client.noop()[0], 250)
        client.quit()

    def spool_is_clean(self):
        return self.server.files("Mail", "Inbound") == []

    def test_overlong_lines_and_nul_bytes(self):
        sock, reader = self.connect()
        with sock:
            sock.sendall(b"X" * 100000 + b"\r\nNOOP\r\n")
            # One answer for the whole line, then the command behind it.
            self.assertEqual(reader.readline(), b"500 Line too long\r\n")
            self.assertEqual(reader.readline(), b"250 OK\r\n")
            sock.sendall(b"NOOP\0\0\0\r\nEHLO a\0b\r\n")
            self.assertEqual(reader.readline(), b"500 Command not recognized\r\n")
            self.assertEqual(reader.readline(), b"501 Syntax error in parameters or arguments\r\n")
        self.assert_healthy()

    def test_client_vanishing_mid_data_leaves_nothing(self):
        ends_before = self.server.log_text().count("Соединение разорвано")
        sock, reader = self.connect()
        plain = base64.b64encode(b"\0alice\0" + h.PASSWORD.encode())
        sock.sendall(b"EHLO gone\r\nAUTH PLAIN " + plain + b"\r\nMAIL FROM:<alice@office.test>\r\n"
                     b"RCPT TO:<alice@office.test>\r\nDATA\r\n")
        replies = [reader.readline() for _ in range(8)]
        self.assertTrue(replies[-1].startswith(b"354"), replies)
        sock.sendall(b"Subject: half\r\n\r\n" + b"partial data\r\n" * 1000)
        reader.close()  # the file object holds the socket open too
        sock.close()
        self.server.wait_for(lambda: self.server.log_text().count("Соединение разорвано") > ends_before, what="the session to end")
        self.assertTrue(self.spool_is_clean(), self.server.files("Mail", "Inbound"))
        self.assertEqual(self.server.files("Mail", "Mailbox", "alice"), [])
        self.assert_healthy()

    def test_invalid_base64_in_auth(self):
        sock, reader = self.connect()
        with sock:
            sock.sendall(b"EHLO x\r\n")
            while not reader.readline().startswith(b"250 "):
                pass
            for line in (b"AUTH PLAIN !!!notbase64\r\n", b"AUTH PLAIN QQ=\r\n", b"AUTH LOGIN\r\n"):
                sock.sendall(line)
                if line == b"AUTH LOGIN\r\n":
                    self.assertEqual(reader.readline(), b"334 VXNlcm5hbWU6\r\n")
                    sock.sendall(b"@@@@\r\n")
                    self.assertEqual(reader.readline(), b"334 UGFzc3dvcmQ6\r\n")
                    sock.sendall(b"\xff\xfe\r\n")
                self.assertEqual(reader.readline(), b"535 Authentication failed\r\n")
                if line == b"AUTH PLAIN QQ=\r\n":
                    sock.sendall(b"MAIL FROM:<a@b.c>\r\n")
                    self.assertEqual(reader.readline(), b"530 Authentication required\r\n")
            # The third failure ends the session.
            self.assertEqual(reader.readline(), b"421 Too many failed logins, closing connection\r\n")

    def test_thousands_of_recipients(self):
        client = smtplib.SMTP("127.0.0.1", self.server.smtp_port, timeout=60)
        client.login("alice", h.PASSWORD)
        recipients = [f"user{n}@far.example" for n in range(3000)] + ["alice@office.test"]
        client.sendmail("alice@office.test", recipients, "Subject: many\r\n\r\nmany recipients\r\n")
        client.quit()
        self.server.wait_for(lambda: self.server.files("Mail", "Outbound", suffix=".inf"), what="queued copy")
        name = self.server.files("Mail", "Outbound", suffix=".inf")[0]
        with open(self.server.path("Mail", "Outbound", name), "rb") as f:
            self.assertEqual(len(f.read().split(b"\r\n")), 3002)  # sender, 3000 recipients, final empty piece
        self.server.wait_for(lambda: self.server.files("Mail", "Mailbox", "alice", suffix=".msg"), what="local copy")

    def test_hundreds_of_simultaneous_connections(self):
        sockets, greetings = [], []
        try:
            for _ in range(300):
                sockets.append(socket.create_connection(("127.0.0.1", self.server.smtp_port), timeout=30))
            for sock in sockets:
                greetings.append(sock.makefile("rb").readline())
            self.assertTrue(all(g.startswith(b"220 office.test") for g in greetings))
            errors = []

            def talk(sock):
                try:
                    sock.sendall(b"NOOP\r\nQUIT\r\n")
                    data = b""
                    while data.count(b"\r\n") < 2:
                        chunk = sock.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                    if data != b"250 OK\r\n221 Service closing transmission channel\r\n":
                        errors.append(data)
                except OSError as error:
                    errors.append(error)

            threads = [threading.Thread(target=talk, args=(sock,)) for sock in sockets]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(60)
            self.assertEqual(errors, [])
        finally:
            for sock in sockets:
                sock.close()
        self.assert_healthy()


class StalledStderrServer(h.Server):
    """The daemon with its standard error on a pipe that nobody reads until the test says so,
    as the journal's pipe when journald stalls."""

    def open_stderr(self):
        self.stalled, write = os.pipe()
        return os.fdopen(write, "wb")

    def read_stderr(self, seconds):
        """Whatever the pipe holds, waiting up to seconds for the first bytes."""
        got = b""
        wait = seconds
        while select.select([self.stalled], [], [], wait)[0]:
            chunk = os.read(self.stalled, 65536)
            if not chunk:
                break
            got += chunk
            wait = 0
        return got.decode("utf-8", "replace")

    def cleanup(self):
        os.close(self.stalled)
        super().cleanup()


class StalledJournalTest(unittest.TestCase):
    SESSIONS = 60
    COMMANDS = 100

    def test_a_stalled_reader_of_standard_error_holds_no_session(self):
        def config(server):
            accounts = [h.account("Администратор", "postmaster", h.PASSWORD, "Mail/Mailbox/postmaster/")]
            return h.config_file(domain=(h.s(1, h.DOMAIN), h.s(2, "postmaster")),
                                 smtp=(h.i32(1, server.smtp_port), h.i32(2, 30000), h.i32(10, 400)),
                                 pop3=(h.i32(1, server.pop3_port), h.i32(2, 30000)), accounts=accounts)

        server = StalledStderrServer(BINARY, config=config).start()
        self.addCleanup(h.stop_and_remove, server)
        failures = []

        def session():
            try:
                client = smtplib.SMTP("127.0.0.1", server.smtp_port, timeout=15)
                for _ in range(self.COMMANDS):
                    client.noop()
                client.quit()
            except Exception as error:  # a session held by the log times out here
                failures.append(repr(error))

        threads = [threading.Thread(target=session) for _ in range(self.SESSIONS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [], "sessions waited for the reader of standard error")
        # The file keeps every line.
        server.wait_for(lambda: server.log_text().count(" noop") >= self.SESSIONS * self.COMMANDS,
                        what="every noop in the log file")

        # The reader comes back; the next lines bring the count of those left out of the copy.
        echoed = ""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and "пропущено строк" not in echoed:
            echoed += server.read_stderr(0.5)
            if "пропущено строк" not in echoed:
                client = smtplib.SMTP("127.0.0.1", server.smtp_port, timeout=15)
                client.noop()
                client.quit()
        dropped = re.search(r"пропущено строк: (\d+)", echoed)
        self.assertIsNotNone(dropped, echoed[-2000:])
        self.assertGreater(int(dropped.group(1)), 0)
        self.assertLess(echoed.count(" noop"), server.log_text().count(" noop"))


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
