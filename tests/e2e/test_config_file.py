"""The configuration file under real faults: a full disk when the daemon starts, a file cut short,
and several writers at once. The real daemon and the real mervanectl in temporary program folders."""

import os
import shutil
import smtplib
import subprocess
import sys
import tempfile
import time
import unittest

import mvharness as h

BINARY = None
CTL = None


def good_config(server, run_prefix="0AB"):
    return h.config_file(
        run_prefix=run_prefix,
        domain=(h.s(1, h.DOMAIN), h.s(2, "postmaster")),
        # No free-space floor: the full-disk test runs on a tmpfs of a few MiB.
        smtp=(h.i32(1, server.smtp_port), h.i32(8, 0)),
        pop3=(h.i32(1, server.pop3_port),),
        accounts=[h.account("Администратор", "postmaster", h.PASSWORD, "Mail/Mailbox/postmaster/"),
                  h.account("Начальник", "boss", "boss-pw", "Mail/Mailbox/boss/")],
    )


def run_until_exit(server, timeout=15):
    """Runs the daemon of server's folder and waits for it to end by itself; (exit code, stderr)."""
    shutil.copy(BINARY, server.path("MervaneMS"))
    process = subprocess.Popen([server.path("MervaneMS"), "-service"], cwd="/", stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               env=dict(os.environ, **server.env))
    try:
        _, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise AssertionError("the daemon started instead of refusing")
    return process.returncode, err.decode("utf-8", "replace")


def ctl(folder, *args, stdin=b"", timeout=60):
    result = subprocess.run([CTL, "--folder", folder, *args], input=stdin, capture_output=True, timeout=timeout)
    return result.returncode, result.stdout.decode(), result.stderr.decode()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def leftovers(folder):
    return [name for name in os.listdir(folder) if ".~" in name]


class FullDiskTest(unittest.TestCase):
    def send(self, server, count):
        with smtplib.SMTP("127.0.0.1", server.smtp_port, timeout=20) as client:
            for i in range(count):
                client.sendmail("sender@remote.example", [f"postmaster@{h.DOMAIN}"],
                                f"Subject: message {i}\r\n\r\nbody {i}\r\n".encode())

    def mailbox(self, server):
        folder = server.path("Mail", "Mailbox", "postmaster")
        return {name: read(os.path.join(folder, name)) for name in server.files("Mail", "Mailbox", "postmaster",
                                                                                 suffix=".msg")}

    def test_a_start_that_cannot_save_its_run_prefix_refuses_and_no_message_is_replaced(self):
        folder = tempfile.mkdtemp(prefix="mervane-full-")
        size = os.path.getsize(BINARY) + 4 * 1024 * 1024
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs", folder], check=True)
        server = h.Server(BINARY, keep_folder=folder, config=lambda s: good_config(s, run_prefix="000"))
        try:
            server.start()
            self.send(server, 3)
            server.wait_for(lambda: len(self.mailbox(server)) == 3, what="three delivered messages")
            self.assertEqual(server.stop(), 0)
            first_run = self.mailbox(server)
            self.assertEqual(h.read_config(server.path("MervaneMS.cfg")).string(1), "001")

            filler = server.path("filler")
            with open(filler, "wb") as f:
                try:
                    while True:
                        f.write(b"\0" * 65536)
                        f.flush()
                except OSError:
                    pass
            code, err = run_until_exit(server)
            self.assertNotEqual(code, 0)
            self.assertIn("Сервер не запущен: не удалось сохранить конфигурацию в файл "
                          + server.path("MervaneMS.cfg"), err)
            self.assertIn("Не удалось сохранить конфигурацию в файл " + server.path("MervaneMS.cfg"), err)
            self.assertEqual(h.read_config(server.path("MervaneMS.cfg")).string(1), "001")
            self.assertEqual(leftovers(folder), [])

            os.remove(filler)
            server.config = None
            server.start()
            self.assertEqual(h.read_config(server.path("MervaneMS.cfg")).string(1), "002")
            self.send(server, 3)
            server.wait_for(lambda: len(self.mailbox(server)) == 6, what="six messages")
            self.assertEqual(server.stop(), 0)
            mailbox = self.mailbox(server)
            for name, content in first_run.items():
                self.assertEqual(mailbox[name], content, name)
        finally:
            server.stop()
            subprocess.run(["umount", folder], check=False)
            os.rmdir(folder)


class CutFileTest(unittest.TestCase):
    def cut_lengths(self, good):
        return [0, 3, 13, 14, 15, len(good) // 2, len(good) - 1]

    def test_daemon_uses_the_previous_copy_or_refuses_without_one(self):
        probe = h.Server(BINARY)
        good = good_config(probe)
        probe.cleanup()
        for length in self.cut_lengths(good):
            for with_backup in (False, True):
                with self.subTest(length=length, with_backup=with_backup):
                    server = h.Server(BINARY)
                    try:
                        good = good_config(server)
                        cut = good[:length]
                        server.write_config(cut)
                        if with_backup:
                            with open(server.path("MervaneMS.cfg.bak"), "wb") as f:
                                f.write(good)
                            server.start()
                            self.assertEqual(server.stop(), 0)
                            self.assertEqual(read(server.path("MervaneMS.cfg.damaged")), cut)
                            config = h.read_config(server.path("MervaneMS.cfg"))
                            self.assertEqual(config.string(1), "0AC")
                            self.assertEqual([a.string(2) for a in config.component(9).items(1)],
                                             ["postmaster", "boss"])
                            self.assertIn(f"Файл конфигурации {server.path('MervaneMS.cfg')} повреждён и сохранён как "
                                          f"{server.path('MervaneMS.cfg.damaged')}; загружена предыдущая копия "
                                          f"{server.path('MervaneMS.cfg.bak')}", server.log_text())
                            self.assertFalse(os.path.exists(server.path("initial-password.txt")))
                        else:
                            code, err = run_until_exit(server)
                            self.assertNotEqual(code, 0)
                            self.assertIn(f"Файл конфигурации {server.path('MervaneMS.cfg')} повреждён, а исправной "
                                          f"копии {server.path('MervaneMS.cfg.bak')} нет", err)
                            self.assertIn("Сервер не запущен: файл конфигурации", err)
                            self.assertEqual(read(server.path("MervaneMS.cfg")), cut)
                            self.assertFalse(os.path.exists(server.path("MervaneMS.cfg.damaged")))
                            self.assertFalse(os.path.exists(server.path("MervaneMS.cfg.bak")))
                            self.assertFalse(os.path.exists(server.path("initial-password.txt")))
                    finally:
                        server.stop()
                        server.cleanup()

    def test_mervanectl_behaves_as_the_daemon(self):
        folder = tempfile.mkdtemp(prefix="mervane-ctl-")
        try:
            probe = h.Server(BINARY, keep_folder=folder)
            good = good_config(probe)
            for length in self.cut_lengths(good):
                with self.subTest(length=length):
                    for name in ("MervaneMS.cfg.bak", "MervaneMS.cfg.damaged"):
                        if os.path.exists(os.path.join(folder, name)):
                            os.remove(os.path.join(folder, name))
                    cut = good[:length]
                    with open(os.path.join(folder, "MervaneMS.cfg"), "wb") as f:
                        f.write(cut)
                    code, out, err = ctl(folder, "account", "list")
                    self.assertEqual(code, 3, err)
                    self.assertIn("повреждён, а исправной копии", err)
                    self.assertEqual(read(os.path.join(folder, "MervaneMS.cfg")), cut)

                    with open(os.path.join(folder, "MervaneMS.cfg.bak"), "wb") as f:
                        f.write(good)
                    code, out, err = ctl(folder, "account", "list")
                    self.assertEqual(code, 0, err)
                    self.assertIn("boss: ", out)
                    self.assertIn("mervanectl: warning: Файл конфигурации", err)
                    self.assertEqual(read(os.path.join(folder, "MervaneMS.cfg.damaged")), cut)
                    self.assertEqual(read(os.path.join(folder, "MervaneMS.cfg")), good)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


class RestoredSettingsTest(unittest.TestCase):
    """Settings restored from a copy (by the start itself after a damaged file, or by an
    administrator) never send the names of new mail back to names already used."""

    def names(self, server):
        return set(server.files("Mail", "Mailbox", "postmaster", suffix=".msg"))

    def run_and_send(self, server, count):
        server.start()
        before = self.names(server)
        FullDiskTest.send(self, server, count)
        server.wait_for(lambda: len(self.names(server)) == len(before) + count, timeout=30,
                        what=f"{count} more delivered messages")
        self.assertEqual(server.stop(), 0)
        return self.names(server) - before

    def test_new_mail_never_takes_a_name_already_used(self):
        server = h.Server(BINARY, config=lambda s: good_config(s, run_prefix="000"))
        try:
            server.write_config(server.config(server))
            server.config = None
            old_copy = read(server.path("MervaneMS.cfg"))  # what an administrator kept aside
            first = self.run_and_send(server, 2)
            second = self.run_and_send(server, 2)  # its start kept the first run's file as ".bak"

            # The start's own recovery: a file cut short, the ".bak" of the first run taken instead.
            whole = read(server.path("MervaneMS.cfg"))
            with open(server.path("MervaneMS.cfg"), "wb") as f:
                f.write(whole[:-1])
            third = self.run_and_send(server, 2)
            self.assertIn("загружена предыдущая копия", server.log_text())

            # The administrator's copy from before the first run.
            with open(server.path("MervaneMS.cfg"), "wb") as f:
                f.write(old_copy)
            fourth = self.run_and_send(server, 2)

            runs = [first, second, third, fourth]
            self.assertEqual(len(set().union(*runs)), 8, runs)
            prefixes = [{name[:3] for name in run} for run in runs]
            self.assertEqual(prefixes, [{"001"}, {"002"}, {"003"}, {"004"}])
            self.assertNotIn("занят другим сообщением", server.log_text())
            with open(server.path("MervaneMS.run")) as f:
                self.assertEqual(f.read(), "004\n")
            self.assertEqual(h.read_config(server.path("MervaneMS.cfg")).string(1), "004")
        finally:
            server.stop()
            server.cleanup()


class ConcurrentWritersTest(unittest.TestCase):
    def test_parallel_account_adds_and_a_starting_daemon_lose_nothing(self):
        server = h.Server(BINARY, config=lambda s: good_config(s, run_prefix="000"))
        try:
            server.write_config(server.config(server))
            server.config = None
            names = [f"user{i:02}" for i in range(24)]
            processes = []
            for name in names:
                process = subprocess.Popen([CTL, "--folder", server.folder, "account", "add", name, f"FullName=User {name}"],
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                # Every password is there at once, so the commands all race for the lock.
                process.stdin.write(b"pw-" + name.encode() + b"\n")
                process.stdin.close()
                processes.append(process)
                if name == names[len(names) // 2]:
                    server.start()
            for process in processes:
                code = process.wait(60)
                err = process.stderr.read().decode()
                process.stdout.close()
                process.stderr.close()
                self.assertEqual(code, 0, err)
            self.assertEqual(server.stop(), 0)
            config = h.read_config(server.path("MervaneMS.cfg"))
            self.assertEqual(config.string(1), "001", "the daemon's run prefix was kept by every later writer")
            stored = sorted(a.string(2) for a in config.component(9).items(1))
            self.assertEqual(stored, sorted(["postmaster", "boss"] + names))
            self.assertEqual(leftovers(server.folder), [])
        finally:
            server.stop()
            server.cleanup()

    def test_an_open_password_prompt_holds_up_no_writer(self):
        server = h.Server(BINARY, config=lambda s: good_config(s, run_prefix="000"))
        prompt = None
        try:
            server.write_config(server.config(server))
            server.config = None
            prompt = subprocess.Popen([CTL, "--folder", server.folder, "account", "add", "waiting", "FullName=W"],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            server.wait_for(lambda: reading_standard_input(prompt.pid), what="mervanectl waiting for its password")
            # With the prompt still open, another writer finishes and the daemon starts.
            code, _, err = ctl(server.folder, "set", "smtp.MaxRecipients", "77", timeout=30)
            self.assertEqual(code, 0, err)
            server.start()
            self.assertEqual(server.stop(), 0)
            out, err = prompt.communicate(b"pw-waiting\n", timeout=60)
            self.assertEqual(prompt.returncode, 0, err.decode())
            config = h.read_config(server.path("MervaneMS.cfg"))
            self.assertIn("waiting", [a.string(2) for a in config.component(9).items(1)])
            self.assertEqual(config.string(1), "001", "the daemon's save was kept")
        finally:
            if prompt is not None and prompt.poll() is None:
                prompt.kill()
                prompt.communicate()
            server.stop()
            server.cleanup()


def reading_standard_input(pid):
    """Whether the process is blocked in read(2) on its descriptor 0 (x86-64: system call 0)."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            fields = f.read().split()
    except OSError:
        return False
    return fields[:2] == ["0", "0x0"]


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    CTL = os.path.join(os.path.dirname(os.path.abspath(BINARY)), "mervanectl")
    unittest.main(verbosity=2)
