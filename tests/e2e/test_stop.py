"""SIGTERM stops the daemon at once while client jobs wait on slow peers: a relay that stops
reading in the middle of a message, a POP3 mailbox that stalls in the middle of a message, and a
name service that never answers. The queue and the inbound spool are left as they were.

The peers are scripted here on loopback. The name service case runs the daemon in a mount and
network namespace of its own, where /etc/resolv.conf names 127.0.0.1 and a UDP socket on port 53
takes the queries and never answers."""

import os
import shutil
import signal
import socket
import sys
import threading
import time
import unittest

import mvharness as h
import mvpeers as p

BINARY = None
# Far below the clients' time-outs (which the configurations set to ten minutes) and the name
# service's: only a prompt stop ends within it.
PROMPT = 3.0
LONG_TIMEOUT = 600000


class ScriptedPeer:
    """One connection on a loopback port: greets, answers the script's commands in order, and
    then stays silent (reads nothing more) until the test ends it."""

    def __init__(self, greeting, replies, after=b""):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(60)
        self.port = self.listener.getsockname()[1]
        self.greeting, self.replies, self.after = greeting, replies, after
        self.stalled = threading.Event()
        self.done = threading.Event()
        self.received = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        with connection:
            connection.settimeout(60)
            # A small receive buffer, so that a sender fills it soon.
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            connection.sendall(self.greeting)
            buffer = b""
            for reply in self.replies:
                while b"\r\n" not in buffer:
                    chunk = connection.recv(4096)
                    if not chunk:
                        return
                    buffer += chunk
                line, buffer = buffer.split(b"\r\n", 1)
                self.received.append(line.decode(errors="replace"))
                connection.sendall(reply)
            connection.sendall(self.after)
            self.stalled.set()
            self.done.wait(60)

    def close(self):
        self.done.set()
        self.listener.close()
        self.thread.join(10)


def stopped_promptly(server):
    """SIGTERM, then whether the process ended within PROMPT seconds; it is killed otherwise."""
    start = time.monotonic()
    server.process.send_signal(signal.SIGTERM)
    try:
        server.exit_code = server.process.wait(PROMPT)
    except Exception:
        server.process.kill()
        server.exit_code = server.process.wait()
        return False, time.monotonic() - start
    return True, time.monotonic() - start


class StopTestCase(unittest.TestCase):
    def start_server(self, records, server_class=h.Server):
        server = server_class(BINARY, config=lambda srv: p.server_config(srv, extra_records=records))
        self.addCleanup(server.cleanup)
        self.addCleanup(server.stop)
        return server.start()

    def queue(self, server, count):
        folder = server.path("Mail", "Outbound")
        os.makedirs(folder, exist_ok=True)
        stored = {}
        for n in range(count):
            name = f"Q{n:07d}"
            envelope = f"s{n}@office.test\r\nr{n}@far.example\r\n".encode()
            # A body large enough to fill the socket buffers of a relay that does not read.
            message = f"Subject: {n}\r\n\r\n".encode() + (b"x" * 998 + b"\r\n") * 4000
            with open(os.path.join(folder, name + ".inf"), "wb") as f:
                f.write(envelope)
            with open(os.path.join(folder, name + ".msg"), "wb") as f:
                f.write(message)
            stored[name] = (envelope, message)
        return stored

    def assert_queue_intact(self, server, stored):
        folder = server.path("Mail", "Outbound")
        self.assertEqual(server.files("Mail", "Outbound", suffix=".bad"), [])
        for name, (envelope, message) in stored.items():
            with open(os.path.join(folder, name + ".inf"), "rb") as f:
                self.assertEqual(f.read(), envelope, name)
            with open(os.path.join(folder, name + ".msg"), "rb") as f:
                self.assertEqual(f.read(), message, name)


class StopTest(StopTestCase):
    def test_stop_during_a_relay_job_whose_relay_stops_reading(self):
        relay = ScriptedPeer(b"220 relay.test ESMTP\r\n",
                             [b"250 relay.test\r\n", b"250 OK\r\n", b"250 OK\r\n", b"354 go ahead\r\n"])
        self.addCleanup(relay.close)
        server = self.start_server([p.relay_client(relay.port, timeout=LONG_TIMEOUT, use_auth=False)])
        stored = self.queue(server, 3)
        server.process.send_signal(signal.SIGUSR1)
        self.assertTrue(relay.stalled.wait(30), "the relay job did not reach DATA")
        time.sleep(0.5)  # the message fills the buffers; the job now waits to write
        prompt, took = stopped_promptly(server)
        self.assertTrue(prompt, f"the daemon took {took:.1f} s to stop")
        self.assertEqual(server.exit_code, 0)
        self.assertEqual(relay.received[0], "EHLO office.test")
        self.assertRegex(relay.received[1], r"^MAIL FROM:<s\d@office\.test>$")
        self.assert_queue_intact(server, stored)
        self.assertNotIn("Отправлено сообщение", server.log_text())

    def test_stop_during_a_collection_whose_mailbox_stalls(self):
        mailbox = ScriptedPeer(b"+OK ready\r\n", [b"+OK\r\n", b"+OK logged in\r\n", b"+OK\r\n1 a1\r\n2 a2\r\n.\r\n",
                                                  b"+OK\r\n"],
                               after=b"From: far@far.example\r\n\r\nthe first half of the bo")
        self.addCleanup(mailbox.close)
        account = p.collector_account(mailbox.port, "user", "pw", "postmaster", timeout=LONG_TIMEOUT)
        server = self.start_server([p.collector(account)])
        server.process.send_signal(signal.SIGUSR1)
        self.assertTrue(mailbox.stalled.wait(30), "the collector job did not reach RETR")
        self.assertEqual(mailbox.received[-1], "RETR 1")
        prompt, took = stopped_promptly(server)
        self.assertTrue(prompt, f"the daemon took {took:.1f} s to stop")
        self.assertEqual(server.exit_code, 0)
        # Nothing of the half-received message is left, and nothing was routed.
        self.assertEqual(server.files("Mail", "Inbound"), [])
        self.assertEqual(server.files("Mail", "Mailbox", "postmaster", suffix=".msg"), [])


class SilentNameServiceServer(h.Server):
    """The daemon in namespaces of its own whose name service never answers: a wrapper program
    takes the daemon's place, sets the namespaces up and then becomes the daemon (same process)."""

    WRAPPER = r'''#!/usr/bin/env -S unshare --mount --net python3
import os, socket, subprocess, sys
here = os.path.dirname(os.path.abspath(__file__))
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
subprocess.run(["mount", "--make-rprivate", "/"], check=True)
subprocess.run(["mount", "--bind", os.path.join(here, "resolv.conf"), "/etc/resolv.conf"], check=True)
hosts = os.path.join(here, "hosts")
subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
# Takes the queries and never answers; the daemon keeps it open.
silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
silent.bind(("127.0.0.1", 53))
silent.set_inheritable(True)
os.execv(os.path.join(here, "MervaneMS.real"), [os.path.join(here, "MervaneMS.real")] + sys.argv[1:])
'''

    def start(self, timeout=20):
        shutil.copy(self.binary, self.path("MervaneMS.real"))
        with open(self.path("resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:30 attempts:5\n")
        with open(self.path("hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n")
        wrapper = self.path("wrapper.py")
        with open(wrapper, "w") as f:
            f.write(self.WRAPPER)
        os.chmod(wrapper, 0o755)
        self.binary = wrapper
        return super().start(timeout)


class StopDuringNameResolutionTest(StopTestCase):
    def test_stop_while_the_relay_name_does_not_resolve(self):
        server = self.start_server(
            [p.relay_client(25, host="relay.provider.test", timeout=LONG_TIMEOUT, use_auth=False)],
            server_class=SilentNameServiceServer)
        stored = self.queue(server, 2)
        server.process.send_signal(signal.SIGUSR1)
        server.wait_for(lambda: "SMTP клиент запущен" in server.log_text(), timeout=30, what="the relay job")
        time.sleep(0.5)  # the job now waits for the name service
        prompt, took = stopped_promptly(server)
        self.assertTrue(prompt, f"the daemon took {took:.1f} s to stop")
        self.assertEqual(server.exit_code, 0)
        self.assert_queue_intact(server, stored)


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
