"""TLS on the servers, seen by real clients against the real binary on loopback: STARTTLS and
implicit TLS on SMTP (swaks, curl, openssl s_client), STLS and POP3S (curl, mpop, openssl
s_client), plain-text logins held back until TLS, bytes pipelined behind STARTTLS/STLS dropped,
a self-signed certificate made when none is set, and a key file others can read refused.

Certificates come from a throw-away authority made for each run (mvtls.py)."""

import base64
import os
import poplib
import shutil
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

import mvharness as h
import mvtls

BINARY = None
CTL = None
NAME = h.DOMAIN  # the servers' domain name, which their certificate carries


def mervanectl(server, *args):
    result = subprocess.run([CTL, "--folder", server.folder, *args], capture_output=True, timeout=60)
    return result.returncode, result.stdout.decode(), result.stderr.decode()


def tls_config(server, cert="", key="", plain_only=None, enabled=True):
    """The default configuration plus TLS records on both servers."""
    smtp_tls = [h.b(15, enabled), h.s(16, cert), h.s(17, key), h.i32(18, server.smtps_port)]
    pop3_tls = [h.b(10, enabled), h.s(11, cert), h.s(12, key), h.i32(13, server.pop3s_port)]
    if plain_only is not None:
        smtp_tls.append(h.b(19, plain_only))
        pop3_tls.append(h.b(14, plain_only))
    accounts = [h.account("Администратор", "postmaster", h.PASSWORD, "Mail/Mailbox/postmaster/")]
    return h.config_file(
        domain=(h.s(1, h.DOMAIN), h.s(2, "postmaster")),
        smtp=(h.i32(1, server.smtp_port), h.i32(2, 30000), h.b(3, False), *smtp_tls),
        pop3=(h.i32(1, server.pop3_port), h.i32(2, 30000), *pop3_tls),
        accounts=accounts)


def start_server(config):
    server = h.Server(BINARY)
    server.smtps_port = h.free_port()
    server.pop3s_port = h.free_port()
    server.config = lambda s: config(s)
    return server.start()


def run(args, input=None, timeout=60):
    result = subprocess.run(args, input=input, capture_output=True, timeout=timeout)
    return result.returncode, result.stdout.decode("utf-8", "replace"), result.stderr.decode("utf-8", "replace")


def resolve(port):
    return ["--resolve", f"{NAME}:{port}:127.0.0.1"]


def message(subject):
    return (f"From: postmaster@{NAME}\r\nTo: postmaster@{NAME}\r\nSubject: {subject}\r\n\r\n"
            f"Body of {subject}\r\n").encode()


class CertificateFixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs_dir = tempfile.mkdtemp(prefix="mervane-tls-")
        cls.certs = mvtls.make_set(cls.certs_dir, NAME)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs_dir, ignore_errors=True)

    def tearDown(self):
        code = self.server.stop()
        self.server.cleanup()
        self.assertEqual(code, 0)

    def start(self, **kwargs):
        good = self.certs.good
        kwargs.setdefault("cert", good.chain)
        kwargs.setdefault("key", good.key)
        self.server = start_server(lambda s: tls_config(s, **kwargs))
        return self.server

    def wait_for_mail(self, subject):
        box = ("Mail", "Mailbox", "postmaster")

        def arrived():
            for name in self.server.files(*box):
                with open(self.server.path(*box, name), "rb") as f:
                    if f"Subject: {subject}".encode() in f.read():
                        return True
            return False

        self.server.wait_for(arrived, timeout=30, what=f"message {subject}")

    def tls_log_lines(self):
        return [line for line in self.server.log_text().splitlines() if "Сеанс TLS: TLSv1." in line]


class RealClientsTest(CertificateFixture):
    def setUp(self):
        self.start()

    def test_swaks_starttls_and_implicit_tls(self):
        for mode, port in (("--tls", self.server.smtp_port), ("--tlsc", self.server.smtps_port)):
            with self.subTest(mode=mode):
                code, out, err = run(["swaks", mode, "--server", f"127.0.0.1:{port}", "--to", f"postmaster@{NAME}",
                                      "--from", f"postmaster@{NAME}", "--header", f"Subject: swaks {mode}",
                                      "--auth", "PLAIN", "--auth-user", "postmaster", "--auth-password", h.PASSWORD,
                                      "--timeout", "30"])
                self.assertEqual(code, 0, out + err)
                self.assertIn("TLS started", out)
                self.wait_for_mail(f"swaks {mode}")
        self.assertGreaterEqual(len(self.tls_log_lines()), 2, self.server.log_text())

    def test_curl_smtps_pop3s_and_ssl_reqd(self):
        ca = ["--cacert", self.certs.ca.cert]
        user = ["--user", f"postmaster:{h.PASSWORD}"]
        mail = ["--mail-from", f"postmaster@{NAME}", "--mail-rcpt", f"postmaster@{NAME}", "--upload-file", "-"]
        for label, url, port in (("smtps", "smtps", self.server.smtps_port),
                                 ("starttls", "smtp", self.server.smtp_port)):
            with self.subTest(label):
                extra = ["--ssl-reqd"] if url == "smtp" else []
                code, out, err = run(["curl", "-sS", "--max-time", "30", *ca, *user, *mail, *extra, *resolve(port),
                                      f"{url}://{NAME}:{port}"], input=message(f"curl {label}"))
                self.assertEqual(code, 0, err)
                self.wait_for_mail(f"curl {label}")
        for label, url, port in (("pop3s", "pop3s", self.server.pop3s_port),
                                 ("stls", "pop3", self.server.pop3_port)):
            with self.subTest(label):
                extra = ["--ssl-reqd"] if url == "pop3" else []
                code, out, err = run(["curl", "-sS", "--max-time", "30", *ca, *user, *extra, *resolve(port),
                                      f"{url}://{NAME}:{port}/1"])
                self.assertEqual(code, 0, err)
                self.assertIn("Subject: curl", out)

    def test_openssl_s_client_starttls_verifies_the_chain(self):
        for protocol, port, commands, offered, not_offered in (
                ("smtp", self.server.smtp_port, "EHLO client.test\nQUIT\n", "250-AUTH PLAIN LOGIN CRAM-MD5",
                 "250-STARTTLS"),
                ("pop3", self.server.pop3_port, "CAPA\nQUIT\n", "USER", "STLS")):
            with self.subTest(protocol):
                code, out, err = run(["openssl", "s_client", "-starttls", protocol, "-connect", f"127.0.0.1:{port}",
                                      "-CAfile", self.certs.ca.cert, "-verify_hostname", NAME, "-verify_return_error",
                                      "-brief", "-crlf", "-ign_eof"], input=commands.encode())
                self.assertEqual(code, 0, out + err)
                self.assertIn("Verification: OK", err)
                self.assertIn("Protocol version: TLSv1.3", err)
                # Under TLS the plain-text logins are offered, and no second STARTTLS or STLS.
                lines = out.splitlines()
                self.assertIn(offered, lines)
                self.assertNotIn(not_offered, lines)

    def test_mpop_fetches_over_stls_and_pop3s(self):
        with smtplib.SMTP("127.0.0.1", self.server.smtp_port, timeout=20) as client:
            client.sendmail(f"postmaster@{NAME}", [f"postmaster@{NAME}"], message("for mpop"))
        self.wait_for_mail("for mpop")
        for label, port, starttls in (("stls", self.server.pop3_port, "on"), ("pop3s", self.server.pop3s_port, "off")):
            with self.subTest(label):
                mbox = os.path.join(self.server.folder, f"mpop-{label}.mbox")
                open(mbox, "w").close()
                # No configuration file: everything on the command line, the name checked as NAME.
                code, out, err = run(["mpop", "--host=127.0.0.1", f"--port={port}", "--tls=on",
                                      f"--tls-starttls={starttls}", f"--tls-trust-file={self.certs.ca.cert}",
                                      f"--tls-host-override={NAME}", "--auth=user", "--user=postmaster",
                                      f"--passwordeval=echo {h.PASSWORD}", "--keep=on", "--only-new=off",
                                      "--uidls-file=" + os.path.join(self.server.folder, f"mpop-{label}.uidls"),
                                      f"--delivery=mbox,{mbox}", "--timeout=30", "-q"])
                self.assertEqual(code, 0, out + err)
                with open(mbox, "rb") as f:
                    self.assertIn(b"Subject: for mpop", f.read())


class SessionRulesTest(CertificateFixture):
    def context(self):
        context = ssl.create_default_context(cafile=self.certs.ca.cert)
        context.check_hostname = False  # loopback address; s_client and curl check the name
        return context

    def test_plain_logins_wait_for_tls(self):
        self.start()
        client = smtplib.SMTP("127.0.0.1", self.server.smtp_port, timeout=20)
        client.ehlo("client.test")
        self.assertEqual(client.esmtp_features["auth"].split(), ["CRAM-MD5"])
        self.assertIn("starttls", client.esmtp_features)
        for mechanism in ("PLAIN dGVzdA==", "LOGIN"):
            self.assertEqual(client.docmd("AUTH", mechanism),
                             (538, b"Encryption required for requested authentication mechanism"))
        client.starttls(context=self.context())
        self.assertEqual(client.docmd("STARTTLS"), (503, b"TLS already active"))
        client.ehlo("client.test")
        self.assertEqual(client.esmtp_features["auth"].split(), ["PLAIN", "LOGIN", "CRAM-MD5"])
        self.assertNotIn("starttls", client.esmtp_features)
        self.assertEqual(client.login("postmaster", h.PASSWORD)[0], 235)
        client.quit()

        pop = poplib.POP3("127.0.0.1", self.server.pop3_port, timeout=20)
        self.assertEqual(pop.capa(), {"TOP": [], "UIDL": [], "STLS": []})
        with self.assertRaises(poplib.error_proto) as refused:
            pop.user("postmaster")
        self.assertEqual(str(refused.exception), str(b"-ERR plain-text logins only over TLS: use STLS first"))
        pop.stls(context=self.context())
        self.assertEqual(pop.capa(), {"TOP": [], "UIDL": [], "USER": []})
        with self.assertRaises(poplib.error_proto) as again:
            pop._shortcmd("STLS")
        self.assertEqual(str(again.exception), str(b"-ERR Command not permitted when TLS active"))
        pop.user("postmaster")
        self.assertTrue(pop.pass_(h.PASSWORD).startswith(b"+OK"))
        pop.quit()

    def test_plain_logins_before_tls_when_allowed(self):
        self.start(plain_only=False)
        client = smtplib.SMTP("127.0.0.1", self.server.smtp_port, timeout=20)
        client.ehlo("client.test")
        self.assertEqual(client.esmtp_features["auth"].split(), ["PLAIN", "LOGIN", "CRAM-MD5"])
        self.assertEqual(client.login("postmaster", h.PASSWORD)[0], 235)
        client.quit()
        pop = poplib.POP3("127.0.0.1", self.server.pop3_port, timeout=20)
        self.assertIn("USER", pop.capa())
        pop.user("postmaster")
        self.assertTrue(pop.pass_(h.PASSWORD).startswith(b"+OK"))
        pop.quit()

    def test_tls_off_offers_nothing_new(self):
        self.start(enabled=False)
        client = smtplib.SMTP("127.0.0.1", self.server.smtp_port, timeout=20)
        client.ehlo("client.test")
        self.assertNotIn("starttls", client.esmtp_features)
        self.assertEqual(client.docmd("STARTTLS")[0], 500)
        self.assertEqual(client.login("postmaster", h.PASSWORD)[0], 235)
        client.quit()
        pop = poplib.POP3("127.0.0.1", self.server.pop3_port, timeout=20)
        self.assertEqual(pop.capa(), {"TOP": [], "UIDL": [], "USER": []})
        pop.quit()
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", self.server.smtps_port), timeout=5).close()

    def read_line(self, sock):
        """One reply line, read a byte at a time so nothing behind it is taken from the socket."""
        data = b""
        while not data.endswith(b"\r\n"):
            byte = sock.recv(1)
            if not byte:
                break
            data += byte
        return data

    def read_reply(self, sock):
        """A whole SMTP reply: lines up to the one without a dash after its code."""
        lines = []
        while True:
            line = self.read_line(sock)
            lines.append(line)
            if len(line) < 4 or line[3:4] != b"-":
                return lines

    def test_commands_pipelined_behind_starttls_are_dropped(self):
        self.start()
        sock = socket.create_connection(("127.0.0.1", self.server.smtp_port), timeout=20)
        self.read_line(sock)
        sock.sendall(b"EHLO client.test\r\n")
        self.read_reply(sock)
        # One packet: the switch and a command that must never be taken as sent under TLS.
        sock.sendall(b"STARTTLS\r\nEHLO injected.test\r\n")
        self.assertEqual(self.read_line(sock), b"220 Ready to start TLS\r\n")
        tls = self.context().wrap_socket(sock)
        tls.sendall(b"EHLO client.test\r\n")
        reply = self.read_reply(tls)
        self.assertEqual(reply[0], f"250-{NAME} greets client.test\r\n".encode(), reply)
        tls.sendall(b"QUIT\r\n")
        self.assertEqual(self.read_line(tls), b"221 Service closing transmission channel\r\n")
        tls.close()

        sock = socket.create_connection(("127.0.0.1", self.server.pop3_port), timeout=20)
        self.read_line(sock)
        sock.sendall(b"STLS\r\nUSER injected\r\n")
        self.assertEqual(self.read_line(sock), b"+OK Begin TLS negotiation\r\n")
        tls = self.context().wrap_socket(sock)
        tls.sendall(b"PASS " + h.PASSWORD.encode() + b"\r\n")
        # Had USER been taken, PASS would log in; as it was dropped, PASS is out of sequence.
        self.assertEqual(self.read_line(tls), b"-ERR bad sequence of commands\r\n")
        tls.close()
        self.server.wait_for(lambda: self.server.log_text().count("Отброшено") >= 2, what="the drop's log lines")
        log = self.server.log_text()
        self.assertIn("Отброшено 20 байт, присланных до начала TLS", log)
        self.assertIn("Отброшено 15 байт, присланных до начала TLS", log)

    def test_self_signed_certificate_when_none_is_set(self):
        self.start(cert="", key="")
        cert = self.server.path("MervaneMS-tls.crt")
        key = self.server.path("MervaneMS-tls.key")
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)
        log = self.server.log_text()
        self.assertIn(f"Создан самоподписанный сертификат TLS для {NAME}: {cert}, ключ {key}, отпечаток SHA-256 "
                      f"{mvtls.fingerprint(cert)}", log)
        self.assertEqual(log.count("Создан самоподписанный сертификат"), 1)  # one pair for both servers
        code, out, err = run(["openssl", "x509", "-in", cert, "-noout", "-ext", "subjectAltName"])
        self.assertIn(f"DNS:{NAME}", out)
        # Served on both servers, and trusted by a client that pins it as its authority.
        for url, port in (("smtps", self.server.smtps_port), ("pop3s", self.server.pop3s_port)):
            code, out, err = run(["curl", "-sS", "--max-time", "30", "--cacert", cert, "--user",
                                  f"postmaster:{h.PASSWORD}", *resolve(port), *(["-X", "NOOP"] if url == "smtps" else []),
                                  f"{url}://{NAME}:{port}/"])
            self.assertEqual(code, 0, f"{url}: {err}")
        # Kept over a restart.
        fingerprint = mvtls.fingerprint(cert)
        self.assertEqual(self.server.stop(), 0)
        self.server.start()
        self.assertEqual(mvtls.fingerprint(cert), fingerprint)

    def test_key_readable_by_others_is_refused_and_plain_goes_on(self):
        key = os.path.join(self.certs_dir, "open.key")
        shutil.copy(self.certs.good.key, key)
        os.chmod(key, 0o644)
        self.start(key=key)
        log = self.server.log_text()
        for protocol in ("SMTP", "POP3"):
            self.assertIn(f"TLS для {protocol} сервера не включён: the key file {key} can be read by group or "
                          f"others (mode 0644); allow its owner only: chmod 600 {key}", log)
        client = smtplib.SMTP("127.0.0.1", self.server.smtp_port, timeout=20)
        client.ehlo("client.test")
        self.assertNotIn("starttls", client.esmtp_features)
        self.assertEqual(client.docmd("STARTTLS"), (454, b"TLS not available due to temporary reason"))
        client.sendmail(f"postmaster@{NAME}", [f"postmaster@{NAME}"], message("plain goes on"))
        # Plain-text logins wait for the TLS that was asked for; CRAM-MD5 and APOP send no password.
        plain = base64.b64encode(f"\0postmaster\0{h.PASSWORD}".encode()).decode()
        self.assertEqual(client.docmd("AUTH", "PLAIN " + plain)[0], 538)
        self.assertEqual(client.esmtp_features["auth"].split(), ["CRAM-MD5"])
        self.assertEqual(client.login("postmaster", h.PASSWORD)[0], 235)
        client.quit()
        self.wait_for_mail("plain goes on")
        pop = poplib.POP3("127.0.0.1", self.server.pop3_port, timeout=20)
        with self.assertRaisesRegex(poplib.error_proto, "TLS not available"):
            pop._shortcmd("STLS")
        with self.assertRaisesRegex(poplib.error_proto, "plain-text logins only over TLS"):
            pop.user("postmaster")
        self.assertTrue(pop.apop("postmaster", h.PASSWORD).startswith(b"+OK"))
        pop.quit()
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", self.server.smtps_port), timeout=5).close()


class MervanectlTest(CertificateFixture):
    def test_tls_switched_on_with_mervanectl(self):
        self.server = start_server(lambda s: tls_config(s, enabled=False))
        good = self.certs.good
        for command in (("smtp.TlsEnabled", "yes"),
                        ("smtp.TlsCertificateFile", good.chain, "smtp.TlsKeyFile", good.key),
                        ("smtp.TlsPort", str(self.server.smtps_port))):
            code, _, err = mervanectl(self.server, "set", *command)
            self.assertEqual(code, 0, err)
        code, _, err = mervanectl(self.server, "set", "smtp.TlsPort", str(self.server.smtp_port))
        self.assertEqual(code, 1)
        self.assertIn("Порт TLS должен отличаться от основного порта.", err)
        code, out, _ = mervanectl(self.server, "show")
        self.assertIn("smtp.PlainLoginsOnlyOverTls = yes", out)
        # TLS settings take effect at the next start, as ports do.
        self.assertEqual(self.server.stop(), 0)
        self.server.config = None
        self.server.start()
        code, out, err = run(["curl", "-sS", "--max-time", "30", "--cacert", self.certs.ca.cert, "--user",
                              f"postmaster:{h.PASSWORD}", "--mail-from", f"postmaster@{NAME}", "--mail-rcpt",
                              f"postmaster@{NAME}", "--upload-file", "-", *resolve(self.server.smtps_port),
                              f"smtps://{NAME}:{self.server.smtps_port}"], input=message("set by mervanectl"))
        self.assertEqual(code, 0, err)
        self.wait_for_mail("set by mervanectl")


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    CTL = os.path.join(os.path.dirname(os.path.abspath(BINARY)), "mervanectl")
    unittest.main(verbosity=2)
