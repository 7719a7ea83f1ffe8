"""The relay client and the POP3 collector against real peers: Postfix as the provider's relay
(SMTP AUTH through Dovecot's SASL socket), Dovecot as the provider's POP3 mailbox, and a second
MervaneMS. The peers are started here on loopback, in temporary folders (see mvpeers.py).
"Send and receive now" is SIGUSR1 to the server process."""

import base64
import os
import poplib
import re
import signal
import smtplib
import sys
import unittest

import mvharness as h
import mvpeers as p

BINARY = None

RELAY_USER, RELAY_PASSWORD = "relayuser", "Relay-Pass-7"
POP_PASSWORDS = {"domainbox": "Dom-Pass-3", "listbox": "List-Pass-5", "sortbox": "Sort-Pass-9", "keepbox": "Keep-Pass-2",
                 "emptybox": "Empty-Pass-4"}
SMTP_DONE, POP3_DONE = "SMTP клиент остановлен", "POP3 клиент остановлен"
# The refusal line begins with a Latin C.
NOT_SENT = "\x43ообщение"

EIGHT_BIT = "Привет, мир".encode("utf-8")


def crlf(text):
    return text.replace(b"\n", b"\r\n")


def dot_stuff(message):
    """The transfer form in which MervaneMS stores messages: CRLF lines, leading dots doubled."""
    return b"".join(b"." + line if line.startswith(b".") else line for line in crlf(message).splitlines(True))


def secrets_of(user, password):
    return [password, base64.b64encode(password.encode()).decode(),
            base64.b64encode(f"\0{user}\0{password}".encode()).decode(),
            base64.b64encode(f"{user}\0{user}\0{password}".encode()).decode()]


class ServerMixin:
    def start_server(self, **config):
        server = h.Server(BINARY, config=lambda srv: p.server_config(srv, **config))
        self.addCleanup(server.cleanup)
        # A crash during a client job shows as a bad exit code.
        self.addCleanup(lambda: self.assertEqual(server.stop(), 0))
        return server.start()

    def count(self, server, text):
        return server.log_text().count(text)

    def send_receive(self, server, smtp_jobs=0, pop3_jobs=0):
        """SIGUSR1, then wait until the named numbers of jobs have logged their end."""
        smtp_before, pop3_before = self.count(server, SMTP_DONE), self.count(server, POP3_DONE)
        server.process.send_signal(signal.SIGUSR1)
        server.wait_for(lambda: self.count(server, SMTP_DONE) >= smtp_before + smtp_jobs
                        and self.count(server, POP3_DONE) >= pop3_before + pop3_jobs,
                        timeout=60, what=f"{smtp_jobs} relay and {pop3_jobs} collector job(s) to end")

    def queue(self, server, name, sender, recipients, message):
        """Put a message into the outbound spool: envelope first, then the message under its name."""
        folder = server.path("Mail", "Outbound")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name + ".inf"), "wb") as f:
            f.write("".join(a + "\r\n" for a in [sender, *recipients]).encode())
        stored = dot_stuff(message)
        with open(os.path.join(folder, name + ".~tmp"), "wb") as f:
            f.write(stored)
        os.rename(os.path.join(folder, name + ".~tmp"), os.path.join(folder, name + ".msg"))
        return stored

    def read(self, *parts):
        with open(os.path.join(*parts), "rb") as f:
            return f.read()

    def mailbox(self, server, name):
        return [server.path("Mail", "Mailbox", name, n) for n in server.files("Mail", "Mailbox", name, suffix=".msg")]

    def wait_mailbox(self, server, name, count):
        server.wait_for(lambda: len(self.mailbox(server, name)) >= count, timeout=30,
                        what=f"{count} message(s) in {name}")

    def assert_no_secrets(self, server, secrets):
        log = server.log_text()
        self.assertTrue(log)
        for secret in secrets:
            self.assertNotIn(secret, log)


class PeersTestCase(ServerMixin, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            p.check_can_run()
        except p.PeerUnavailable as reason:
            h.unavailable(str(reason))
        cls.dovecot = p.Dovecot(dict(POP_PASSWORDS, **{RELAY_USER: RELAY_PASSWORD}))
        cls.addClassCleanup(cls.dovecot.cleanup)
        cls.addClassCleanup(cls.dovecot.stop)
        cls.dovecot.start()
        cls.postfix = p.Postfix(
            cls.dovecot, ["ok", "other"],
            refused_recipients={"bad@far.example": "550 no such user", "later@far.example": "450 try again later"},
            refused_senders={"refused@office.test": "550 sender refused", "slow@office.test": "451 try later"})
        cls.addClassCleanup(cls.postfix.cleanup)
        cls.addClassCleanup(cls.postfix.stop)
        cls.postfix.start()

    def diagnostics(self):
        return "\n--- postfix ---\n" + self.postfix.log_text()[-3000:] + "\n--- dovecot ---\n" + self.dovecot.log_text()[-3000:]


class RelayToPostfixTest(PeersTestCase):
    def relay_server(self, mechanism="plain"):
        return self.start_server(extra_accounts=["alice"], extra_records=[
            p.relay_client(self.postfix.ports[mechanism], RELAY_USER, RELAY_PASSWORD, ehlo_name="mervane.office.test")])

    def assert_arrived(self, delivered, stored, sender):
        """Postfix's Maildir file holds the message un-stuffed with LF line ends, after the lines
        that Postfix itself puts on top."""
        expected = stored.replace(b"\r\n", b"\n")
        expected = b"".join(line[1:] if line.startswith(b".") else line for line in expected.splitlines(True))
        self.assertTrue(delivered.endswith(expected), (delivered, expected))
        top = delivered[: len(delivered) - len(expected)].decode()
        self.assertTrue(top.startswith(f"Return-Path: <{sender}>\n"), top)
        for line in top.splitlines():
            self.assertRegex(line, r"^(Return-Path|X-Original-To|Delivered-To|Received):|^\s")

    def wait_postfix_log(self, text, count=1):
        # Postfix logs through its own daemon, a little after the fact.
        p.wait_until(lambda: self.postfix.log_text().count(text) >= count, what=f"{text!r} in Postfix's log")

    def new_delivery(self, mailbox, before):
        p.wait_until(lambda: len(self.postfix.delivered(mailbox)) > len(before), timeout=30,
                     what=f"delivery to {mailbox}@far.example")
        fresh = [f for f in self.postfix.delivered(mailbox) if f not in before]
        self.assertEqual(len(fresh), 1, fresh)
        return self.read(fresh[0])

    def test_relay_with_each_auth_mechanism_byte_for_byte(self):
        for mechanism in p.Postfix.MECHANISMS:
            with self.subTest(mechanism=mechanism):
                server = self.relay_server(mechanism)
                message = (b"From: Alice <alice@office.test>\nTo: ok@far.example\nSubject: via " + mechanism.encode()
                           + b"\nMessage-ID: <" + mechanism.encode() + b"@office.test>\n\n"
                           + b".one leading dot\n..two leading dots\n.\nlast-but-one\n" + EIGHT_BIT + b"\n")
                before = self.postfix.delivered("ok")
                stored = self.queue(server, "R" + mechanism.replace("-", ""), "alice@office.test", ["ok@far.example"],
                                    message)
                self.assertIn(b"\r\n..one leading dot\r\n...two leading dots\r\n..\r\n", stored)
                self.send_receive(server, smtp_jobs=1)
                delivered = self.new_delivery("ok", before)
                self.assert_arrived(delivered, stored, "alice@office.test")
                # Sent with the configured EHLO name, after authentication (ESMTPA).
                self.assertRegex(delivered, rb"\nReceived: from mervane\.office\.test \(localhost \[127\.0\.0\.1\]\)"
                                            rb"\n\tby relay\.test \(Postfix\) with ESMTPA ")
                self.assertEqual(server.files("Mail", "Outbound"), [])
                self.assertIn("Отправлено сообщение от alice@office.test для ok@far.example", server.log_text())
                self.wait_postfix_log(f"sasl_method={mechanism.upper()}, sasl_username={RELAY_USER}")
                self.assert_no_secrets(server, secrets_of(RELAY_USER, RELAY_PASSWORD))

    def test_refusals_rewrite_the_envelope_and_set_messages_aside(self):
        server = self.relay_server()
        outbound = server.path("Mail", "Outbound")
        ok_before, other_before = self.postfix.delivered("ok"), self.postfix.delivered("other")
        partly = self.queue(server, "Mpartly", "alice@office.test",
                            ["ok@far.example", "bad@far.example", "later@far.example", "other@far.example"],
                            b"From: alice@office.test\nSubject: four recipients\n\nbody " + EIGHT_BIT + b"\n")
        self.queue(server, "Mrefused", "refused@office.test", ["ok@far.example"], b"Subject: refused\n\nx\n")
        slow = self.queue(server, "Mslow", "slow@office.test", ["ok@far.example"], b"Subject: slow\n\ny\n")

        self.send_receive(server, smtp_jobs=1)
        log = server.log_text()
        # Accepted recipients got it; the message stays queued for the refused ones only.
        self.assert_arrived(self.new_delivery("ok", ok_before), partly, "alice@office.test")
        self.assert_arrived(self.new_delivery("other", other_before), partly, "alice@office.test")
        self.assertIn("Отправлено сообщение от alice@office.test для "
                      "ok@far.example,bad@far.example,later@far.example,other@far.example", log)
        self.assertEqual(self.read(outbound, "Mpartly.inf"), b"alice@office.test\r\nbad@far.example\r\nlater@far.example\r\n")
        self.assertEqual(self.read(outbound, "Mpartly.msg"), partly)
        # A permanent refusal of the sender sets the message aside; a temporary one keeps it queued.
        self.assertRegex(log, NOT_SENT + r" Mrefused\S* не отправлено \(550 5\.7\.1 <refused@office\.test>: "
                         r"Sender address rejected: sender refused\)")
        self.assertRegex(log, NOT_SENT + r" Mslow\S* не отправлено \(451 4\.7\.1 <slow@office\.test>")
        self.assertTrue(os.path.exists(os.path.join(outbound, "Mrefused.bad")))
        self.assertTrue(os.path.exists(os.path.join(outbound, "Mrefused.inf")))
        self.assertFalse(os.path.exists(os.path.join(outbound, "Mrefused.msg")))
        self.assertEqual(self.read(outbound, "Mslow.msg"), slow)
        self.assertEqual(self.read(outbound, "Mslow.inf"), b"slow@office.test\r\nok@far.example\r\n")

        # The next job offers the message again to the refused recipients alone: nobody who
        # already has it gets a second copy.
        self.wait_postfix_log("to=<later@far.example>")
        rejected_later = self.postfix.log_text().count("to=<later@far.example>")
        self.send_receive(server, smtp_jobs=1)
        self.wait_postfix_log("to=<later@far.example>", rejected_later + 1)
        self.assertRegex(server.log_text(), NOT_SENT + r" Mpartly\S* не отправлено")
        self.assertNotIn("Отправлено сообщение от alice@office.test для bad@far.example", server.log_text())
        self.assertEqual(len(self.postfix.delivered("ok")), len(ok_before) + 1)
        self.assertEqual(len(self.postfix.delivered("other")), len(other_before) + 1)
        self.assertIn("Mslow.msg", server.files("Mail", "Outbound", suffix=".msg"))
        self.assertIn("Mrefused.bad", server.files("Mail", "Outbound", suffix=".bad"))
        self.assert_no_secrets(server, secrets_of(RELAY_USER, RELAY_PASSWORD))

    def test_wrong_relay_password_leaves_the_whole_queue(self):
        """Postfix answers the wrong login with 535 and would refuse every recipient without a
        login: the session ends there, and no message goes to ".bad" for it."""
        server = self.start_server(extra_accounts=["alice"], extra_records=[
            p.relay_client(self.postfix.ports["plain"], RELAY_USER, "Wrong-Pass-0", ehlo_name="mervane.office.test")])
        outbound = server.path("Mail", "Outbound")
        stored = {name: self.queue(server, name, f"{name.lower()}@office.test", ["ok@far.example"],
                                   b"Subject: " + name.encode() + b"\n\nbody\n")
                  for name in ("Wone", "Wtwo", "Wthree")}
        self.send_receive(server, smtp_jobs=1)
        log = server.log_text()
        self.assertRegex(log, r"Сервер 127\.0\.0\.1 отклонил авторизацию \(535 5\.7\.8 ")
        self.assertNotIn(NOT_SENT, log)
        self.assertEqual(server.files("Mail", "Outbound", suffix=".bad"), [])
        for name, message in stored.items():
            self.assertEqual(self.read(outbound, name + ".msg"), message)
            self.assertEqual(self.read(outbound, name + ".inf"),
                             f"{name.lower()}@office.test\r\nok@far.example\r\n".encode())
        self.assertNotIn("Отправлено сообщение", log)
        self.assert_no_secrets(server, secrets_of(RELAY_USER, "Wrong-Pass-0"))

    def test_mail_from_a_local_client_reaches_the_relay_unchanged(self):
        server = self.relay_server("cram-md5")
        message = (b"From: Alice <alice@office.test>\r\nTo: Far <ok@far.example>\r\nSubject: from a client\r\n\r\n"
                   b".dot line\r\n" + EIGHT_BIT + b"\r\n")
        client = smtplib.SMTP("127.0.0.1", server.smtp_port, timeout=20)
        client.login("alice", h.PASSWORD)
        client.sendmail("alice@office.test", ["ok@far.example"], message)
        client.quit()
        server.wait_for(lambda: server.files("Mail", "Outbound", suffix=".msg"), timeout=30, what="the queued message")
        name = server.files("Mail", "Outbound", suffix=".msg")[0]
        stored = self.read(server.path("Mail", "Outbound", name))
        self.assertTrue(stored.endswith(b"\r\n..dot line\r\n" + EIGHT_BIT + b"\r\n"), stored)
        before = self.postfix.delivered("ok")
        self.send_receive(server, smtp_jobs=1)
        self.assert_arrived(self.new_delivery("ok", before), stored, "alice@office.test")
        self.assertEqual(server.files("Mail", "Outbound"), [])


class CollectFromDovecotTest(PeersTestCase):
    def test_collect_with_user_pass_and_apop_into_each_kind_of_target(self):
        messages = {
            "domainbox": [b"From: Far <far@far.example>\nTo: Alice <alice@office.test>\nSubject: to the domain\n\n"
                          b".leading dot\n..two dots\n.\n" + EIGHT_BIT + b"\n"],
            "listbox": [b"From: list@far.example\nTo: somebody@far.example\nSubject: to a list\n\n"
                        b"line\n.x\n" + EIGHT_BIT + b"\n"],
            "sortbox": [b"From: <news@far.example>\nTo: whoever@far.example\nSubject: please SORTME now\n\n"
                        b"sorted " + EIGHT_BIT + b"\n",
                        b"From: <spam@far.example>\nTo: whoever@far.example\nSubject: no rule for this\n\n"
                        b"..unsorted\n"],
            "keepbox": [b"From: x@far.example\nSubject: stays\n\nkept\n"],
        }
        for user, items in messages.items():
            for n, message in enumerate(items):
                self.dovecot.put(user, message, f"{1700000000 + n}.M{n}P1.test")
        accounts = [
            p.collector_account(self.dovecot.pop3_port, "domainbox", POP_PASSWORDS["domainbox"], "<Домен>"),
            p.collector_account(self.dovecot.pop3_port, "listbox", POP_PASSWORDS["listbox"], "alice, bob", apop=True),
            p.collector_account(self.dovecot.pop3_port, "sortbox", POP_PASSWORDS["sortbox"], "<Сортировщик>"),
            p.collector_account(self.dovecot.pop3_port, "keepbox", "wrong-password", "alice"),
            p.collector_account(self.dovecot.pop3_port, "keepbox", POP_PASSWORDS["keepbox"], "alice", enabled=False),
        ]
        server = self.start_server(
            extra_accounts=["alice", "bob"], extra_records=[p.collector(*accounts)],
            router_records=p.router([p.sorting_rule("Subject", "sortme", ["bob"], stop=True),
                                     p.sorting_rule("Subject", "sortme", ["alice"])]))
        self.send_receive(server, pop3_jobs=4)
        self.wait_mailbox(server, "alice", 2)
        self.wait_mailbox(server, "bob", 2)
        self.wait_mailbox(server, "postmaster", 1)
        expected = {"alice": [messages["domainbox"][0], messages["listbox"][0]],
                    "bob": [messages["listbox"][0], messages["sortbox"][0]],
                    "postmaster": [messages["sortbox"][1]]}
        for mailbox, wanted in expected.items():
            with self.subTest(mailbox=mailbox):
                self.assertEqual(len(self.mailbox(server, mailbox)), len(wanted))
                # Stored in transfer form, headed by the router's Return-Path line.
                stored = sorted(self.read(f) for f in self.mailbox(server, mailbox))
                for message in wanted:
                    match = [s for s in stored if s.endswith(b"\r\n" + dot_stuff(message))]
                    self.assertEqual(len(match), 1, (message, stored))
                    self.assertRegex(match[0][: -len(dot_stuff(message))], rb"^Return-Path: <[^>\r\n]*>\r\n$")
                # And retrievable over POP3 unchanged.
                pop = poplib.POP3("127.0.0.1", server.pop3_port, timeout=20)
                pop.user(mailbox)
                pop.pass_(h.PASSWORD)
                retrieved = []
                for n in range(1, pop.stat()[0] + 1):
                    lines = pop.retr(n)[1]
                    self.assertTrue(lines[0].startswith(b"Return-Path: <"), lines[0])
                    retrieved.append(b"\n".join(lines[1:]) + b"\n")
                pop.quit()
                self.assertEqual(sorted(retrieved), sorted(wanted))
        log = server.log_text()
        self.assertIn("Принято сообщение от far@far.example для <Домен>", log)
        self.assertIn("Принято сообщение от list@far.example для alice, bob", log)
        self.assertIn("Принято сообщение от news@far.example для <Сортировщик>", log)
        # Fetched messages are deleted at the server; a refused login leaves the mailbox alone.
        for user in ("domainbox", "listbox", "sortbox"):
            self.assertEqual(self.dovecot.messages(user), [], user)
        self.assertEqual(len(self.dovecot.messages("keepbox")), 1)
        for login in ("user=<listbox>, method=APOP", "user=<domainbox>, method=PLAIN", "user=<sortbox>, method=PLAIN"):
            p.wait_until(lambda: login in self.dovecot.log_text(), what=f"{login!r} in Dovecot's log")
        self.assertIn("passwd-file(keepbox,127.0.0.1,", self.dovecot.log_text())
        self.assertNotIn("Login: user=<keepbox>", self.dovecot.log_text())
        self.assertIn("PASS ********", log)
        self.assert_no_secrets(server, [secret for user, password in POP_PASSWORDS.items()
                                        for secret in secrets_of(user, password)] + ["wrong-password"])

    def test_empty_mailbox_is_collected_without_harm(self):
        server = self.start_server(extra_records=[p.collector(
            p.collector_account(self.dovecot.pop3_port, "emptybox", POP_PASSWORDS["emptybox"], "<Домен>", apop=True))])
        self.send_receive(server, pop3_jobs=1)
        self.assertNotIn("Принято сообщение", server.log_text())
        self.assertNotIn("Ошибка", server.log_text())
        self.assertEqual(server.files("Mail", "Inbound"), [])


class MervaneToMervaneTest(ServerMixin, unittest.TestCase):
    """A relays to B with AUTH (CRAM-MD5, B's strongest); A's collector then fetches the message
    from B's POP3 server with APOP: out through one instance and back through the other."""

    def test_out_through_one_instance_and_back_through_the_other(self):
        b_server = self.start_server(extra_accounts=["carol"], auth_required=True)
        a_server = self.start_server(extra_accounts=["dave"], extra_records=[
            p.relay_client(b_server.smtp_port, "carol", h.PASSWORD),
            p.collector(p.collector_account(b_server.pop3_port, "carol", h.PASSWORD, "dave", apop=True))])
        message = (b"From: Dave <dave@office.test>\nTo: carol@office.test\nSubject: round trip\n\n"
                   b".a\n..b\n.\n" + EIGHT_BIT + b"\n")
        stored = self.queue(a_server, "Mround", "dave@office.test", ["carol@office.test"], message)

        # The collector runs along with the relay job and may find B's mailbox still empty;
        # then one more "send and receive" (no relay job: the queue is empty) fetches it.
        self.send_receive(a_server, smtp_jobs=1, pop3_jobs=1)
        self.assertEqual(a_server.files("Mail", "Outbound"), [])
        for _ in range(3):
            if self.mailbox(a_server, "dave") or a_server.files("Mail", "Inbound", suffix=".msg"):
                break
            if not self.mailbox(b_server, "carol"):
                self.wait_mailbox(b_server, "carol", 1)
            self.send_receive(a_server, pop3_jobs=1)
        self.wait_mailbox(a_server, "dave", 1)

        # B stored what A sent after its Return-Path and trace lines; A stored what B served
        # after its own Return-Path line.
        final = self.read(self.mailbox(a_server, "dave")[0])
        lines = final.split(b"\r\n", 3)
        self.assertEqual(lines[0], b"Return-Path: <dave@office.test>")
        self.assertEqual(lines[1], b"Return-Path: <dave@office.test>")
        self.assertTrue(lines[2].startswith(b"Received: from "), lines[2])
        self.assertEqual(lines[3], stored)
        self.assertEqual(self.mailbox(b_server, "carol"), [])
        self.assertIn("Отправлено сообщение от dave@office.test для carol@office.test", a_server.log_text())
        self.assertIn("Принято сообщение от dave@office.test для dave", a_server.log_text())
        for server in (a_server, b_server):
            self.assert_no_secrets(server, secrets_of("carol", h.PASSWORD))


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
