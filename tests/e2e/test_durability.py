"""Mail that got its "250" survives kill -9: the real binary is killed at random moments while
smtplib delivers a stream of messages and the router moves them into mailboxes, and is started
again each time. At the end every acknowledged message is in each of its mailboxes, whole.

A flush that fails (a test library preloaded into the binary makes the disk refuse it) never
acknowledges: SMTP answers 451 and keeps nothing, the router keeps the message in its spool and
no copy where a reader could take it, the collector leaves the message at the provider and its id
pending; once the disk is well again everything arrives exactly once."""

import os
import random
import signal
import smtplib
import sys
import threading
import time
import unittest

import mvharness as h
import test_pop3_uidl as collector_tests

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


class FailedFlushTest(unittest.TestCase):
    def start(self, extra_records=()):
        server = h.Server(BINARY, config=lambda srv: h.config_file(
            domain=(h.s(1, h.DOMAIN), h.s(2, "postmaster")),
            smtp=(h.i32(1, srv.smtp_port), h.i32(2, 30000)),
            pop3=(h.i32(1, srv.pop3_port), h.i32(2, 30000)),
            accounts=[h.account("Администратор", "postmaster", h.PASSWORD, "Mail/Mailbox/postmaster/")]
            + [h.account(f"User {n}", n, h.PASSWORD, f"Mail/Mailbox/{n}/") for n in USERS],
            extra_records=extra_records))
        self.addCleanup(server.cleanup)
        self.addCleanup(server.stop)
        faults = h.FlushFaults(server.folder)
        server.env.update(faults.env)
        server.start()
        return server, faults

    @staticmethod
    def send(server, token, recipients):
        data = f"From: a@outside.example\r\nSubject: {token}\r\n\r\nbody of {token}\r\n".encode()
        with smtplib.SMTP("127.0.0.1", server.smtp_port, timeout=20) as client:
            client.sendmail("a@outside.example", recipients, data)

    @staticmethod
    def copies(server, token, *folder):
        found = 0
        for name in server.files(*folder, suffix=".msg"):
            with open(server.path(*folder, name), "rb") as f:
                found += f.read().count(f"Subject: {token}\r\n".encode())
        return found

    def test_smtp_answers_451_and_keeps_nothing_when_a_flush_of_the_message_fails(self):
        server, faults = self.start()
        inbound = server.path("Mail", "Inbound")
        steps = [("the inbound folder after the renames", lambda: faults.fail_folder(inbound)),
                 ("the message and envelope files", lambda: faults.fail_files(inbound + "/"))]
        for n, (step, fail) in enumerate(steps):
            with self.subTest(step):
                token = f"flush{n}"
                fail()
                with self.assertRaises(smtplib.SMTPDataError) as refused:
                    self.send(server, token, ["alice@office.test"])
                self.assertEqual(refused.exception.smtp_code, 451)
                self.assertEqual([n for n in server.files("Mail", "Inbound") if token in n or n.endswith(".msg")],
                                 [], "a retry must not find a second copy waiting")
                faults.clear()
                self.send(server, token, ["alice@office.test"])  # the sender's retry
                server.wait_for(lambda: self.copies(server, token, "Mail", "Mailbox", "alice") >= 1,
                                timeout=30, what="the retried message delivered")
        server.wait_for(lambda: not server.files("Mail", "Inbound", suffix=".msg"), timeout=30,
                        what="an empty inbound spool")
        for n in range(len(steps)):
            self.assertEqual(self.copies(server, f"flush{n}", "Mail", "Mailbox", "alice"), 1)

    def test_the_router_keeps_a_message_whose_copies_cannot_be_flushed(self):
        server, faults = self.start()
        targets = [("a mailbox", ["alice@office.test", "bob@office.test"], ("Mail", "Mailbox", "alice")),
                   ("the outbound queue", ["bob@office.test", "someone@far.example"], ("Mail", "Outbound"))]
        for n, (name, recipients, folder) in enumerate(targets):
            with self.subTest(name):
                token = f"route{n}"
                faults.fail_folder(server.path(*folder))
                before = server.log_text().count("оставлено во входящей очереди")
                self.send(server, token, recipients)
                server.wait_for(lambda: server.log_text().count("оставлено во входящей очереди") > before,
                                timeout=30, what="a pass that could not flush")
                self.assertEqual(len(server.files("Mail", "Inbound", suffix=".msg")), 1, "kept in the spool")
                # Nothing a POP3 client or the relay could take meanwhile, in any folder.
                for other in (("Mail", "Mailbox", "alice"), ("Mail", "Mailbox", "bob"), ("Mail", "Outbound")):
                    self.assertEqual(self.copies(server, token, *other), 0, other)
                faults.clear()
                server.wait_for(lambda: not server.files("Mail", "Inbound", suffix=".msg"), timeout=30,
                                what="the message routed once the disk is well")
                for other in (("Mail", "Mailbox", "bob"), folder):
                    self.assertEqual(self.copies(server, token, *other), 1, other)

    def test_the_collector_leaves_a_message_whose_commit_cannot_be_flushed_pending_at_the_provider(self):
        mailbox = collector_tests.ScriptedMailbox()
        self.addCleanup(mailbox.close)
        for n in range(3):
            mailbox.put(f"uid-{n}", collector_tests.message("pending", n))
        server, faults = self.start(extra_records=[p_collector(mailbox.port)])
        inbound = server.path("Mail", "Inbound")
        # Staging flushes the folder too; only the flush after the commit's rename fails.
        faults.fail_folder_holding(inbound, ".msg")
        self.collect(server)
        self.assertEqual(mailbox.uids(), ["uid-0", "uid-1", "uid-2"], "nothing deleted at the provider")
        ids = self.ids_file(server)
        self.assertRegex(ids, r"uid-0 \S+ pending ", "the id stays pending")
        self.assertNotIn("uid-1", ids)
        faults.clear()
        self.collect(server)
        server.wait_for(lambda: not server.files("Mail", "Inbound", suffix=".msg"), timeout=30,
                        what="the fetched messages routed")
        for n in range(3):
            self.assertEqual(self.copies(server, f"pending {n}", "Mail", "Mailbox", "alice"), 1, n)
        self.assertEqual(mailbox.uids(), [])

    def collect(self, server):
        done = "POP3 клиент остановлен"
        before = server.log_text().count(done)
        server.process.send_signal(signal.SIGUSR1)
        server.wait_for(lambda: server.log_text().count(done) > before, timeout=60,
                        what="the collector's job to end")

    @staticmethod
    def ids_file(server):
        names = [n for n in server.files() if n.startswith("uidl-") and n.endswith(".txt")]
        assert len(names) == 1, names
        with open(server.path(names[0])) as f:
            return f.read()


def p_collector(port):
    return collector_tests.p.collector(collector_tests.account(port, "user", "pw", "alice"))


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
