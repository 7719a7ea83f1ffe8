"""TLS of the relay client and the POP3 collector against real peers on loopback: Postfix with
STARTTLS on one port and implicit TLS on another (and ports that serve a certificate for the wrong
name, an expired one and one from an unknown issuer), Dovecot with STLS and POP3S. The certificates
come from a throw-away CA made here, given to the clients as their extra CA file. A scripted relay
shows that what a server pipelines after its STARTTLS reply is dropped."""

import os
import socket
import ssl
import sys
import tempfile
import threading
import unittest

import mvharness as h
import mvpeers as p
import mvtls
import test_peers
from test_peers import ServerMixin

BINARY = None

RELAY_USER, RELAY_PASSWORD = "relayuser", "Relay-Pass-7"
POP_PASSWORDS = {"stlsbox": "Stls-Pass-1", "popsbox": "Pops-Pass-2", "strangerbox": "Stranger-Pass-3"}
NAME = "localhost"  # what the clients connect to, and the name in the good certificate
SECURED = "Соединение защищено: TLSv1."
NOT_SECURED = f"Защищенное соединение с {NAME} не установлено"
MESSAGE = b"From: a@office.test\nTo: ok@far.example\nSubject: over TLS\n\nbody\n"


class TlsPeersTestCase(ServerMixin, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            p.check_can_run()
        except p.PeerUnavailable as reason:
            h.unavailable(str(reason))
        cls.folder = tempfile.mkdtemp(prefix="mervane-tls-")
        os.chmod(cls.folder, 0o755)
        cls.addClassCleanup(lambda: __import__("shutil").rmtree(cls.folder, ignore_errors=True))
        cls.certs = mvtls.make_set(cls.folder, NAME)
        good, c = cls.certs.good, cls.certs
        cls.dovecot = p.Dovecot(dict(POP_PASSWORDS, **{RELAY_USER: RELAY_PASSWORD}), tls=(good.chain, good.key))
        cls.addClassCleanup(cls.dovecot.cleanup)
        cls.addClassCleanup(cls.dovecot.stop)
        cls.dovecot.start()
        listeners = {"starttls": good, "wrong_name": c.wrong_name, "expired": c.expired,
                     "unknown_issuer": c.unknown_issuer}
        tls = {name: (leaf.chain, leaf.key, False) for name, leaf in listeners.items()}
        tls["smtps"] = (good.chain, good.key, True)
        cls.postfix = p.Postfix(cls.dovecot, ["ok"], tls_listeners=tls)
        cls.addClassCleanup(cls.postfix.cleanup)
        cls.addClassCleanup(cls.postfix.stop)
        cls.postfix.start()

    def relay(self, port, mode, ca_file=None, fingerprint=""):
        """A server whose relay client goes to port with mode, and one queued message."""
        server = self.start_server(extra_records=[p.relay_client(
            port, RELAY_USER, RELAY_PASSWORD, host=NAME, tls=mode,
            ca_file=self.certs.ca.cert if ca_file is None else ca_file, fingerprint=fingerprint)])
        self.queue(server, "000TLS01", "a@office.test", ["ok@far.example"], MESSAGE)
        return server

    def outbound(self, server):
        return server.files("Mail", "Outbound", suffix=".msg")

    def diagnostics(self, server):
        return server.log_text()[-3000:] + "\n--- postfix ---\n" + self.postfix.log_text()[-2000:]


class RelayOverTlsTest(TlsPeersTestCase):
    def test_message_arrives_over_starttls_and_implicit_tls(self):
        # The STARTTLS port offers AUTH only after TLS: the login works only if the client asks
        # EHLO again after the handshake and takes that answer.
        for listener, mode in (("starttls", p.TLS_REQUIRED), ("starttls", p.TLS_WHEN_OFFERED),
                               ("smtps", p.TLS_IMPLICIT)):
            with self.subTest(listener=listener, mode=mode):
                before = self.postfix.delivered("ok")
                server = self.relay(self.postfix.tls_ports[listener], mode)
                self.send_receive(server, smtp_jobs=1)
                self.assertEqual(self.outbound(server), [], self.diagnostics(server))
                p.wait_until(lambda: len(self.postfix.delivered("ok")) > len(before), timeout=30,
                             what="delivery over TLS")
                log = server.log_text()
                self.assertIn(SECURED, log)
                self.assertIn("Отправлено сообщение от a@office.test для ok@far.example", log)
                self.assertNotIn(RELAY_PASSWORD, log)
                server.stop()

    def test_bad_certificates_are_refused_and_the_queue_kept(self):
        # "When offered" verifies just as "required" does: a bad certificate is never taken.
        for listener, mode, reason in (("wrong_name", p.TLS_REQUIRED, "wrong name"),
                                       ("expired", p.TLS_REQUIRED, "expired"),
                                       ("unknown_issuer", p.TLS_WHEN_OFFERED, "unknown issuer")):
            with self.subTest(listener=listener):
                server = self.relay(self.postfix.tls_ports[listener], mode)
                self.send_receive(server, smtp_jobs=1)
                log = server.log_text()
                refusal = [line for line in log.splitlines() if NOT_SECURED in line]
                self.assertEqual(len(refusal), 1, log)
                self.assertIn(reason, refusal[0])
                self.assertEqual(self.outbound(server), ["000TLS01.msg"])
                self.assertNotIn("AUTH CRAM-MD5", log)  # the relay offers AUTH only after TLS
                self.assertNotIn("MAIL FROM", log)
                server.stop()

    def test_pinned_fingerprint_accepts_a_certificate_of_an_unknown_issuer(self):
        before = self.postfix.delivered("ok")
        server = self.relay(self.postfix.tls_ports["unknown_issuer"], p.TLS_REQUIRED, ca_file="",
                            fingerprint=mvtls.fingerprint(self.certs.unknown_issuer.cert))
        self.send_receive(server, smtp_jobs=1)
        self.assertEqual(self.outbound(server), [], self.diagnostics(server))
        p.wait_until(lambda: len(self.postfix.delivered("ok")) > len(before), timeout=30, what="delivery")
        self.assertIn(SECURED, server.log_text())

    def test_required_starttls_not_offered_keeps_the_queue(self):
        server = self.relay(self.postfix.ports["plain"], p.TLS_REQUIRED)
        self.send_receive(server, smtp_jobs=1)
        log = server.log_text()
        self.assertIn(f"Сервер {NAME} не предлагает STARTTLS", log)
        self.assertEqual(self.outbound(server), ["000TLS01.msg"])
        self.assertNotIn("MAIL FROM", log)
        self.assertNotIn("AUTH PLAIN ********", log)


class CollectOverTlsTest(TlsPeersTestCase):
    def test_messages_are_fetched_over_stls_and_pop3s(self):
        for n, user in enumerate(POP_PASSWORDS):
            self.dovecot.put(user, f"From: far@far.example\nSubject: {user}\n\nover TLS\n".encode(),
                             f"{1700000100 + n}.M{n}P1.test")
        ca = self.certs.ca.cert
        server = self.start_server(extra_accounts=["alice"], extra_records=[p.collector(
            p.collector_account(self.dovecot.pop3_port, "stlsbox", POP_PASSWORDS["stlsbox"], "alice", host=NAME,
                                tls=p.TLS_REQUIRED, ca_file=ca),
            p.collector_account(self.dovecot.pop3s_port, "popsbox", POP_PASSWORDS["popsbox"], "alice", host=NAME,
                                apop=False, tls=p.TLS_IMPLICIT, ca_file=ca),
            # Without the CA file the test CA is an unknown issuer: nothing is fetched.
            p.collector_account(self.dovecot.pop3s_port, "strangerbox", POP_PASSWORDS["strangerbox"], "alice",
                                host=NAME, tls=p.TLS_IMPLICIT))])
        self.send_receive(server, pop3_jobs=3)
        self.wait_mailbox(server, "alice", 2)
        self.assertEqual(self.dovecot.messages("stlsbox"), [])
        self.assertEqual(self.dovecot.messages("popsbox"), [])
        self.assertEqual(len(self.dovecot.messages("strangerbox")), 1)
        log = server.log_text()
        self.assertEqual(log.count(SECURED), 2, log)
        self.assertIn("unknown issuer", "\n".join(line for line in log.splitlines() if NOT_SECURED in line))
        self.assertNotIn("user=<strangerbox>", self.dovecot.log_text())
        for user in ("stlsbox", "popsbox"):
            p.wait_until(lambda: f"Login: user=<{user}>" in self.dovecot.log_text(), what=f"{user}'s login")
            login = [line for line in self.dovecot.log_text().splitlines() if f"Login: user=<{user}>" in line]
            self.assertIn("TLS", login[0])


class ScriptedRelay:
    """A relay that sends "250 injected" in the same packet as its "220" to STARTTLS, then takes the
    handshake and records the commands it gets after it. Every wait is bounded."""

    def __init__(self, certificate):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(certificate.chain, certificate.key)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(30)
        self.port = self.listener.getsockname()[1]
        self.after_tls = []
        self.error = None
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        try:
            conn, _ = self.listener.accept()
            conn.settimeout(20)
            reader = conn.makefile("rb")
            conn.sendall(b"220 scripted ESMTP\r\n")
            reader.readline()  # EHLO
            conn.sendall(b"250-scripted\r\n250 STARTTLS\r\n")
            reader.readline()  # STARTTLS
            conn.sendall(b"220 go ahead\r\n250-injected\r\n250 AUTH PLAIN\r\n")
            tls = self.context.wrap_socket(conn, server_side=True)
            tls_reader = tls.makefile("rb")
            for _ in range(20):
                line = tls_reader.readline()
                if not line:
                    break
                command = line.decode().rstrip("\r\n")
                self.after_tls.append(command)
                verb = command.split(" ")[0].upper()
                if verb == "EHLO":
                    tls.sendall(b"250-scripted\r\n250 SIZE 1000\r\n")
                elif verb == "DATA":
                    tls.sendall(b"354 go\r\n")
                    while line not in (b".\r\n", b""):
                        line = tls_reader.readline()
                    tls.sendall(b"250 queued\r\n")
                elif verb == "QUIT":
                    tls.sendall(b"221 bye\r\n")
                    break
                else:
                    tls.sendall(b"250 ok\r\n")
            tls.close()
        except Exception as error:  # reported by the test
            self.error = error

    def close(self):
        self.thread.join(60)
        self.listener.close()


class InjectionTest(TlsPeersTestCase):
    def test_lines_pipelined_after_the_starttls_reply_are_dropped(self):
        relay = ScriptedRelay(self.certs.good)
        self.addCleanup(relay.close)
        server = self.relay(relay.port, p.TLS_REQUIRED)
        self.send_receive(server, smtp_jobs=1)
        relay.close()
        self.assertIsNone(relay.error)
        # The injected AUTH was never seen: no login is tried, and the injected lines are not
        # taken for the answer to the EHLO after the handshake.
        self.assertEqual([c.split(" ")[0] for c in relay.after_tls], ["EHLO", "MAIL", "RCPT", "DATA", "QUIT"],
                         relay.after_tls)
        self.assertNotIn("injected", server.log_text())
        self.assertEqual(self.outbound(server), [])


if __name__ == "__main__":
    # The shared mix-in starts the binary its own module names.
    BINARY = test_peers.BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
