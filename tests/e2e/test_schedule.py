"""A scheduled periodic task sends and collects mail against real peers (Postfix as the relay,
Dovecot as the provider's POP3 mailbox, see mvpeers.py) with no manual step: no SIGUSR1."""

import poplib
import smtplib
import sys
import time
import unittest

import mvharness as h
import mvpeers as p
import test_peers
from test_peers import ServerMixin, dot_stuff

RELAY_USER, RELAY_PASSWORD = "relayuser", "Relay-Pass-7"
POP_USER, POP_PASSWORD = "farbox", "Far-Pass-8"
EVERY_MINUTE, DAY_END = 60000, 86399000
# The clock evaluates at second 0 of each minute; two whole minutes plus the jobs fit in this.
WAIT = 150


def task(name, days=(True,) * 7, send=True, receive=True, time_from=0, time_to=DAY_END, period=EVERY_MINUTE):
    return h.record_set(
        h.b(1, True), h.s(2, name), h.b(3, send), h.b(4, receive), h.i32(5, time_from), h.i32(6, time_to),
        h.i32(7, period), h.i32(8, 0), h.i32(9, 0), h.i32(10, 0), h.s(11, ""),
        *[h.b(12 + n, day) for n, day in enumerate(days)],
        h.b(19, False), h.b(20, False), h.b(21, False), h.s(22, ""), h.b(23, False), h.b(24, False))


def scheduler(*tasks, enabled=True):
    return h.component(10, h.record(1, b"".join(tasks)), h.b(2, enabled))


def only_day(index):
    return tuple(n == index for n in range(7))


class ScheduledSendReceiveTest(ServerMixin, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            p.check_can_run()
        except p.PeerUnavailable as reason:
            h.unavailable(str(reason))
        cls.dovecot = p.Dovecot({POP_USER: POP_PASSWORD, RELAY_USER: RELAY_PASSWORD})
        cls.addClassCleanup(cls.dovecot.cleanup)
        cls.addClassCleanup(cls.dovecot.stop)
        cls.dovecot.start()
        cls.postfix = p.Postfix(cls.dovecot, ["ok"])
        cls.addClassCleanup(cls.postfix.cleanup)
        cls.addClassCleanup(cls.postfix.stop)
        cls.postfix.start()

    def diagnostics(self, server):
        return ("\n--- mervane ---\n" + server.log_text()[-4000:] + "\n--- postfix ---\n"
                + self.postfix.log_text()[-2000:] + "\n--- dovecot ---\n" + self.dovecot.log_text()[-2000:])

    def test_periodic_task_sends_and_collects_without_a_manual_step(self):
        incoming = (b"From: Far <far@far.example>\nTo: alice@office.test\nSubject: collected on schedule\n\n"
                    b".dot line\n" + "Привет".encode() + b"\n")
        self.dovecot.put(POP_USER, incoming, "1700000100.M1P1.test")
        # Three days ahead stays another weekday even if the run crosses midnight.
        other_day = (time.localtime().tm_wday + 3) % 7
        server = self.start_server(extra_accounts=["alice"], extra_records=[
            p.relay_client(self.postfix.ports["plain"], RELAY_USER, RELAY_PASSWORD),
            p.collector(p.collector_account(self.dovecot.pop3_port, POP_USER, POP_PASSWORD, "alice")),
            scheduler(task("Каждую минуту"), task("Не сегодня", days=only_day(other_day)))])

        # Submitted by a local client; the router queues it for the relay.
        outgoing = b"From: Alice <alice@office.test>\r\nTo: ok@far.example\r\nSubject: sent on schedule\r\n\r\n.x\r\nbody\r\n"
        client = smtplib.SMTP("127.0.0.1", server.smtp_port, timeout=20)
        client.login("alice", h.PASSWORD)
        client.sendmail("alice@office.test", ["ok@far.example"], outgoing)
        client.quit()

        try:
            server.wait_for(lambda: all(t in server.log_text() for t in (
                'Выполняется задание "Каждую минуту"', "Отправлено сообщение от alice@office.test для ok@far.example",
                "Принято сообщение от far@far.example для alice")), timeout=WAIT, what="the scheduled send and receive")
            p.wait_until(lambda: self.postfix.delivered("ok"), timeout=30, what="delivery at Postfix")
            self.wait_mailbox(server, "alice", 1)
        except AssertionError as e:
            raise AssertionError(str(e) + self.diagnostics(server)) from None

        log = server.log_text()
        self.assertNotIn("Ручн", log)
        self.assertNotIn('"Не сегодня"', log)
        # The relayed message arrived whole (Postfix keeps LF line ends).
        delivered = self.postfix.delivered("ok")
        self.assertEqual(len(delivered), 1, delivered)
        self.assertTrue(self.read(delivered[0]).endswith(outgoing.replace(b"\r\n", b"\n")))
        self.assertEqual(server.files("Mail", "Outbound"), [])
        # The collected message was deleted at Dovecot and is served to alice unchanged.
        self.assertEqual(self.dovecot.messages(POP_USER), [])
        self.assertEqual(len(self.mailbox(server, "alice")), 1)
        self.assertTrue(self.read(self.mailbox(server, "alice")[0]).endswith(b"\r\n" + dot_stuff(incoming)))
        pop = poplib.POP3("127.0.0.1", server.pop3_port, timeout=20)
        pop.user("alice")
        pop.pass_(h.PASSWORD)
        self.assertEqual(pop.stat()[0], 1)
        lines = pop.retr(1)[1]
        pop.quit()
        self.assertTrue(lines[0].startswith(b"Return-Path: <"), lines[0])
        self.assertEqual(b"\n".join(lines[1:]) + b"\n", incoming)


if __name__ == "__main__":
    # start_server reads the binary from test_peers.
    test_peers.BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
