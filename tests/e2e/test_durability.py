"""Mail that got its "250" survives kill -9: the real binary is killed at random moments while
smtplib delivers a stream of messages and the router moves them into mailboxes, and is started
again each time. At the end every acknowledged message is in each of its mailboxes, whole."""

import os
import random
import signal
import smtplib
import sys
import threading
import time
import unittest

import mvharness as h

BINARY = None

USERS = ("alice", "bob", "carol")
KILLS = 20
MAX_MESSAGES = 400
TEMPORARY = (".~ms", ".~in", ".~tmp")


def envelope_for(n):
    """Recipients of message n and the mailboxes they name (one copy each)."""
    kinds = [
        (["alice@office.test"], {"alice"}),
        (["bob@office.test", "carol@office.test"], {"bob", "carol"}),
        (["carol@office.test", "CAROL@OFFICE.TEST", "carol"], {"carol"}),
        (["alice@office.test", "postmaster@office.test", "nobody@office.test"], {"alice", "postmaster"}),
    ]
    return kinds[n % len(kinds)]


def message_for(n, token, rng):
    # Sizes from a few hundred bytes to 200 KB, so that kills also land inside long writes.
    size = rng.choice((300, 2000, 20000, 200000))
    lines = [f"line {i} of {token} " + "x" * 60 for i in range(size // 80 + 1)]
    return (f"From: sender@outside.example\r\nTo: someone@office.test\r\nSubject: {token}\r\n"
            f"Message-ID: <{token}@outside.example>\r\n\r\n" + "\r\n".join(lines) + "\r\n").encode()


class Sender(threading.Thread):
    """Delivers numbered messages until told to stop; remembers those that got their 250."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server = server
        self.stop_event = threading.Event()
        self.rng = random.Random(1)
        self.acknowledged = {}  # token -> (mailboxes, message bytes)
        self.sent = {}  # every token tried -> message bytes
        self.attempts = 0

    def run(self):
        n = 0
        while not self.stop_event.is_set() and len(self.acknowledged) < MAX_MESSAGES:
            try:
                client = smtplib.SMTP("127.0.0.1", self.server.smtp_port, timeout=10)
            except OSError:
                time.sleep(0.02)
                continue
            try:
                client.ehlo("client.test")
                while not self.stop_event.is_set() and len(self.acknowledged) < MAX_MESSAGES:
                    n += 1
                    token = f"tok{n:05d}"
                    recipients, mailboxes = envelope_for(n)
                    data = message_for(n, token, self.rng)
                    self.sent[token] = data
                    self.attempts += 1
                    client.sendmail("sender@outside.example", recipients, data)
                    self.acknowledged[token] = (mailboxes, data)
            except (OSError, smtplib.SMTPException):
                pass
            finally:
                try:
                    client.close()
                except OSError:
                    pass


def kill_and_restart(server):
    server.process.send_signal(signal.SIGKILL)
    server.process.wait()
    server.stderr.close()
    server.close_notify()
    server.start()


class DurabilityTest(unittest.TestCase):
    def test_kill_nine_loses_no_acknowledged_message(self):
        def config(srv):
            return h.default_config(srv.folder, srv.smtp_port, srv.pop3_port, extra_accounts=USERS)

        server = h.Server(BINARY, config=config)
        self.addCleanup(server.cleanup)
        self.addCleanup(server.stop)
        server.start()
        server.config = None  # from now on the program keeps its own file (its run prefix)

        sender = Sender(server)
        sender.start()
        rng = random.Random(2)
        kills = 0
        try:
            for _ in range(KILLS):
                time.sleep(rng.uniform(0.05, 0.6))
                kill_and_restart(server)
                kills += 1
        finally:
            sender.stop_event.set()
            sender.join(30)
        self.assertFalse(sender.is_alive())

        # A last run that is left alone empties the inbound spool and stops cleanly.
        server.wait_for(lambda: not server.files("Mail", "Inbound", suffix=".msg"), timeout=30,
                        what="an empty inbound spool")
        self.assertEqual(server.stop(), 0)

        copies = self.read_mailboxes(server, sender.sent)
        lost, duplicates = [], []
        for token, (mailboxes, _) in sender.acknowledged.items():
            for mailbox in mailboxes:
                count = copies.get((mailbox, token), 0)
                if count == 0:
                    lost.append((mailbox, token))
                elif count > 1:
                    duplicates.append((mailbox, token, count))
        unexpected = [key for key in copies if key[0] not in envelope_for(int(key[1][3:]))[1]]
        print(f"\n{kills} kills, {sender.attempts} messages tried, {len(sender.acknowledged)} acknowledged, "
              f"{sum(copies.values())} mailbox copies, duplicates: {duplicates}", file=sys.stderr)
        self.assertEqual(kills, KILLS)
        self.assertGreaterEqual(len(sender.acknowledged), 100)
        self.assertEqual(lost, [])
        self.assertEqual(duplicates, [])
        self.assertEqual(unexpected, [])

        # A kill between the two deletions of a routed message leaves its envelope alone in the
        # inbound spool: nothing lists it, and its message is in the mailboxes.
        delivered = {name[:-4] for mailbox in USERS + ("postmaster",)
                     for name in server.files("Mail", "Mailbox", mailbox)}
        leftovers, envelopes = [], []
        for root, _, names in os.walk(server.path("Mail")):
            for name in names:
                if root.endswith("Inbound") and name.endswith(".inf") and name[:-4] in delivered:
                    envelopes.append(name)
                elif name.endswith(TEMPORARY) or name.endswith(".bad") or root.endswith("Inbound"):
                    leftovers.append(os.path.join(root, name))
        log = server.log_text()
        print(f"envelopes left by a kill between the two deletions: {len(envelopes)}; "
              f"copies cut short in a mailbox: {log.count('незавершённый файл Mail/Mailbox/')}; "
              f"copies found in place when routed again: {log.count('уже есть в п/я')}", file=sys.stderr)
        self.assertEqual(leftovers, [])

    def read_mailboxes(self, server, sent):
        """Counts the copies per (mailbox, token); every file must be a whole message we sent."""
        copies = {}
        for mailbox in USERS + ("postmaster",):
            for name in server.files("Mail", "Mailbox", mailbox):
                path = server.path("Mail", "Mailbox", mailbox, name)
                self.assertTrue(name.endswith(".msg"), path)
                with open(path, "rb") as f:
                    data = f.read()
                self.assertTrue(data.startswith(b"Return-Path: <sender@outside.example>\r\nReceived: "), path)
                token = data.split(b"Subject: ", 1)[1].split(b"\r\n", 1)[0].decode()
                self.assertIn(token, sent, path)
                self.assertTrue(data.endswith(sent[token]), f"{path} is not whole")
                header_end = data.index(b"\r\n", data.index(b"Received: ")) + 2
                self.assertEqual(len(data), header_end + len(sent[token]), path)
                copies[(mailbox, token)] = copies.get((mailbox, token), 0) + 1
        return copies


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
