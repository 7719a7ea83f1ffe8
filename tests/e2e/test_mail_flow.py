"""The road of one message through the real binary, with real clients: Python smtplib and
poplib, curl and swaks over loopback."""

import email
import hashlib
import os
import poplib
import shutil
import smtplib
import socket
import subprocess
import sys
import time
import unittest

import mvharness as h

BINARY = None


class MailFlowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = h.start_with_auth(BINARY, "alice", "bob")
        cls.addClassCleanup(h.stop_and_remove, cls.server)

    def smtp(self):
        client = smtplib.SMTP("127.0.0.1", self.server.smtp_port, timeout=20)
        client.ehlo("client.test")
        return client

    def pop3(self, user="alice"):
        client = poplib.POP3("127.0.0.1", self.server.pop3_port, timeout=20)
        client.user(user)
        client.pass_(h.PASSWORD)
        return client

    def wait_mailbox(self, name, count):
        self.server.wait_for(lambda: len(self.server.files("Mail", "Mailbox", name, suffix=".msg")) >= count,
                             what=f"{count} message(s) in {name}")

    def drain(self, name):
        client = self.pop3(name)
        for number in range(1, client.stat()[0] + 1):
            client.dele(number)
        client.quit()

    def test_smtp_to_pop3_byte_for_byte(self):
        body = (b"From: Carol <carol@outside.example>\r\nTo: alice@office.test\r\nSubject: test\r\n\r\n"
                b"first line\r\n.leading period\r\n..two periods\r\n\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\r\n")
        client = self.smtp()
        client.login("postmaster", h.PASSWORD)
        client.sendmail("carol@outside.example", ["alice@office.test"], body)
        client.quit()
        self.wait_mailbox("alice", 1)

        pop = self.pop3("alice")
        count, _ = pop.stat()
        self.assertEqual(count, 1)
        # poplib un-stuffs leading periods for us; compare with what was sent after the same.
        _, lines, _ = pop.retr(1)
        self.assertEqual(lines[0], b"Return-Path: <carol@outside.example>")
        self.assertTrue(lines[1].startswith(b"Received: from client.test [127.0.0.1] by office.test [127.0.0.1] with ESMTP; "))
        self.assertEqual(b"\r\n".join(lines[2:]) + b"\r\n", body)
        uid = pop.uidl(1).split()[2]
        self.assertEqual(len(uid), 8)
        pop.dele(1)
        pop.quit()
        self.assertEqual(self.server.files("Mail", "Mailbox", "alice", suffix=".msg"), [])

    def test_smtp_auth_mechanisms_and_several_messages(self):
        for mechanism in ("PLAIN", "LOGIN", "CRAM-MD5"):
            with self.subTest(mechanism=mechanism):
                client = self.smtp()
                self.assertIn(mechanism, client.esmtp_features["auth"])
                client.user, client.password = "bob", h.PASSWORD
                code, _ = client.auth(mechanism, getattr(client, "auth_" + mechanism.lower().replace("-", "_")))
                self.assertEqual(code, 235)
                for n in range(3):
                    client.sendmail("bob@office.test", ["alice@office.test"], f"Subject: {mechanism} {n}\r\n\r\nbody\r\n")
                client.quit()
        self.wait_mailbox("alice", 9)
        pop = self.pop3("alice")
        self.assertEqual(pop.stat()[0], 9)
        pop.quit()
        self.drain("alice")

    def test_wrong_password_is_refused(self):
        client = self.smtp()
        # One mechanism only: login() would try each offered one, and three failures end a session.
        client.user, client.password = "bob", "wrong"
        with self.assertRaises(smtplib.SMTPAuthenticationError):
            client.auth("PLAIN", client.auth_plain)
        with self.assertRaises(smtplib.SMTPSenderRefused):
            client.sendmail("bob@office.test", ["alice@office.test"], "x")
        client.quit()
        with self.assertRaises(poplib.error_proto):
            poplib.POP3("127.0.0.1", self.server.pop3_port, timeout=20).apop("alice", "wrong")

    def test_pipelined_commands(self):
        with socket.create_connection(("127.0.0.1", self.server.smtp_port), timeout=20) as sock:
            reader = sock.makefile("rb")
            self.assertTrue(reader.readline().startswith(b"220 "))
            auth = "AUTH PLAIN " + __import__("base64").b64encode(b"\0bob\0" + h.PASSWORD.encode()).decode()
            sock.sendall(("EHLO pipe.test\r\n" + auth + "\r\nMAIL FROM:<bob@office.test>\r\n"
                          "RCPT TO:<alice@office.test>\r\nRCPT TO:<bob@office.test>\r\nDATA\r\n").encode())
            replies = []
            while len(replies) < 9:
                replies.append(reader.readline())
            self.assertTrue(replies[-1].startswith(b"354"), replies)
            sock.sendall(b"Subject: piped\r\n\r\nhello\r\n.\r\nQUIT\r\n")
            self.assertEqual(reader.readline(), b"250 OK\r\n")
            self.assertEqual(reader.readline(), b"221 Service closing transmission channel\r\n")
        self.wait_mailbox("alice", 1)
        self.wait_mailbox("bob", 1)
        self.drain("alice")
        self.drain("bob")

    def test_pop3_commands_and_apop(self):
        client = self.smtp()
        client.login("postmaster", h.PASSWORD)
        for n in range(3):
            client.sendmail("postmaster@office.test", ["bob@office.test"],
                            f"Subject: message {n}\r\n\r\nline one\r\nline two\r\nline three\r\n")
        client.quit()
        self.wait_mailbox("bob", 3)

        pop = poplib.POP3("127.0.0.1", self.server.pop3_port, timeout=20)
        pop.apop("bob", h.PASSWORD)
        count, size = pop.stat()
        self.assertEqual(count, 3)
        _, listing, _ = pop.list()
        self.assertEqual(sum(int(l.split()[1]) for l in listing), size)
        _, uids, _ = pop.uidl()
        self.assertEqual(len({u.split()[1] for u in uids}), 3)
        _, top, _ = pop.top(1, 1)
        self.assertEqual(top[-2:], [b"", b"line one"])
        pop.dele(2)
        self.assertEqual(pop.stat()[0], 2)
        with self.assertRaises(poplib.error_proto):
            pop.retr(2)
        pop.rset()
        self.assertEqual(pop.stat()[0], 3)
        pop.dele(1)
        self.assertIn(b"2 messages left", pop.quit())
        self.assertEqual(len(self.server.files("Mail", "Mailbox", "bob", suffix=".msg")), 2)
        self.drain("bob")

    def test_non_local_recipient_from_loopback_is_queued(self):
        client = self.smtp()
        client.login("alice", h.PASSWORD)
        client.sendmail("alice@office.test", ["someone@far.example", "alice@office.test"],
                        "Subject: out\r\n\r\nto the world\r\n")
        client.quit()
        self.server.wait_for(lambda: self.server.files("Mail", "Outbound", suffix=".msg"), what="queued message")
        name = self.server.files("Mail", "Outbound", suffix=".msg")[0]
        with open(self.server.path("Mail", "Outbound", name[:-4] + ".inf"), "rb") as f:
            self.assertEqual(f.read(), b"alice@office.test\r\nsomeone@far.example\r\n")
        self.wait_mailbox("alice", 1)
        self.drain("alice")
        for leftover in self.server.files("Mail", "Outbound"):
            os.unlink(self.server.path("Mail", "Outbound", leftover))

    @h.needs(shutil.which("curl"), "curl is not installed")
    def test_curl_smtp_and_pop3(self):
        message = self.server.path("curl-message.txt")
        with open(message, "wb") as f:
            f.write(b"Subject: by curl\r\n\r\nsent with curl\r\n")
        subprocess.run(["curl", "-sS", "--max-time", "20", f"smtp://127.0.0.1:{self.server.smtp_port}",
                        "--user", f"alice:{h.PASSWORD}", "--mail-from", "alice@office.test",
                        "--mail-rcpt", "bob@office.test", "--upload-file", message], check=True)
        self.wait_mailbox("bob", 1)
        listing = subprocess.run(["curl", "-sS", "--max-time", "20", f"pop3://127.0.0.1:{self.server.pop3_port}/",
                                  "--user", f"bob:{h.PASSWORD}"], check=True, capture_output=True).stdout
        self.assertRegex(listing, rb"^1 \d+\r\n$")
        retrieved = subprocess.run(["curl", "-sS", "--max-time", "20",
                                    f"pop3://127.0.0.1:{self.server.pop3_port}/1", "--user", f"bob:{h.PASSWORD}"],
                                   check=True, capture_output=True).stdout
        self.assertTrue(retrieved.endswith(b"\r\nsent with curl\r\n"), retrieved)
        self.drain("bob")

    @h.needs(shutil.which("swaks"), "swaks is not installed")
    def test_swaks_with_cram_md5(self):
        result = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(self.server.smtp_port),
                                 "--auth", "CRAM-MD5", "--auth-user", "alice", "--auth-password", h.PASSWORD,
                                 "--from", "alice@office.test", "--to", "bob@office.test",
                                 "--timeout", "20", "--body", "sent with swaks"],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("235 Authentication successful", result.stdout)
        self.wait_mailbox("bob", 1)
        self.drain("bob")

    def test_passwords_never_reach_the_log(self):
        client = self.smtp()
        client.login("alice", h.PASSWORD)
        client.quit()
        self.pop3("alice").quit()
        time.sleep(0.2)
        log = self.server.log_text()
        self.assertIn("PASS ********", log)
        self.assertNotIn(h.PASSWORD, log)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
