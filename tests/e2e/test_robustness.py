"""Bad input keeps the server healthy: overlong lines, NUL bytes, a client that vanishes in the
middle of DATA, invalid base64, thousands of recipients, hundreds of connections at once."""

import base64
import smtplib
import socket
import sys
import threading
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


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
