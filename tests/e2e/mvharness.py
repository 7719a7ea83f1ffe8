"""Test harness for end-to-end tests: the real MervaneMS binary in a temporary program folder.

The configuration file is written here by an independent writer of the stored format (length
prefixes, record ids, nested record sets), so the tests also hold the binary to that format.
The server is started with -service and NOTIFY_SOCKET pointing at a socket of ours; READY=1 is the
ready signal, so no test sleeps while waiting for the server.
"""

import functools
import os
import random
import shutil
import signal
import smtplib
import socket
import struct
import subprocess
import tempfile
import time
import unittest

# ---- what a test needs from the machine ----


def unavailable(reason):
    """A peer, tool or privilege that a test needs is missing. The test is skipped on a developer's
    machine; with MV_REQUIRE_PEERS=1 (as CI sets it) it fails, so a broken setup never passes."""
    if os.environ.get("MV_REQUIRE_PEERS") == "1":
        raise AssertionError(f"{reason} (MV_REQUIRE_PEERS=1: required)")
    raise unittest.SkipTest(reason)


def needs(available, reason):
    """Decorator of one test: runs it when available is true, else unavailable(reason)."""

    def decorate(test):
        if available:
            return test

        @functools.wraps(test)
        def missing(*args, **kwargs):
            unavailable(reason)

        return missing

    return decorate


class FlushFaults:
    """Makes flushes of the real program fail as a failing disk would: the test library
    (tests/support/MvFaultFsync.cpp) preloaded into it reads the rules file at each flush. Pass env
    to the Server; then fail_folder, fail_folder_holding, fail_files and clear while it runs."""

    def __init__(self, folder):
        library = os.environ.get("MV_FAULT_FSYNC_LIBRARY", "")
        if not library or not os.path.exists(library):
            unavailable("the flush fault library is not built (MV_FAULT_FSYNC_LIBRARY)")
        self.rules = os.path.join(folder, "flush-faults.txt")
        self.lines = []
        self.write()
        asan = os.environ.get("ASAN_OPTIONS", "")
        # The library comes before the sanitizer's runtime in the preload list, which it tolerates.
        self.env = {"LD_PRELOAD": library, "MV_FAULT_FSYNC_RULES": self.rules,
                    "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"}

    def write(self):
        temporary = self.rules + ".new"
        with open(temporary, "w") as f:
            f.write("".join(line + "\n" for line in self.lines))
        os.replace(temporary, self.rules)

    @staticmethod
    def folder(path):
        return os.path.realpath(path) + "/"

    def fail_folder(self, path):
        self.lines.append(f"dir {self.folder(path)}")
        self.write()

    def fail_folder_holding(self, path, suffix):
        """The folder's flushes fail only while it holds a file whose name ends in suffix."""
        self.lines.append(f"dir-holding {self.folder(path)} {suffix}")
        self.write()

    def fail_files(self, prefix):
        self.lines.append(f"file {os.path.realpath(prefix)}")
        self.write()

    def clear(self):
        self.lines = []
        self.write()


# ---- the configuration format ----


def length_prefix(n):
    return bytes([n]) if n < 255 else b"\xff" + struct.pack("<i", n)


def record(rid, data):
    return bytes([rid]) + length_prefix(len(data)) + data


def record_set(*records):
    body = b"".join(records)
    return length_prefix(len(body)) + body


def component(rid, *records):
    # A nested component: its own record set, whose length prefix serves as the record's length.
    return bytes([rid]) + record_set(*records)


def s(rid, text):
    return record(rid, text.encode("utf-8"))


def b(rid, value):
    return record(rid, b"\x01" if value else b"\x00")


def i32(rid, value):
    return record(rid, struct.pack("<i", value))


def encode_string(text):
    data = text.encode("utf-8")
    t = bytearray(struct.pack("<H", len(data)) + data)
    while len(t) < 10:
        t.append(ord(str(random.randint(0, 9))))
    return bytes((((t[i - 1] + i) % 256) ^ (i % 256)) for i in range(1, len(t) + 1))


def decode_string(data):
    t = bytes(((data[i - 1] ^ (i % 256)) - i) % 256 for i in range(1, len(data) + 1))
    if len(t) < 2:
        return ""
    n = struct.unpack("<H", t[:2])[0]
    return t[2 : 2 + n].decode("utf-8")


def account(full_name, mailbox, password, folder, external="", pop3_allowed=True):
    return record_set(
        s(1, full_name),
        s(2, mailbox),
        record(3, encode_string(password)),
        b(5, pop3_allowed),
        component(9, s(1, folder)),
        s(10, external),
    )


def config_file(run_prefix="000", domain=(), log=(), smtp=(), pop3=(), ipfilter=(), accounts=None, router=(),
                extra_records=()):
    records = [s(1, run_prefix)]
    if domain:
        records.append(component(2, *domain))
    if log:
        records.append(component(3, *log))
    if smtp:
        records.append(component(4, *smtp))
    if pop3:
        records.append(component(5, *pop3))
    if ipfilter:
        records.append(component(8, *ipfilter))
    if accounts is not None:
        records.append(component(9, record(1, b"".join(accounts))))
    if router:
        records.append(component(12, *router))
    records.extend(extra_records)
    return b"MRV10/156 " + struct.pack("<i", 0) + record_set(*records)


class RecordSet:
    """Reads a record set the way the format says: last occurrence of an id wins."""

    def __init__(self, data, pos=0):
        self.data = data
        self.index = {}
        n, pos = self._length(pos)
        end = min(pos + n, len(data))
        while pos < end:
            rid = data[pos]
            self.index[rid] = pos + 1
            length, pos = self._length(pos + 1)
            pos += length

    def _length(self, pos):
        first = self.data[pos]
        if first != 255:
            return first, pos + 1
        return struct.unpack("<i", self.data[pos + 1 : pos + 5])[0], pos + 5

    def raw(self, rid):
        if rid not in self.index:
            return None
        n, pos = self._length(self.index[rid])
        return self.data[pos : pos + n]

    def string(self, rid):
        raw = self.raw(rid)
        return None if raw is None else raw.decode("utf-8")

    def component(self, rid):
        return RecordSet(self.data, self.index[rid]) if rid in self.index else None

    def items(self, rid):
        raw = self.raw(rid)
        result, pos = [], 0
        while raw is not None and pos < len(raw):
            item = RecordSet(raw, pos)
            result.append(item)
            n, start = item._length(pos)
            pos = start + n
        return result


def read_config(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"MRV1", data[:10]
    skip = struct.unpack("<i", data[10:14])[0]
    return RecordSet(data, 14 + skip)


# ---- the server ----


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


DOMAIN = "office.test"
PASSWORD = "Secret-1"


def smtp_answers(port):
    """Whether an SMTP server on loopback answers NOOP on port."""
    try:
        with smtplib.SMTP("127.0.0.1", port, timeout=5) as client:
            return client.noop()[0] == 250
    except (OSError, smtplib.SMTPException):
        return False


def default_config(folder, smtp_port, pop3_port, auth_required=False, extra_accounts=(), router=()):
    accounts = [account("Администратор", "postmaster", PASSWORD, "Mail/Mailbox/postmaster/")]
    accounts += [account(f"User {name}", name, PASSWORD, f"Mail/Mailbox/{name}/") for name in extra_accounts]
    return config_file(
        domain=(s(1, DOMAIN), s(2, "postmaster")),
        smtp=(i32(1, smtp_port), i32(2, 30000), b(3, auth_required)),
        pop3=(i32(1, pop3_port), i32(2, 30000)),
        accounts=accounts,
        router=router,
    )



def start_with_auth(binary, *extra_accounts):
    """A running server that wants authentication, with mailboxes for extra_accounts besides postmaster."""

    def config(server):
        return default_config(server.folder, server.smtp_port, server.pop3_port, auth_required=True,
                              extra_accounts=extra_accounts)

    return Server(binary, config=config).start()


def stop_and_remove(server):
    """Stops the server and removes its folder; an exit code other than 0 fails."""
    code = server.stop()
    server.cleanup()
    assert code == 0, code


class Server:
    """MervaneMS in a temporary program folder. Use as a context manager."""

    def __init__(self, binary, config=None, env=None, keep_folder=None):
        self.binary = binary
        self.folder = keep_folder or tempfile.mkdtemp(prefix="mervane-e2e-")
        self.smtp_port = free_port()
        self.pop3_port = free_port()
        self.config = config
        self.env = env or {}
        self.process = None
        self.exit_code = None

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def write_config(self, data):
        with open(self.path("MervaneMS.cfg"), "wb") as f:
            f.write(data)

    def start(self, timeout=20):
        shutil.copy(self.binary, self.path("MervaneMS"))
        if self.config is not None:
            self.write_config(self.config(self) if callable(self.config) else self.config)
        notify_path = self.path("notify.sock")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        notify.settimeout(timeout)
        env = dict(os.environ, NOTIFY_SOCKET=notify_path, **self.env)
        self.stderr = self.open_stderr()
        self.process = subprocess.Popen(
            [self.path("MervaneMS"), "-service"], cwd="/", env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=self.stderr)
        # The socket stays bound until stop: the daemon reports its stopping states there too.
        self.notify = notify
        self.notify_messages = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            message = notify.recv(4096).decode()
            self.notify_messages.append(message)
            if "READY=1" in message:
                break
        else:
            self.close_notify()
            raise TimeoutError("no READY=1")
        return self

    def open_stderr(self):
        """Where the daemon's standard error goes (a subclass may hand it a pipe)."""
        return open(self.path("stderr.txt"), "wb")

    def close_notify(self):
        notify = getattr(self, "notify", None)
        if notify is not None:
            notify.close()
            self.notify = None
            try:
                os.unlink(self.path("notify.sock"))
            except FileNotFoundError:
                pass

    def stop(self, timeout=20):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.exit_code = self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.exit_code = self.process.wait()
        elif self.process:
            self.exit_code = self.process.returncode
        if getattr(self, "stderr", None):
            self.stderr.close()
        self.close_notify()
        return self.exit_code

    def cleanup(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        self.cleanup()

    def log_text(self):
        try:
            with open(self.path("Log", "MervaneMS.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def files(self, *folder, suffix=""):
        try:
            return sorted(n for n in os.listdir(self.path(*folder)) if n.endswith(suffix))
        except FileNotFoundError:
            return []

    def wait_for(self, predicate, timeout=15, what="condition"):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what}")
