"""Start and stop of the real daemon in an empty program folder, and the configuration file as a
contract between the program and an independent reader and writer."""

import os
import re
import stat
import sys
import unittest

import mvharness as h

BINARY = None
LINE = re.compile(r"^(.)(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d) (.{8}) (.{4}) (.*)$")


class StartupTest(unittest.TestCase):
    def test_first_and_second_start_in_an_empty_folder(self):
        server = h.Server(BINARY, env={"MERVANE_INITIAL_PASSWORD": "first-pass"})
        try:
            server.start()
            self.assertEqual(server.stop(), 0)
            with open(server.path("MervaneMS.cfg"), "rb") as f:
                self.assertEqual(f.read(14), b"MRV10/156 \0\0\0\0")
            self.assertEqual(stat.S_IMODE(os.stat(server.path("MervaneMS.cfg")).st_mode), 0o600)
            for folder in ("Mail/Mailbox/postmaster", "Mail/Inbound", "Mail/Outbound"):
                self.assertTrue(os.path.isdir(server.path(folder)), folder)
            config = h.read_config(server.path("MervaneMS.cfg"))
            self.assertEqual(config.string(1), "001")
            accounts = config.component(9).items(1)
            self.assertEqual(len(accounts), 1)
            self.assertEqual(accounts[0].string(2), "postmaster")
            self.assertEqual(accounts[0].string(1), "Администратор")
            self.assertEqual(h.decode_string(accounts[0].raw(3)), "first-pass")
            self.assertFalse(os.path.exists(server.path("initial-password.txt")))

            log = server.log_text()
            self.assertTrue(log.endswith("\r\n\r\n"), "the run ends with an empty line")
            lines = [l for l in log.split("\r\n") if l]
            self.assertTrue(lines)
            for line in lines:
                match = LINE.match(line)
                self.assertIsNotNone(match, line)
                self.assertIn(match.group(3), ("MRV_APPL", "SMTPSERV", "POP3SERV", "ROUTER  ", "SCHEDULE"))
                self.assertEqual(line.index(match.group(5)), 35, "text starts at column 36")

            server.start()
            self.assertEqual(server.stop(), 0)
            config = h.read_config(server.path("MervaneMS.cfg"))
            self.assertEqual(config.string(1), "002")
            self.assertEqual(len(config.component(9).items(1)), 1, "no second administrator")
        finally:
            server.cleanup()

    def test_generated_password_goes_to_a_private_file(self):
        server = h.Server(BINARY, env={"MERVANE_INITIAL_PASSWORD": ""})
        try:
            server.start()
            self.assertEqual(server.stop(), 0)
            path = server.path("initial-password.txt")
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            with open(path) as f:
                password = f.read().strip()
            self.assertGreaterEqual(len(password), 12)
            account = h.read_config(server.path("MervaneMS.cfg")).component(9).items(1)[0]
            self.assertEqual(h.decode_string(account.raw(3)), password)
            self.assertNotIn(password, server.log_text())
            with open(server.path("stderr.txt"), "rb") as f:
                self.assertNotIn(password.encode(), f.read())
        finally:
            server.cleanup()

    def test_foreign_file_is_moved_aside(self):
        server = h.Server(BINARY, config=b"XYZ1 not a configuration")
        try:
            with open(server.path("MervaneMS.old"), "wb") as f:
                f.write(b"older backup")
            server.start()
            self.assertEqual(server.stop(), 0)
            with open(server.path("MervaneMS.old"), "rb") as f:
                self.assertEqual(f.read(), b"XYZ1 not a configuration")
            self.assertIn("Несовместимый файл конфигурации, переименован в " + server.path("MervaneMS.old"),
                          server.log_text())
            self.assertEqual(h.read_config(server.path("MervaneMS.cfg")).string(1), "001")
        finally:
            server.cleanup()

    def test_independent_writer_is_read_and_unknown_records_survive_reading(self):
        def config(server):
            data = h.config_file(
                run_prefix="0ZZ",
                domain=(h.s(1, "firma.example"), h.s(2, "boss"), h.s(99, "from a newer version")),
                smtp=(h.i32(1, server.smtp_port),),
                pop3=(h.i32(1, server.pop3_port),),
                accounts=[h.account("Начальник", "boss", "pw-boss", "Mail/Mailbox/boss/", external="boss@isp.example")],
            )
            # A skip count of 6 and six arbitrary bytes before the body.
            return data[:10] + b"\x06\0\0\0" + b"abcdef" + data[14:]

        server = h.Server(BINARY, config=config)
        try:
            server.start()
            self.assertEqual(server.stop(), 0)
            saved = h.read_config(server.path("MervaneMS.cfg"))
            self.assertEqual(saved.string(1), "100")
            domain = saved.component(2)
            self.assertEqual(domain.string(1), "firma.example")
            self.assertEqual(domain.string(2), "boss")
            self.assertEqual(saved.component(4).raw(1), server.smtp_port.to_bytes(4, "little"))
            accounts = saved.component(9).items(1)
            self.assertEqual([a.string(2) for a in accounts], ["boss"])
            self.assertEqual(h.decode_string(accounts[0].raw(3)), "pw-boss")
            self.assertEqual(accounts[0].string(10), "boss@isp.example")
            self.assertEqual(accounts[0].component(9).string(1), "Mail/Mailbox/boss/")
        finally:
            server.cleanup()


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
