"""No open relay: a client from outside the office's networks may hand over mail for local
recipients only, unless it authenticates. The outside client runs in a network namespace of this
test with a documentation address (198.51.100.0/24) on a veth pair, so its traffic never leaves
the machine."""

import os
import shutil
import subprocess
import sys
import textwrap
import unittest

import mvharness as h

BINARY = None
NS = f"mvrelay{os.getpid()}"
HOST_IF, PEER_IF = f"mvr{os.getpid() % 100000}a", f"mvr{os.getpid() % 100000}b"
HOST_IP, PEER_IP = "198.51.100.1", "198.51.100.2"


def run(*args):
    return subprocess.run(args, capture_output=True, text=True)


def make_namespace():
    steps = [
        ["ip", "netns", "add", NS],
        ["ip", "link", "add", HOST_IF, "type", "veth", "peer", "name", PEER_IF],
        ["ip", "link", "set", PEER_IF, "netns", NS],
        ["ip", "addr", "add", f"{HOST_IP}/24", "dev", HOST_IF],
        ["ip", "link", "set", HOST_IF, "up"],
        ["ip", "netns", "exec", NS, "ip", "addr", "add", f"{PEER_IP}/24", "dev", PEER_IF],
        ["ip", "netns", "exec", NS, "ip", "link", "set", PEER_IF, "up"],
        ["ip", "netns", "exec", NS, "ip", "link", "set", "lo", "up"],
    ]
    for step in steps:
        result = run(*step)
        if result.returncode != 0:
            return result.stderr.strip() or "failed"
    return None


def remove_namespace():
    run("ip", "link", "del", HOST_IF)
    run("ip", "netns", "del", NS)


CLIENT = textwrap.dedent("""
    import smtplib, sys
    port, login = int(sys.argv[1]), sys.argv[2] == "login"
    client = smtplib.SMTP("%s", port, timeout=20)
    client.ehlo("outside.example")
    if login:
        client.login("alice", "%s")
    client.mail("stranger@outside.example")
    for rcpt in sys.argv[3:]:
        code, text = client.rcpt(rcpt)
        print(code, text.decode())
    client.quit()
""" % (HOST_IP, h.PASSWORD))


class RelayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("ip") is None or os.geteuid() != 0:
            h.unavailable("needs root and iproute2 for a network namespace")
        problem = make_namespace()
        if problem:
            remove_namespace()
            h.unavailable("no network namespace: " + problem)

    @classmethod
    def tearDownClass(cls):
        remove_namespace()

    def start_server(self, auth_required):
        config = lambda server: h.default_config(server.folder, server.smtp_port, server.pop3_port,
                                                 auth_required=auth_required, extra_accounts=["alice"])
        self.server = h.Server(BINARY, config=config).start()
        self.addCleanup(self.server.cleanup)
        self.addCleanup(lambda: self.assertEqual(self.server.stop(), 0))

    def outside(self, login, *recipients):
        result = subprocess.run(["ip", "netns", "exec", NS, sys.executable, "-c", CLIENT,
                                 str(self.server.smtp_port), "login" if login else "anon", *recipients],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.splitlines()

    def test_outside_client_may_not_relay(self):
        self.start_server(auth_required=False)
        replies = self.outside(False, "victim@far.example", "alice@office.test", "postmaster")
        self.assertEqual(replies, ["550 Relaying denied", "250 OK - Recipient <alice@office.test>",
                                   "250 OK - Recipient <postmaster>"])
        self.server.wait_for(lambda: "Отказано в пересылке на <victim@far.example> клиенту [198.51.100.2]"
                             in self.server.log_text(), what="the refusal in the log")

    def test_authenticated_outside_client_may_relay(self):
        self.start_server(auth_required=True)
        self.assertEqual(self.outside(True, "friend@far.example"), ["250 OK - Recipient <friend@far.example>"])


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
