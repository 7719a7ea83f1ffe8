"""Start and stop of the real daemon in an empty program folder, and the configuration file as a
contract between the program and an independent reader and writer."""

import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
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

    def test_the_initial_password_leaves_the_process_environment(self):
        # At the first start the password makes the administrator; at the second it is not needed.
        secret = "Env-Secret-42"
        server = h.Server(BINARY, env={"MERVANE_INITIAL_PASSWORD": secret})
        try:
            for run in ("first start", "accounts exist"):
                with self.subTest(run=run):
                    server.start()
                    with open(f"/proc/{server.process.pid}/environ", "rb") as f:
                        environ = f.read()
                    self.assertIn(b"NOTIFY_SOCKET=", environ, "the block read is the daemon's")
                    self.assertNotIn(secret.encode(), environ)
                    self.assertEqual(server.stop(), 0)
            account = h.read_config(server.path("MervaneMS.cfg")).component(9).items(1)[0]
            self.assertEqual(h.decode_string(account.raw(3)), secret)
        finally:
            server.stop()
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


class CommandLineTest(unittest.TestCase):
    """What the command line asks for, and nothing else: no server starts unless it is meant to."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="mervane-cmd-")
        self.binary = os.path.join(self.folder, "MervaneMS")
        shutil.copy(BINARY, self.binary)

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def run_binary(self, *args):
        try:
            result = subprocess.run([self.binary, *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
        except subprocess.TimeoutExpired:
            self.fail(f"{args} started the server")
        return result.returncode, result.stdout.decode(), result.stderr.decode()

    def test_help_version_and_wrong_arguments_start_nothing(self):
        cases = [
            (["--help"], 0, "Usage: MervaneMS", ""),
            (["-h"], 0, "Usage: MervaneMS", ""),
            (["--version"], 0, "MervaneMS 1.0\n", ""),
            (["-service", "--help"], 0, "Usage: MervaneMS", ""),
            (["--bogus"], 2, "", "unknown argument \"--bogus\""),
            (["-service", "extra"], 2, "", "unknown argument \"extra\""),
            (["/help"], 2, "", "Usage: MervaneMS"),
            (["--unit-folder", self.folder], 2, "", "--unit-folder goes with --install-service"),
            (["--install-service", "--unit-folder"], 2, "", "--unit-folder needs a folder"),
            (["--install-service", "--remove-service"], 2, "", "exclude each other"),
        ]
        for args, code, out, err in cases:
            with self.subTest(args=args):
                got_code, got_out, got_err = self.run_binary(*args)
                self.assertEqual(got_code, code, got_err)
                if code == 0:
                    self.assertTrue(got_out.startswith(out) if out != "MervaneMS 1.0\n" else got_out == out, got_out)
                    self.assertEqual(got_err, "")
                else:
                    self.assertEqual(got_out, "")
                    self.assertIn(err, got_err)
                    self.assertIn("Usage: MervaneMS", got_err)
        self.assertEqual(sorted(os.listdir(self.folder)), ["MervaneMS"], "nothing of a server was made")

    def test_usage_names_every_switch(self):
        _, out, _ = self.run_binary("--help")
        for switch in ("-service", "/service", "--install-service", "--remove-service", "--unit-folder DIR",
                       "--help", "-h", "--version"):
            self.assertIn(switch, out)

    def test_service_switch_in_any_letter_case_starts_the_daemon(self):
        server = h.Server(BINARY, config=lambda s: h.default_config(s.folder, s.smtp_port, s.pop3_port))
        try:
            shutil.copy(BINARY, server.path("MervaneMS"))
            server.write_config(server.config(server))
            notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            notify.bind(server.path("notify.sock"))
            notify.settimeout(20)
            env = dict(os.environ, NOTIFY_SOCKET=server.path("notify.sock"))
            process = subprocess.Popen([server.path("MervaneMS"), "/SeRvIcE"], env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                message = ""
                while "READY=1" not in message:
                    message = notify.recv(4096).decode()
                process.send_signal(signal.SIGTERM)
                self.assertEqual(process.wait(20), 0)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
                notify.close()
        finally:
            server.cleanup()


class OneCopyPerFolderTest(unittest.TestCase):
    def test_second_copy_in_the_same_folder_refuses_and_names_the_first(self):
        server = h.Server(BINARY, config=lambda s: h.default_config(s.folder, s.smtp_port, s.pop3_port))
        try:
            server.start()
            with open(server.path("MervaneMS.cfg"), "rb") as f:
                config_before = f.read()
            try:
                second = subprocess.run([server.path("MervaneMS"), "-service"], stdin=subprocess.DEVNULL,
                                        capture_output=True, timeout=10)
            except subprocess.TimeoutExpired:
                self.fail("a second copy runs in the same folder")
            self.assertEqual(second.returncode, 1)
            self.assertEqual(second.stderr.decode(),
                             f"MervaneMS: another copy (process {server.process.pid}) is already running in "
                             f"{server.folder}/\n")
            with open(server.path("MervaneMS.cfg"), "rb") as f:
                self.assertEqual(f.read(), config_before)
            self.assertIsNone(server.process.poll(), "the first copy keeps running")
            with socket.create_connection(("127.0.0.1", server.smtp_port), timeout=10) as sock:
                self.assertTrue(sock.recv(1024).startswith(b"220 "))
            self.assertEqual(server.stop(), 0)
            # Once the first has stopped, the folder is free again.
            server.start()
            self.assertEqual(server.stop(), 0)
        finally:
            server.stop()
            server.cleanup()


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
