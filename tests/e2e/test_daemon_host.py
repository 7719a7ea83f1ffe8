"""The daemon keeps answering its signals while a reload waits for a relay job to end, and a stop
asked during that reload lets it finish and then stops."""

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


class ReloadWaitingOnARelayJobTest(StopTestCase):
    def test_state_is_reported_during_the_reload_and_a_stop_waits_for_it(self):
        relay = ScriptedPeer(b"220 relay.test ESMTP\r\n",
                             [b"250 relay.test\r\n", b"250 OK\r\n", b"250 OK\r\n", b"354 go ahead\r\n"])
        self.addCleanup(relay.close)
        server = self.start_server([p.relay_client(relay.port, timeout=LONG_TIMEOUT, use_auth=False)])
        stored = self.queue(server, 2)
        server.process.send_signal(signal.SIGUSR1)
        self.assertTrue(relay.stalled.wait(30), "the relay job did not reach DATA")

        # The reload waits for the job, which waits on the relay.
        server.process.send_signal(signal.SIGHUP)
        time.sleep(1.0)
        self.assertNotIn(RELOADED, server.log_text())
        server.process.send_signal(signal.SIGUSR2)
        self.assertEqual(next_notification(server), "READY=1\nSTATUS=Running")

        server.process.send_signal(signal.SIGTERM)
        stopping = next_notification(server)
        self.assertIsNotNone(stopping)
        self.assertTrue(stopping.startswith("STOPPING=1\n"), stopping)
        time.sleep(0.5)
        self.assertIsNone(server.process.poll(), "the stop did not wait for the reload")

        # The relay hangs up: the job ends, the reload finishes, then the daemon stops.
        relay.close()
        self.assertEqual(server.process.wait(30), 0)
        self.assertIn(RELOADED, server.log_text())
        self.assert_queue_intact(server, stored)


if __name__ == "__main__":
    import test_stop

    BINARY = test_stop.BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
