"""Where a command line ends, seen by a raw client of the real binary: a line whose CR LF begins
within the 8192-byte limit is one command however the reads split it, and each line gets one
reply, on the SMTP and the POP3 server alike."""

import socket
import sys
import time
import unittest

import mvharness as h

BINARY = None
LIMIT = 8192


class LineEndsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = h.Server(BINARY, config=lambda s: h.default_config(s.folder, s.smtp_port, s.pop3_port)).start()
        cls.addClassCleanup(h.stop_and_remove, cls.server)

    def talk(self, port, pieces, replies):
        """Sends the pieces apart (so that the server reads them apart) and gives the reply lines."""
        with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
            reader = sock.makefile("rb")
            reader.readline()  # the greeting
            for piece in pieces:
                sock.sendall(piece)
                time.sleep(0.2)
            return [reader.readline().decode(errors="replace").rstrip("\r\n") for _ in range(replies)]

    def test_smtp_line_whose_line_end_straddles_the_limit_gets_one_reply(self):
        noop = b"NOOP" + b" " * (LIMIT - 1 - 4)  # LIMIT - 1 bytes: the CR is the last byte of a full buffer
        for pieces in ([noop + b"\r\nQUIT\r\n"], [noop + b"\r", b"\nQUIT\r\n"]):
            with self.subTest(split=len(pieces)):
                self.assertEqual(self.talk(self.server.smtp_port, pieces, 2),
                                 ["250 OK", "221 Service closing transmission channel"])

    def test_pop3_line_whose_line_end_straddles_the_limit_gets_one_reply(self):
        user = b"USER " + b"a" * (LIMIT - 1 - 5)
        replies = self.talk(self.server.pop3_port, [user + b"\r", b"\nQUIT\r\n"], 2)
        self.assertTrue(replies[1].startswith("+OK"), replies)


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
