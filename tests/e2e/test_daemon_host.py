"""The daemon keeps answering its signals while a send job hangs on its relay: a reload is applied
at once (the job keeps the settings it started with), the state is reported, and a stop ends the
daemon promptly with the queue as it was."""

import os
import signal
import socket
import sys
import time
import unittest

import mvpeers as p
from test_stop import LONG_TIMEOUT, ScriptedPeer, StopTestCase

BINARY = None
RELOADED = "Конфигурация перечитана"


def next_notification(server, timeout=10):
    server.notify.settimeout(timeout)
    try:
        return server.notify.recv(4096).decode()
    except socket.timeout:
        return None


class SignalsDuringAHangingSendJobTest(StopTestCase):
    def test_reload_state_and_stop_are_answered_while_the_relay_hangs(self):
        relay = ScriptedPeer(b"220 relay.test ESMTP\r\n",
                             [b"250 relay.test\r\n", b"250 OK\r\n", b"250 OK\r\n", b"354 go ahead\r\n"])
        self.addCleanup(relay.close)
        server = self.start_server([p.relay_client(relay.port, timeout=LONG_TIMEOUT, use_auth=False)])
        stored = self.queue(server, 2)
        server.process.send_signal(signal.SIGUSR1)
        self.assertTrue(relay.stalled.wait(30), "the relay job did not reach DATA")

        # The reload does not wait for the job.
        server.process.send_signal(signal.SIGHUP)
        server.wait_for(lambda: RELOADED in server.log_text(), timeout=5, what="the reload")
        server.process.send_signal(signal.SIGUSR2)
        self.assertEqual(next_notification(server), "READY=1\nSTATUS=Running")

        server.process.send_signal(signal.SIGTERM)
        stopping = next_notification(server)
        self.assertIsNotNone(stopping)
        self.assertTrue(stopping.startswith("STOPPING=1\n"), stopping)
        self.assertEqual(server.process.wait(5), 0, "the stop waited for the hanging relay")
        self.assert_queue_intact(server, stored)


if __name__ == "__main__":
    import test_stop

    BINARY = test_stop.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
