"""The collector fetches every message exactly once: against a scripted POP3 mailbox that cuts the
connection at each step of a fetch and lists a part of the mailbox once, and against Dovecot while
MervaneMS is killed with SIGKILL at random moments; the account moves between the provider's two
ports meanwhile. Also leaving mail on the server, deleting it after some days and the size limit,
against Dovecot, and taking over the files of an earlier version, which named them by the port.
"Send and receive now" is SIGUSR1 to the server process."""

import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

import mvharness as h
import mvpeers as p

BINARY = None
CTL = None
POP3_DONE = "POP3 клиент остановлен"
TOO_LARGE = "больше 10 Кб и оставлено на сервере"
NO_UIDL = "не поддерживает UIDL"
RELOADED = "Конфигурация перечитана"


def account(port, user, password, target, leave=None, days=0, limit_kb=0):
    """An external account's records; the last three only when leave is given, as an older file has them."""
    records = [h.s(1, "127.0.0.1"), h.i32(2, port), h.i32(3, 20000), h.b(4, True), h.s(5, user),
               h.record(6, h.encode_string(password)), h.s(7, target), h.b(8, False)]
    if leave is not None:
        records += [h.b(9, leave), h.i32(10, days), h.i32(11, limit_kb)]
    return h.record_set(*records)


def fnv1a(text):
    value = 1469598103934665603
    for byte in text.encode():
        value = ((value ^ byte) * 1099511628211) % 2**64
    return value


def uidl_file_name(host, user):
    key = fnv1a("V2\n" + host + "\n" + user)
    return f"uidl-{host}-{user}-{key & 0xFFFFFFFF:08x}.txt"


def old_uidl_names(host, port, user):
    """The ids file and the staged suffixes (message, envelope) that earlier versions gave an
    account, keyed by its port too; plain host and user, as these tests have them."""
    key = fnv1a(f"{host}\n{port}\n{user}")
    return f"uidl-{host}-{port}-{user}-{key & 0xFFFFFFFF:08x}.txt", f".{key:016x}.~pm", f".{key:016x}.~pi"


def utc(seconds_ago):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - seconds_ago))


def mervanectl(server, *args):
    result = subprocess.run([CTL, "--folder", server.folder, *args], capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr.decode()


def message(tag, n, size=0):
    body = b"x" * size + b"\n" if size else b"body\n.leading dot\n"
    return (f"From: far{n}@far.example\nTo: alice@office.test\nMessage-ID: <{tag}-{n}@far.example>\n"
            f"Subject: {tag} {n}\n\n").encode() + body


class ScriptedMailbox:
    """A provider's POP3 mailbox on loopback, on two ports, that cuts the connection at one chosen
    point of one session, or lists a part of the mailbox in one session. Deletions take effect at
    QUIT, as RFC 1939 says."""

    def __init__(self, uidl=True):
        self.uidl = uidl
        self.messages = []  # [uid, bytes with CRLF]
        self.fault = None  # (point, the n-th command of its kind)
        self.left_out = 0  # the next session lists the mailbox without this many first messages
        self.lock = threading.Lock()
        self.stopping = False
        self.listeners = [socket.create_server(("127.0.0.1", 0)) for _ in range(2)]
        self.port, self.second_port = (x.getsockname()[1] for x in self.listeners)
        self.threads = [threading.Thread(target=self.accept_loop, args=(x,), daemon=True) for x in self.listeners]
        for thread in self.threads:
            thread.start()

    def close(self):
        self.stopping = True
        for listener in self.listeners:
            listener.close()
        for thread in self.threads:
            thread.join(10)

    def put(self, uid, data):
        with self.lock:
            self.messages.append([uid, data.replace(b"\n", b"\r\n")])

    def uids(self):
        with self.lock:
            return [uid for uid, _ in self.messages]

    def accept_loop(self, listener):
        while not self.stopping:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                try:
                    self.serve(conn)
                except OSError:
                    pass

    def serve(self, conn):
        reader = conn.makefile("rb")
        send = lambda text: conn.sendall(text.encode() + b"\r\n")
        send("+OK scripted mailbox ready")
        with self.lock:
            listed = list(self.messages)[self.left_out :]  # the session's snapshot, numbered from 1
            fault, self.fault = self.fault, None
            self.left_out = 0
        deleted, seen = set(), {}
        for _ in range(10000):
            line = reader.readline()
            if not line:
                return
            words = line.decode().split()
            verb = words[0].upper() if words else ""
            seen[verb] = seen.get(verb, 0) + 1
            cut = fault is not None and fault[0].split("-")[0] == verb and fault[1] == seen[verb]
            point = fault[0] if cut else ""
            if verb in ("USER", "PASS", "NOOP"):
                send("+OK")
            elif verb == "STAT":
                send(f"+OK {len(listed)} {sum(len(m) for _, m in listed)}")
            elif verb in ("UIDL", "LIST") and not (verb == "UIDL" and not self.uidl):
                send("+OK listing follows")
                for n, (uid, data) in enumerate(listed, 1):
                    if n not in deleted:
                        send(f"{n} {uid if verb == 'UIDL' else len(data)}")
                send(".")
            elif verb == "RETR":
                data = listed[int(words[1]) - 1][1]
                body = b"".join(b"." + x if x.startswith(b".") else x for x in data.splitlines(True))
                if point == "RETR-inside":
                    conn.sendall(b"+OK\r\n" + body[: len(body) // 2])
                    return
                conn.sendall(b"+OK\r\n" + body + b".\r\n")
                if point == "RETR":
                    return
            elif verb == "DELE":
                if point == "DELE-before-reply":
                    return  # the DELE comes only after the commit: cut right after it
                deleted.add(int(words[1]))
                send("+OK deleted")
                if point == "DELE":
                    return
            elif verb == "QUIT":
                if point != "QUIT-nothing-deleted":
                    with self.lock:
                        gone = {id(listed[n - 1]) for n in deleted}
                        self.messages = [m for m in self.messages if id(m) not in gone]
                if point.startswith("QUIT"):
                    return  # the deletions are made (or not), but the client hears nothing
                send("+OK bye")
                return
            else:
                send("-ERR unknown command")


class CollectorTestCase(unittest.TestCase):
    def start_server(self, *accounts):
        server = h.Server(BINARY, config=lambda srv: p.server_config(
            srv, extra_accounts=["alice"], extra_records=[p.collector(*accounts)]))
        self.addCleanup(server.cleanup)
        self.addCleanup(server.stop)
        return server.start()

    def collect(self, server, timeout=60):
        """SIGUSR1, then wait until the job has logged its end."""
        before = server.log_text().count(POP3_DONE)
        server.process.send_signal(signal.SIGUSR1)
        server.wait_for(lambda: server.log_text().count(POP3_DONE) > before, timeout=timeout,
                        what="the collector's job to end")

    def delivered(self, server):
        """The Message-IDs in alice's mailbox, one entry per stored copy."""
        ids = []
        for name in server.files("Mail", "Mailbox", "alice", suffix=".msg"):
            with open(server.path("Mail", "Mailbox", "alice", name), "rb") as f:
                ids += re.findall(rb"Message-ID: <([^>]+)>", f.read())
        return sorted(x.decode() for x in ids)

    def wait_routed(self, server, count):
        """Until the inbound spool is empty and alice holds count copies."""
        server.wait_for(lambda: not server.files("Mail", "Inbound", suffix=".msg")
                        and len(self.delivered(server)) >= count, timeout=60, what=f"{count} copies routed")
        return self.delivered(server)

    def uidl_file(self, server):
        names = [n for n in server.files() if n.startswith("uidl-") and n.endswith(".txt")]
        self.assertEqual(len(names), 1, server.files())
        return server.path(names[0])

    def uidl_entries(self, path):
        with open(path) as f:
            return [x for x in f.read().splitlines() if x and not x.startswith("#")]

    def age_missing(self, path):
        """As if the ids the listings now lack had been missing for eight days and two listings:
        the next listing without them is the third."""
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(re.sub(r" missing \d+ \S+$", f" missing 2 {utc(8 * 86400)}", text, flags=re.M))

    def move_account(self, server, port):
        """The account to another port of the provider, as an administrator does it: mervanectl,
        then a reload when the server runs."""
        mervanectl(server, "pop3account", "change", "1", f"Port={port}")
        if server.process is not None and server.process.poll() is None:
            count = server.log_text().count(RELOADED)
            server.process.send_signal(signal.SIGHUP)
            server.wait_for(lambda: server.log_text().count(RELOADED) > count, what="the reload")


class CutConnectionTest(CollectorTestCase):
    # Each point cuts the second command of its kind, so one message is done before it.
    POINTS = ["RETR-inside", "RETR", "DELE-before-reply", "DELE", "QUIT-deletions-made", "QUIT-nothing-deleted"]

    def test_a_cut_at_any_step_is_finished_by_the_next_run_without_loss_or_duplicate(self):
        mailbox = ScriptedMailbox()
        self.addCleanup(mailbox.close)
        server = self.start_server(account(mailbox.port, "user", "pw", "alice"))
        ports = [mailbox.port, mailbox.second_port]
        expected = []
        for number, point in enumerate(self.POINTS):
            with self.subTest(point=point):
                for n in range(3):
                    mailbox.put(f"{point}.{n}", message(point, n))
                    expected.append(f"{point}-{n}@far.example")
                mailbox.fault = (point, 2 if not point.startswith("QUIT") else 1)
                self.collect(server)
                self.assertIsNone(mailbox.fault, "the fault was not reached")
                # The provider once lists the mailbox without the first message the cut left...
                mailbox.left_out = 1
                self.collect(server)
                self.assertEqual(mailbox.left_out, 0, "the partial listing was not asked for")
                # ...and the account moves to the provider's other port before the run that
                # finishes what the cut left.
                self.move_account(server, ports[(number + 1) % 2])
                self.collect(server)
                self.assertEqual(mailbox.uids(), [])
        # One wait for the router (it passes every few seconds) checks every case at once.
        self.assertEqual(self.wait_routed(server, len(expected)), sorted(expected))
        # The remembered ids stay while the server may only have left them out of a listing...
        self.collect(server)
        path = self.uidl_file(server)
        entries = self.uidl_entries(path)
        self.assertEqual(len(entries), len(expected), entries)
        self.assertTrue(all(" missing " in x for x in entries), entries)
        # ...and go once they have been missing long enough.
        self.age_missing(path)
        self.collect(server)
        self.assertEqual(self.uidl_entries(path), [])
        self.assertEqual(server.files("Mail", "Inbound"), [])
        self.assertEqual(server.stop(), 0)

    def test_a_server_without_uidl_is_emptied_as_before_and_said_once(self):
        mailbox = ScriptedMailbox(uidl=False)
        self.addCleanup(mailbox.close)
        server = self.start_server(account(mailbox.port, "user", "pw", "alice", leave=True))
        for run in range(2):
            mailbox.put(f"plain.{run}", message("plain", run))
            self.collect(server)
            self.assertEqual(mailbox.uids(), [])
        self.assertEqual(self.wait_routed(server, 2), ["plain-0@far.example", "plain-1@far.example"])
        self.assertEqual(server.log_text().count(NO_UIDL), 1)
        self.assertEqual(server.stop(), 0)


class DovecotTestCase(CollectorTestCase):
    PASSWORDS = {"keepbox": "Keep-Pass-2", "bulkbox": "Bulk-Pass-6", "movebox": "Move-Pass-3"}

    @classmethod
    def setUpClass(cls):
        try:
            p.check_can_run()
        except p.PeerUnavailable as reason:
            h.unavailable(str(reason))
        cls.dovecot = p.Dovecot(cls.PASSWORDS)
        cls.addClassCleanup(cls.dovecot.cleanup)
        cls.addClassCleanup(cls.dovecot.stop)
        cls.dovecot.start()


class LeaveOnServerTest(DovecotTestCase):
    def test_left_messages_are_fetched_once_and_deleted_after_their_days(self):
        box = "keepbox"
        for n in range(3):
            self.dovecot.put(box, message("keep", n), f"{1700000000 + n}.M{n}P1.test")
        self.dovecot.put(box, message("big", 0, size=20 * 1024), "1700000100.M100P1.test")
        server = self.start_server(account(self.dovecot.pop3_port, box, self.PASSWORDS[box], "alice",
                                           leave=True, days=5, limit_kb=10))
        self.collect(server)
        wanted = [f"keep-{n}@far.example" for n in range(3)]
        self.assertEqual(self.wait_routed(server, 3), wanted)
        self.assertEqual(len(self.dovecot.messages(box)), 4)

        # Nothing new: nothing fetched, the large one not announced again.
        self.collect(server)
        self.assertEqual(len(self.dovecot.messages(box)), 4)
        self.assertEqual(server.log_text().count("Принято сообщение"), 3)
        self.assertEqual(server.log_text().count(TOO_LARGE), 1)

        # One message fetched ten days ago, as a person may edit the file; and a new one arrives.
        path = self.uidl_file(server)
        with open(path) as f:
            lines = f.read().splitlines()
        entries = [n for n, x in enumerate(lines) if x and not x.startswith("#") and len(x.split()) == 2]
        self.assertEqual(len(entries), 3, lines)
        aged_uid = lines[entries[0]].split()[0]
        old = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 10 * 86400))
        lines[entries[0]] = f"{aged_uid} {old}"
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.dovecot.put(box, message("keep", 3), "1700000003.M3P1.test")
        self.collect(server)
        self.assertEqual(self.wait_routed(server, 4), wanted + ["keep-3@far.example"])
        self.assertEqual(len(self.dovecot.messages(box)), 4)  # 3 kept + the large one

        # The deleted message's id stays while the server may only have left it out of a listing...
        self.collect(server)
        entries = self.uidl_entries(path)
        self.assertEqual(len(entries), 5, entries)
        missing = [x for x in entries if " missing " in x]
        self.assertEqual(len(missing), 1, entries)
        self.assertTrue(missing[0].startswith(f"{aged_uid} {old} missing 1 "), missing)
        # ...and is forgotten once it has been missing long enough.
        self.age_missing(path)
        self.collect(server)
        with open(path) as f:
            text = f.read()
        self.assertNotIn(aged_uid + " ", text)
        self.assertEqual(len([x for x in text.splitlines() if x and not x.startswith("#")]), 4, text)
        self.assertEqual(server.log_text().count("Принято сообщение"), 4)
        self.assertEqual(server.log_text().count(TOO_LARGE), 1)
        self.assertEqual(server.stop(), 0)


class KilledWhileFetchingTest(DovecotTestCase):
    MESSAGES = 300
    KILLS = 12

    def test_killed_at_random_moments_every_message_arrives_exactly_once(self):
        box = "bulkbox"
        seed = int(os.environ.get("MV_KILL_SEED", "1717"))
        rng = random.Random(seed)
        for n in range(self.MESSAGES):
            self.dovecot.put(box, message("bulk", n), f"{1700000000 + n}.M{n}P1.test")
        server = self.start_server(account(self.dovecot.pop3_port, box, self.PASSWORDS[box], "alice"))
        server.config = None  # restarts keep the saved file, whose run counter names the messages apart
        ports = [self.dovecot.pop3_port, self.dovecot.second_pop3_port]
        kills = 0
        for _ in range(self.KILLS):
            if not self.dovecot.messages(box):
                break
            # The kill comes at a random moment after the job has asked for the list, so that it
            # lands in the fetch itself and not in Dovecot's login.
            asked = len(re.findall(r" UIDL\r?$", server.log_text(), re.M))
            server.process.send_signal(signal.SIGUSR1)
            server.wait_for(lambda: len(re.findall(r" UIDL\r?$", server.log_text(), re.M)) > asked, timeout=30,
                            what="the job to ask for the list")
            time.sleep(rng.uniform(0, 0.6))
            server.process.send_signal(signal.SIGKILL)
            server.process.wait(20)
            kills += 1
            server.stop()
            # The account moves to the provider's other port while what the kill cut short waits:
            # messages fetched and not yet deleted, maybe one staged and not yet committed.
            self.move_account(server, ports[kills % 2])
            server.start()
        self.assertGreaterEqual(kills, 3, f"the fetch ended before the kills (seed {seed})")
        self.assertGreater(server.log_text().count("Принято сообщение"), 0, f"no kill came during a fetch (seed {seed})\n" + server.log_text()[-4000:])
        # A last run finishes what the kills left.
        self.collect(server, timeout=120)
        self.assertEqual(self.dovecot.messages(box), [], f"seed {seed}\n" + server.log_text()[-3000:])
        wanted = sorted(f"bulk-{n}@far.example" for n in range(self.MESSAGES))
        got = self.wait_routed(server, self.MESSAGES)
        self.assertEqual(len(got), len(set(got)), f"duplicates (seed {seed})")
        self.assertEqual(got, wanted, f"seed {seed}")
        self.assertEqual(server.stop(), 0)


class MovedAccountTest(DovecotTestCase):
    def test_the_files_of_an_earlier_version_are_taken_over_when_the_port_changes(self):
        box = "movebox"
        for n in range(4):
            self.dovecot.put(box, message("move", n), f"{1700000000 + n}.M{n}P1.test")
        uids = self.dovecot.uidls(box)
        server = h.Server(BINARY, config=lambda srv: p.server_config(
            srv, extra_accounts=["alice"], extra_records=[p.collector(
                account(self.dovecot.second_pop3_port, box, self.PASSWORDS[box], "alice", leave=True))]))
        self.addCleanup(server.cleanup)
        self.addCleanup(server.stop)
        # What an earlier version left, fetching on the first port, when it was killed between
        # staging move-2 and committing it; then the account moved to the second port.
        old_file, staged_message, staged_envelope = old_uidl_names("127.0.0.1", self.dovecot.pop3_port, box)
        fetched = utc(3600)
        with open(server.path(old_file), "w") as f:
            f.write(f"# ids\n{uids['move-0@far.example']} {fetched}\n{uids['move-1@far.example']} {fetched}\n"
                    f"{uids['move-2@far.example']} {fetched} pending ZZ900001\n")
        inbound = server.path("Mail", "Inbound")
        os.makedirs(inbound)
        with open(os.path.join(inbound, "ZZ900001" + staged_message), "wb") as f:
            f.write(message("move", 2).replace(b"\n", b"\r\n"))
        with open(os.path.join(inbound, "ZZ900001" + staged_envelope), "wb") as f:
            f.write(b"far2@far.example\r\nalice\r\n")
        server.start()

        self.collect(server)
        wanted = ["move-2@far.example", "move-3@far.example"]
        self.assertEqual(self.wait_routed(server, 2), wanted)
        log = server.log_text()
        self.assertIn("Сообщение ZZ900001, принятое до сбоя, помещено во входящую очередь", log)
        self.assertEqual(log.count("Принято сообщение"), 1, log)  # move-3
        self.assertRegex(log, "Список принятых сообщений .*" + re.escape(old_file) + " перенесён в ")
        path = self.uidl_file(server)
        self.assertEqual(os.path.basename(path), uidl_file_name("127.0.0.1", box))
        self.assertEqual(sorted(x.split()[0] for x in self.uidl_entries(path)), sorted(uids.values()))
        self.assertEqual([x for x in self.uidl_entries(path) if " pending " in x], [])
        self.assertEqual(server.files("Mail", "Inbound"), [])

        # Back to the first port over a restart: nothing is fetched again, nothing deleted.
        server.stop()
        self.move_account(server, self.dovecot.pop3_port)
        server.config = None
        server.start()
        self.collect(server)
        self.assertEqual(server.log_text().count("Принято сообщение"), 1)
        self.assertEqual(len(self.dovecot.messages(box)), 4)
        self.assertEqual(self.delivered(server), wanted)
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    CTL = os.path.join(os.path.dirname(os.path.abspath(BINARY)), "mervanectl")
    unittest.main(verbosity=2)
