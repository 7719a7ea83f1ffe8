"""Limits at the network edge, seen by real clients against the real binary: message size and
recipients set with mervanectl, sessions per address, failed logins that end sessions and ban an
address (also for the sessions already open), a flood of idle connections, a server out of file
descriptors, goodbyes at shutdown, and HELO names with control bytes."""

import base64
import concurrent.futures
import os
import poplib
import re
import resource
import signal
import smtplib
import socket
import subprocess
import sys
import threading
import unittest

import mvharness as h

BINARY = None
CTL = None


def mervanectl(server, *args):
    result = subprocess.run([CTL, "--folder", server.folder, *args], capture_output=True, timeout=60)
    return result.returncode, result.stdout.decode(), result.stderr.decode()


def reload(server):
    count = server.log_text().count("Конфигурация перечитана")
    server.process.send_signal(signal.SIGHUP)
    server.wait_for(lambda: server.log_text().count("Конфигурация перечитана") > count, what="the reload")


def first_line(port, timeout=20):
    """Connects and returns the first line the server sends, or "<closed>"."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        data = b""
        while not data.endswith(b"\r\n"):
            chunk = sock.recv(4096)
            if not chunk:
                return "<closed>"
            data += chunk
        return data.decode().rstrip("\r\n")


class LimitsTest(unittest.TestCase):
    def setUp(self):
        # The file holds none of the new records: the defaults apply.
        self.server = h.Server(BINARY, config=lambda s: h.default_config(s.folder, s.smtp_port, s.pop3_port,
                                                                           extra_accounts=("alice",))).start()

    def tearDown(self):
        code = self.server.stop()
        self.server.cleanup()
        self.assertEqual(code, 0)

    def set(self, *assignments):
        for assignment in assignments:
            field, value = assignment.split("=", 1)
            code, _, err = mervanectl(self.server, "set", field, value)
            self.assertEqual(code, 0, err)
        reload(self.server)

    def test_size_and_recipients_limits_with_mervanectl(self):
        client = smtplib.SMTP("127.0.0.1", self.server.smtp_port, timeout=20)
        client.ehlo("client.test")
        self.assertEqual(client.esmtp_features["size"], "52428800")
        self.assertIn("PLAIN", client.esmtp_features["auth"])  # offered though not required
        client.quit()

        for bad in ("-1", "abc", "99999999999"):
            code, _, err = mervanectl(self.server, "set", "smtp.MaxMessageSize", bad)
            self.assertNotEqual(code, 0, bad)
        self.set("smtp.MaxMessageSize=2000", "smtp.MaxRecipients=2")
        code, out, _ = mervanectl(self.server, "show")
        self.assertEqual(code, 0)
        self.assertIn("smtp.MaxMessageSize = 2000", out)
        self.assertIn("smtp.MaxRecipients = 2", out)

        client = smtplib.SMTP("127.0.0.1", self.server.smtp_port, timeout=20)
        client.ehlo("client.test")
        self.assertEqual(client.esmtp_features["size"], "2000")
        # smtplib gives SIZE= in MAIL when the server announces SIZE.
        with self.assertRaises(smtplib.SMTPSenderRefused) as refused:
            client.sendmail("alice@office.test", ["alice@office.test"], "Subject: big\r\n\r\n" + "x" * 5000)
        self.assertEqual(refused.exception.smtp_code, 552)
        refusals = client.sendmail("alice@office.test", ["alice@office.test", "postmaster@office.test",
                                                         "alice@office.test"], "Subject: small\r\n\r\nsmall\r\n")
        self.assertEqual(refusals, {"alice@office.test": (452, b"Too many recipients")})
        client.quit()

        # A client that does not give SIZE: the data is read to its end and dropped.
        stored_before = set(self.server.files("Mail", "Inbound", suffix=".msg"))
        with socket.create_connection(("127.0.0.1", self.server.smtp_port), timeout=20) as sock:
            reader = sock.makefile("rb")
            reader.readline()
            sock.sendall(b"HELO client.test\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<alice@office.test>\r\nDATA\r\n")
            replies = [reader.readline() for _ in range(4)]
            self.assertTrue(replies[-1].startswith(b"354"), replies)
            sock.sendall(b"Subject: big\r\n\r\n" + b"y" * 100 + b"\r\n" * 100 + b"z" * 9000 + b"\r\n.\r\nNOOP\r\n")
            self.assertEqual(reader.readline(), b"552 Message size exceeds fixed maximum message size\r\n")
            self.assertEqual(reader.readline(), b"250 OK\r\n")
        # Only the small message may be in the spool (until the router takes it); no other file.
        self.assertLessEqual(set(self.server.files("Mail", "Inbound")), stored_before | {
            name[:-4] + ".inf" for name in stored_before})

    def test_sessions_per_address(self):
        self.set("pop3.MaxSessionsPerAddress=3")
        clients = [poplib.POP3("127.0.0.1", self.server.pop3_port, timeout=20) for _ in range(3)]
        with self.assertRaises(poplib.error_proto) as refused:
            poplib.POP3("127.0.0.1", self.server.pop3_port, timeout=20)
        self.assertEqual(str(refused.exception), str(b"-ERR Too many connections, try again later"))
        clients.pop().quit()
        self.server.wait_for(lambda: first_line(self.server.pop3_port).startswith("+OK"), what="a free session")
        for client in clients:
            client.quit()
        self.assertIn("Отказано в подключении POP3 клиента [127.0.0.1]: слишком много соединений",
                      self.server.log_text())

    def test_failed_logins_end_the_session_and_then_ban_the_address(self):
        client = smtplib.SMTP("127.0.0.1", self.server.smtp_port, timeout=20)
        client.ehlo("client.test")
        client.user, client.password = "alice", "wrong"
        for _ in range(3):
            with self.assertRaises(smtplib.SMTPAuthenticationError):
                client.auth("PLAIN", client.auth_plain)
        # The third failure ended the session.
        self.assertEqual(client.getreply(), (421, b"Too many failed logins, closing connection"))
        with self.assertRaises(smtplib.SMTPServerDisconnected):
            client.noop()
        client.close()

        for attempt in range(5):
            pop = poplib.POP3("127.0.0.1", self.server.pop3_port, timeout=20)
            pop.user("alice")
            with self.assertRaises(poplib.error_proto):
                pop.pass_("wrong")
            pop.close()
        self.assertEqual(first_line(self.server.pop3_port), "-ERR Too many failed logins, try again later")
        # The SMTP server keeps its own count: three failures so far.
        self.assertTrue(first_line(self.server.smtp_port).startswith("220 "))
        log = self.server.log_text()
        self.assertEqual(log.count("Адрес [127.0.0.1] заблокирован на 15 мин.: 5 неудачных попыток входа за 10 мин."), 1)
        self.assertNotIn("PASS wrong", log)

    def test_parallel_guesses_stop_at_the_ban(self):
        # Twenty sessions open at once from one address, each ready to guess three times: once the
        # fifth failure bans the address, every session's next AUTH is refused and it ends.
        self.set("smtp.MaxLoginFailures=0")
        clients = []
        for _ in range(20):
            client = smtplib.SMTP("127.0.0.1", self.server.smtp_port, timeout=20)
            client.ehlo("client.test")
            clients.append(client)
        auth = "AUTH PLAIN " + base64.b64encode(b"\0alice\0wrong").decode()
        # All guess at once; the first round is answered before any session guesses again, and by
        # then the address is banned.
        ready = threading.Barrier(len(clients), timeout=60)
        first_round_over = threading.Barrier(len(clients), timeout=60)

        def guess(client):
            replies = []
            ready.wait()
            for attempt in range(3):
                try:
                    replies.append(client.docmd(auth))
                except smtplib.SMTPServerDisconnected:
                    replies.append("<closed>")
                if attempt == 0:
                    first_round_over.wait()
                if replies[-1] == "<closed>":
                    break
            return replies

        with concurrent.futures.ThreadPoolExecutor(len(clients)) as pool:
            results = list(pool.map(guess, clients))
        for client in clients:
            client.close()
        expected = [(535, b"Authentication failed"), (421, b"Too many failed logins, try again later"), "<closed>"]
        self.assertEqual(results, [expected] * len(clients))

    def test_a_flood_of_idle_connections_does_not_keep_new_clients_out(self):
        # The idle time-out as shipped (ten minutes; mervanectl takes minutes) and a session limit
        # small enough for a quick flood from fifty loopback addresses, one connection each.
        self.set("smtp.TimeOut=10", "pop3.TimeOut=10", "smtp.MaxSessions=40", "pop3.MaxSessions=40")
        smtp_port, pop3_port = self.server.smtp_port, self.server.pop3_port
        # A message half sent when the flood comes: a session inside DATA is never cut short.
        sending = socket.create_connection(("127.0.0.1", smtp_port), timeout=20)
        sending_reader = sending.makefile("rb")
        sending_reader.readline()
        sending.sendall(b"HELO client.test\r\nMAIL FROM:<a@b.test>\r\nRCPT TO:<alice@office.test>\r\nDATA\r\n")
        self.assertTrue([sending_reader.readline() for _ in range(4)][-1].startswith(b"354"))
        sending.sendall(b"Subject: during the flood\r\n")

        flood = {smtp_port: [], pop3_port: []}
        refused = {smtp_port: 0, pop3_port: 0}
        for port in (smtp_port, pop3_port):
            for host in range(2, 52):
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.settimeout(60)  # far below the idle time-out: the cut must come long before it
                sock.bind((f"127.0.0.{host}", 0))
                sock.connect(("127.0.0.1", port))
                reader = sock.makefile("rb")
                line = reader.readline()
                if line.startswith((b"220 ", b"+OK")):
                    flood[port].append((sock, reader))
                else:
                    self.assertIn(b"Too many connections", line)
                    sock.close()
                    refused[port] += 1
        self.assertEqual((len(flood[smtp_port]), len(flood[pop3_port])), (39, 40))
        self.assertEqual((refused[smtp_port], refused[pop3_port]), (11, 10))
        self.assertEqual(first_line(smtp_port), "421 Too many connections, try again later")
        self.assertEqual(first_line(pop3_port), "-ERR Too many connections, try again later")

        # Above the high-water mark the idle sessions are ended as by their time-out.
        for port, goodbye in ((smtp_port, b"421 Service closing transmission channel\r\n"), (pop3_port, b"")):
            for sock, reader in flood[port]:
                self.assertEqual(reader.readline(), goodbye)
                self.assertEqual(reader.read(), b"")
                sock.close()
        client = smtplib.SMTP("127.0.0.1", smtp_port, timeout=20)
        client.quit()
        poplib.POP3("127.0.0.1", pop3_port, timeout=20).quit()

        sending.sendall(b"\r\nsent while the flood was cut\r\n.\r\n")
        self.assertEqual(sending_reader.readline(), b"250 OK\r\n")
        sending.close()
        for protocol in ("SMTP", "POP3"):
            self.server.wait_for(lambda: f"Соединений {protocol} клиентов снова" in self.server.log_text(),
                                 what=f"the end of the {protocol} load")
            log = self.server.log_text()
            self.assertEqual(log.count(f"Много соединений {protocol} клиентов"), 1)
            started = re.search(rf"Много соединений {protocol} клиентов \((\d+) из 40\): ожидание команды сокращено до 10 с", log)
            self.assertTrue(started and 32 <= int(started.group(1)) <= 40, log[-3000:])
            self.assertEqual(log.count(f"Соединений {protocol} клиентов снова"), 1)

    def test_open_sessions_hear_the_shutdown(self):
        sock = socket.create_connection(("127.0.0.1", self.server.smtp_port), timeout=20)
        reader = sock.makefile("rb")
        reader.readline()
        sock.sendall(b"HELO client.test\r\n")
        self.assertTrue(reader.readline().startswith(b"250 "))
        self.assertEqual(self.server.stop(), 0)
        self.assertEqual(reader.readline(), b"421 Service closing transmission channel\r\n")
        self.assertEqual(reader.readline(), b"")
        sock.close()

    def test_helo_names_with_control_bytes_are_refused(self):
        client = smtplib.SMTP("127.0.0.1", self.server.smtp_port, timeout=20)
        for name in ("bad\x01name", "bad\x00name", "a" * 256):
            self.assertEqual(client.ehlo(name), (501, b"Syntax error in parameters or arguments"))
        self.assertEqual(client.ehlo("good.test")[0], 250)
        client.sendmail("x@far.test", ["alice@office.test"], "Subject: hi\r\n\r\nhi\r\n")
        client.quit()
        self.server.wait_for(lambda: self.server.files("Mail", "Mailbox", "alice", suffix=".msg"), what="delivery")
        name = self.server.files("Mail", "Mailbox", "alice", suffix=".msg")[0]
        with open(self.server.path("Mail", "Mailbox", "alice", name), "rb") as f:
            self.assertIn(b"Received: from good.test [127.0.0.1]", f.read())

    def test_out_of_file_descriptors_clients_are_told_and_the_server_recovers(self):
        self.set("pop3.MaxSessionsPerAddress=0", "pop3.MaxSessions=0")
        pid = self.server.process.pid
        used = len(os.listdir(f"/proc/{pid}/fd"))
        limit = used + 8
        old = resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, resource.prlimit(pid, resource.RLIMIT_NOFILE)[1]))
        sockets, lines = [], []
        try:
            for _ in range(30):
                sock = socket.create_connection(("127.0.0.1", self.server.pop3_port), timeout=20)
                sockets.append(sock)
                lines.append(sock.makefile("rb").readline().decode().rstrip("\r\n"))
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, old)
        served = [line for line in lines if line.startswith("+OK Mervane POP3 server ready")]
        refused = [line for line in lines if line == "-ERR Too many connections, try again later"]
        self.assertEqual(len(served) + len(refused), len(lines), lines)  # nobody left hanging
        self.assertGreater(len(served), 0)
        self.assertGreater(len(refused), 0)
        self.assertEqual(self.server.log_text().count("Не хватает файловых дескрипторов для подключений POP3 клиентов"), 1)
        for sock in sockets:
            sock.close()
        self.server.wait_for(lambda: first_line(self.server.pop3_port).startswith("+OK"), what="recovery")


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    CTL = os.path.join(os.path.dirname(os.path.abspath(BINARY)), "mervanectl")
    unittest.main(verbosity=2)
