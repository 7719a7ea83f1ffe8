#!/usr/bin/env python3
"""MervaneMS side by side with Postfix and Dovecot on this machine, loopback only.

Run through bench/run.sh, which installs the packages, builds the binary and the C helpers and
calls this script as root. Every figure runs several times in alternation (MervaneMS, peer,
MervaneMS, peer ...); the table shows the median and the range of each side.

Environment: BENCH_RUNS (repetitions per figure, default 5), BENCH_SCALE (multiplies the message
counts, default 1), BENCH_ONLY (comma-separated figure groups:
smtp,spool,retr,list,login,router,backlog,idle,tls).

The tls group runs against its own instances of the three servers, set as for the plain figures
plus TLS with one certificate made for the run; the plain figures see the servers without TLS.
"""

import argparse
import grp
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import mvharness as h  # noqa: E402
import mvpeers as peers  # noqa: E402
import mvtls  # noqa: E402

DOMAIN = h.DOMAIN
PASSWORD = h.PASSWORD
RUNS = int(os.environ.get("BENCH_RUNS", "5"))
SCALE = float(os.environ.get("BENCH_SCALE", "1"))
ONLY = set(filter(None, os.environ.get("BENCH_ONLY", "").split(",")))
IDLE_CONNECTIONS = 1000
SESSIONS4 = 4
BIG_MAILBOX = 10000  # messages in the mailbox of the listing figure
HELD = 1000  # messages held in the inbound spool for the spool figure

children = []  # helper processes to stop on any exit
tls = None  # (authority's certificate, server Leaf), made once per run


def count(n):
    return max(1, int(n * SCALE))


def log(text):
    print(text, file=sys.stderr, flush=True)


def run_helper(args, timeout=600):
    """Runs a load generator, returns (seconds, stdout); raises on failure."""
    start = time.monotonic()
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    children.append(process)
    try:
        out, err = process.communicate(timeout=timeout)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        children.remove(process)
    seconds = time.monotonic() - start
    if process.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed ({process.returncode}): {err.strip()[-2000:]}")
    return seconds, out


def fields(text):
    return {k: float(v) for k, v in (item.split("=") for item in text.split())}


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise RuntimeError(f"timed out waiting for {what}")


def clear_folder(path):
    for root, _, files in os.walk(path):
        for name in files:
            os.unlink(os.path.join(root, name))


# ---- messages ----


def make_message(size, n, line_end):
    """A plain message of exactly `size` bytes when stored with CR LF; line_end picks the form."""
    head = [f"From: Sender <sender@bench.test>", f"To: <user@{DOMAIN}>", f"Subject: Benchmark message {n}",
            "Date: Mon, 01 Jan 2024 10:00:00 +0000", f"Message-ID: <{n}.{size}@bench.test>", ""]
    lines = list(head)
    used = sum(len(x) + 2 for x in lines)
    body_line = ("The quick brown fox jumps over the lazy dog. " * 2)[:76]
    while used + len(body_line) + 2 <= size:
        lines.append(body_line)
        used += len(body_line) + 2
    rest = size - used
    if rest >= 3:
        lines.append("x" * (rest - 2))
    elif rest > 0:  # too little room for a line: lengthen the last one
        lines[-1] += "x" * rest
    text = "".join(x + line_end for x in lines).encode()
    return text


# ---- MervaneMS ----


MV_USERS = (["bench"] + [f"{p}{i}" for p in "rmlt" for i in range(SESSIONS4)] +
            ["d1", "d2", "d3", "big0", "held"])


def make_certificate(workdir):
    """A throw-away authority and a certificate for the domain; keys are 0600."""
    ca = mvtls.TestCA(os.path.join(workdir, "tls"), "MervaneMS Bench CA")
    return ca.cert, ca.leaf(DOMAIN)


def mervane_server(binary, with_tls=False):
    server = h.Server(binary, config=mervane_config)
    server.with_tls = with_tls
    server.pop3s_port = h.free_port() if with_tls else 0
    return server


def mervane_config(server):
    accounts = [h.account("Администратор", "postmaster", PASSWORD, "Mail/Mailbox/postmaster/")]
    accounts += [h.account(f"User {n}", n, PASSWORD, f"Mail/Mailbox/{n}/") for n in MV_USERS]
    smtp_tls, pop3_tls = (), ()
    if server.with_tls:
        # STARTTLS on the SMTP port, implicit TLS on a POP3S port, plain logins allowed outside TLS
        # as the peers allow them: SMTP records 15-19, POP3 records 10-14.
        chain, key = tls[1].chain, tls[1].key
        smtp_tls = (h.b(15, True), h.s(16, chain), h.s(17, key), h.i32(18, 0), h.b(19, False))
        pop3_tls = (h.b(10, True), h.s(11, chain), h.s(12, key), h.i32(13, server.pop3s_port), h.b(14, False))
    return h.config_file(
        domain=(h.s(1, DOMAIN), h.s(2, "postmaster")),
        # Every client comes from 127.0.0.1 and the idle figure holds a thousand sessions: no
        # session limits (SMTP records 9 and 10, POP3 records 5 and 6; 0 is no limit).
        smtp=(h.i32(1, server.smtp_port), h.i32(2, 600000), h.b(3, False), h.i32(9, 0), h.i32(10, 0), *smtp_tls),
        pop3=(h.i32(1, server.pop3_port), h.i32(2, 600000), h.i32(5, 0), h.i32(6, 0), *pop3_tls),
        accounts=accounts,
    )


def mervane_pid(server):
    return server.process.pid


def mervane_put(server, user, messages):
    folder = server.path("Mail", "Mailbox", user)
    os.makedirs(folder, exist_ok=True)
    for i, data in enumerate(messages):
        with open(os.path.join(folder, f"B{i:07d}.msg"), "wb") as f:
            f.write(data)


def mervane_spool_empty(server):
    return not server.files("Mail", "Inbound", suffix=".msg")


# ---- peers ----


class BenchDovecot(peers.Dovecot):
    """Dovecot POP3 as a careful administrator tunes it: passwd file with an auth cache, login and
    pop3 processes kept and reused, no flag updates on RETR. with_tls adds POP3S on its own port
    with the bench's certificate."""

    def __init__(self, users, with_tls=False):
        super().__init__(users, tls=(tls[1].chain, tls[1].key) if with_tls else None)

    def _ssl_settings(self):
        if not self.tls:
            return "ssl = no"
        return f"ssl = yes\nssl_cert = <{self.tls[0]}\nssl_key = <{self.tls[1]}\nssl_min_protocol = TLSv1.2"

    def _pop3s_listener(self):
        if not self.tls:
            return "port = 0"
        return f"address = 127.0.0.1\n    port = {self.pop3s_port}\n    ssl = yes"

    def start(self):
        uid, gid = peers.mail_ids()
        lines = []
        for user, password in self.users.items():
            home = self.path("home", user)
            for sub in ("new", "cur", "tmp"):
                os.makedirs(os.path.join(home, "Maildir", sub), exist_ok=True)
            for root, _, _ in os.walk(home):
                os.chown(root, uid, gid)
            lines.append(f"{user}:{{PLAIN}}{password}:{uid}:{gid}::{home}::\n")
        peers.write(self.path("users"), "".join(lines), 0o640)
        os.chown(self.path("users"), 0, grp.getgrnam("dovecot").gr_gid)
        os.makedirs(self.path("run"), exist_ok=True)
        os.makedirs(self.path("state"), exist_ok=True)
        limit = IDLE_CONNECTIONS + 200
        peers.write(self.path("dovecot.conf"), f"""
instance_name = mervane-bench-{os.getpid()}
base_dir = {self.path("run")}
state_dir = {self.path("state")}
log_path = {self.path("dovecot.log")}
protocols = pop3
listen = 127.0.0.1
{self._ssl_settings()}
disable_plaintext_auth = no
auth_mechanisms = plain apop
auth_cache_size = 1M
default_login_user = dovenull
default_internal_user = dovecot
default_client_limit = {limit}
default_process_limit = {limit}
first_valid_uid = {uid}
last_valid_uid = {uid}
mail_location = maildir:~/Maildir
maildir_very_dirty_syncs = yes
pop3_no_flag_updates = yes
pop3_uidl_format = %08Xu%08Xv
mail_max_userip_connections = 100
passdb {{
  driver = passwd-file
  args = {self.path("users")}
}}
userdb {{
  driver = passwd-file
  args = {self.path("users")}
}}
service pop3-login {{
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {self.pop3_port}
  }}
  inet_listener pop3s {{
    {self._pop3s_listener()}
  }}
  service_count = 0
  process_min_avail = {os.cpu_count() or 2}
  client_limit = {limit}
}}
service pop3 {{
  service_count = 0
  process_min_avail = {SESSIONS4}
}}
service auth {{
  client_limit = {limit * 2}
}}
service anvil {{
  client_limit = {limit * 2}
}}
""")
        with open(self.path("stderr.txt"), "wb") as stderr:
            self.process = subprocess.Popen(["dovecot", "-F", "-c", self.path("dovecot.conf")],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
        try:
            peers.wait_until(lambda: self.process.poll() is not None or
                             (peers.port_open(self.pop3_port) and
                              (not self.tls or peers.port_open(self.pop3s_port))), what="Dovecot")
            if self.process.poll() is not None:
                raise RuntimeError("Dovecot did not start: " + self.log_text())
        except Exception:
            self.stop()
            raise
        return self

    def put_many(self, user, messages):
        uid, gid = peers.mail_ids()
        cur = os.path.join(self.maildir(user), "cur")
        stamp = int(time.time())
        for i, data in enumerate(messages):
            # Named as Dovecot's own delivery names them: stored size and size with CR LF.
            wire = len(data) + data.count(b"\n")
            name = f"{stamp}.M{i}P1.bench,S={len(data)},W={wire}:2,S"
            path = os.path.join(cur, name)
            with open(path, "wb") as f:
                f.write(data)
            os.chown(path, uid, gid)

    def pids(self):
        return descendants(self.process.pid)


class BenchPostfix(peers.Postfix):
    """Postfix on 127.0.0.1 delivering the local domain to Maildirs with its virtual delivery
    agent, no DNS lookups, no client name lookups, no inflow throttling, and enough smtpd
    processes for a thousand concurrent sessions. with_tls: its smtpd offers STARTTLS with the
    bench's certificate."""

    def __init__(self, users, with_tls=False):
        super().__init__(None, users)
        self.ports = {"smtp": h.free_port()}
        self.port = self.ports["smtp"]
        self.with_tls = with_tls

    def start(self):
        uid, gid = peers.mail_ids()
        os.makedirs(self.path("vmail"))
        os.makedirs(self.path("queue"), mode=0o755)
        os.chown(self.path("vmail"), uid, gid)
        peers.write(self.path("vmailbox"), "".join(f"{m}@{DOMAIN} {m}/\n" for m in self.mailboxes))
        meta = "/etc/postfix" if os.path.exists("/etc/postfix/postfix-files") else "/usr/share/postfix"
        peers.write(self.path("main.cf"), f"""
compatibility_level = 3.6
queue_directory = {self.path("queue")}
data_directory = {self.path("data")}
meta_directory = {meta}
maillog_file = {self.path("postfix.log")}
maillog_file_prefixes = {self.folder}
mail_owner = postfix
setgid_group = postdrop
myhostname = bench.test
mydomain = bench.test
myorigin = bench.test
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtp_host_lookup = native
smtp_dns_support_level = disabled
smtpd_peername_lookup = no
alias_maps =
alias_database =
biff = no
in_flow_delay = 0
smtpd_client_connection_count_limit = 0
smtpd_client_connection_rate_limit = 0
smtpd_tls_security_level = none
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination
virtual_mailbox_domains = {DOMAIN}
virtual_mailbox_base = {self.path("vmail")}
virtual_mailbox_maps = texthash:{self.path("vmailbox")}
virtual_uid_maps = static:{uid}
virtual_gid_maps = static:{gid}
virtual_minimum_uid = 1
""")
        starttls, tlsmgr = "", ""
        if self.with_tls:
            starttls = (f" -o smtpd_tls_security_level=may -o smtpd_tls_cert_file={tls[1].chain}"
                        f" -o smtpd_tls_key_file={tls[1].key} -o smtpd_tls_protocols=>=TLSv1.2")
            tlsmgr = "tlsmgr    unix  - - n 1000? 1 tlsmgr\n"
        peers.write(self.path("master.cf"), f"127.0.0.1:{self.port} inet n - n - {IDLE_CONNECTIONS + 100} smtpd"
                    + starttls + "\n" + peers.POSTFIX_SERVICES + tlsmgr)
        try:
            self.postfix("start")
            self.started = True
            peers.wait_until(lambda: peers.port_open(self.port), what="Postfix's smtpd port")
        except Exception:
            self.stop()
            raise
        return self

    def queue_empty(self):
        for sub in ("maildrop", "incoming", "active", "deferred", "hold"):
            for _, _, files in os.walk(self.path("queue", sub)):
                if files:
                    return False
        return True

    def master_pid(self):
        with open(self.path("queue", "pid", "master.pid")) as f:
            return int(f.read().strip())

    def pids(self):
        return descendants(self.master_pid())


# ---- memory ----


def descendants(root):
    children_of = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children_of.setdefault(ppid, []).append(int(entry))
    result, todo = [], [root]
    while todo:
        pid = todo.pop()
        result.append(pid)
        todo.extend(children_of.get(pid, []))
    return result


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


# ---- the table ----


class Figure:
    def __init__(self, name, unit, peer_name, lower_is_better=False, note=""):
        self.name, self.unit, self.peer_name = name, unit, peer_name
        self.lower_is_better = lower_is_better
        self.note = note
        self.mine, self.peer = [], []


def summary(values, unit):
    if not values:
        return "-"
    fmt = (lambda v: f"{v:.0f}") if max(values) >= 100 else (lambda v: f"{v:.1f}")
    return f"{fmt(statistics.median(values))} ({fmt(min(values))}–{fmt(max(values))})"


def table(figures):
    rows = [("Figure", "MervaneMS median (min–max)", "Peer median (min–max)", "Ratio")]
    for f in figures:
        if not f.mine:
            continue
        ratio = "-"
        # Each MervaneMS run against the peer run right after it, then the median of those ratios:
        # the disk's speed drifts during a run, and a pair sees the same drift.
        pairs = [m / p for m, p in zip(f.mine, f.peer) if p > 0]
        if pairs:
            ratio = f"{statistics.median(pairs):.2f}×" + (" (lower is better)" if f.lower_is_better else "")
        peer = f"{f.peer_name}: {summary(f.peer, f.unit)}" if f.peer else "-"
        rows.append((f"{f.name}, {f.unit}", summary(f.mine, f.unit), peer, ratio))
    widths = [max(len(r[i]) for r in rows) for i in range(4)]
    lines = []
    for n, r in enumerate(rows):
        lines.append("  ".join(r[i].ljust(widths[i]) for i in range(4)).rstrip())
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


# ---- figures ----


def alternate(f, mine, peer, digits=0, peer_label=""):
    """RUNS runs of a figure in alternation, MervaneMS first, each logged."""
    for run in range(RUNS):
        f.mine.append(mine())
        f.peer.append(peer())
        log(f"  {f.name}: run {run + 1}: {f.mine[-1]:.{digits}f} vs {peer_label}{f.peer[-1]:.{digits}f}")


def settle_smtp(mv, postfix):
    """Waits for both queues to empty and empties the mailbox the SMTP figures fill."""
    wait_until(lambda: mervane_spool_empty(mv) and postfix.queue_empty(), 300, "deliveries to finish")
    clear_folder(mv.path("Mail", "Mailbox", "bench"))
    if os.path.isdir(postfix.maildir("bench")):
        clear_folder(postfix.maildir("bench"))


def smtp_figures(figures, mv, postfix, tools):
    plans = [(1, count(300)), (8, count(800)), (32, count(1200))]

    def settle():
        settle_smtp(mv, postfix)

    def once(port, sessions, messages):
        settle()
        seconds, _ = run_helper([tools["smtp-source"], "-s", str(sessions), "-m", str(messages), "-l", "10240",
                                 "-M", "bench.test", "-f", "sender@bench.test", "-t", f"bench@{DOMAIN}",
                                 f"127.0.0.1:{port}"])
        return messages / seconds

    for sessions, messages in plans:
        f = Figure(f"SMTP accept 10 KB, {sessions} session{'s' if sessions > 1 else ''}", "msg/s", "Postfix")
        once(mv.smtp_port, sessions, min(messages, 100))  # warm-up
        once(postfix.port, sessions, min(messages, 100))
        alternate(f, lambda: once(mv.smtp_port, sessions, messages),
                  lambda: once(postfix.port, sessions, messages))
        figures.append(f)
    settle()


def spool_figures(figures, mv, tools):
    """SMTP accept with HELD messages waiting in the inbound spool against an empty spool. Every
    message of this figure, held or sent, is for a mailbox whose folder is a plain file: the router
    cannot copy them, so it does no work during either run and the held messages stay throughout."""
    sessions, messages = 8, count(800)
    held_box = mv.path("Mail", "Mailbox", "held")
    if os.path.isdir(held_box):
        shutil.rmtree(held_box)
    os.makedirs(os.path.dirname(held_box), exist_ok=True)
    with open(held_box, "w") as fh:
        fh.write("not a folder\n")
    inbound = mv.path("Mail", "Inbound")
    envelope = f"sender@bench.test\r\nheld@{DOMAIN}\r\n".encode()
    held = count(HELD)
    held_text = make_message(10240, 0, "\r\n")

    def once(with_held):
        wait_until(lambda: mervane_spool_empty(mv), 300, "deliveries to finish")
        if with_held:
            for i in range(held):
                base = os.path.join(inbound, f"H{i:07d}")
                with open(base + ".inf", "wb") as fh:
                    fh.write(envelope)
                with open(base + ".msg", "wb") as fh:
                    fh.write(held_text)
        os.sync()
        try:
            seconds, _ = run_helper([tools["smtp-source"], "-s", str(sessions), "-m", str(messages), "-l", "10240",
                                     "-M", "bench.test", "-f", "sender@bench.test", "-t", f"held@{DOMAIN}",
                                     f"127.0.0.1:{mv.smtp_port}"])
        finally:
            clear_folder(inbound)
        return messages / seconds

    f = Figure(f"SMTP accept 10 KB, {sessions} sessions, {held} held in the spool", "msg/s", "empty spool")
    try:
        once(False)  # warm-up
        alternate(f, lambda: once(True), lambda: once(False))
    finally:
        os.unlink(held_box)
    figures.append(f)


def list_figures(figures, mv, dovecot, tools):
    """Login, STAT, LIST, UIDL and QUIT on a mailbox of BIG_MAILBOX messages, one session."""
    size, messages, logins = 2048, count(BIG_MAILBOX), count(20)
    crlf = [make_message(size, n, "\r\n") for n in range(messages)]
    mervane_put(mv, "big0", crlf)
    dovecot.put_many("big0", [m.replace(b"\r\n", b"\n") for m in crlf])
    del crlf

    def once(port):
        _, out = run_helper([tools["pop3bench"], "list", str(port), "big", "1", PASSWORD, str(logins)])
        r = fields(out)
        if r["failures"]:
            raise RuntimeError(f"{r['failures']:.0f} listings failed")
        return r["logins"] / r["seconds"]

    f = Figure(f"POP3 login+STAT+LIST+UIDL, {messages} messages, 1 session", "logins/s", "Dovecot")
    once(mv.pop3_port)  # warm-up: page cache, Dovecot's index
    once(dovecot.pop3_port)
    alternate(f, lambda: once(mv.pop3_port), lambda: once(dovecot.pop3_port), 1)
    figures.append(f)


def retr_figures(figures, mv, dovecot, tools):
    plans = [("10 KB", "r", 10240, count(1000), "msg/s"), ("1 MB", "m", 1048576, count(40), "MiB/s")]
    for label, prefix, size, per_box, unit in plans:
        for i in range(SESSIONS4):
            crlf = [make_message(size, n, "\r\n") for n in range(per_box)]
            mervane_put(mv, f"{prefix}{i}", crlf)
            dovecot.put_many(f"{prefix}{i}", [m.replace(b"\r\n", b"\n") for m in crlf])

        def once(port, sessions):
            _, out = run_helper([tools["pop3bench"], "retr", str(port), prefix, str(sessions), PASSWORD])
            r = fields(out)
            expected = per_box * sessions
            if r["messages"] != expected:
                raise RuntimeError(f"RETR fetched {r['messages']:.0f} of {expected} messages")
            return r["messages"] / r["seconds"] if unit == "msg/s" else r["bytes"] / r["seconds"] / 1048576

        for sessions in (1, SESSIONS4):
            f = Figure(f"POP3 RETR {label}, {sessions} session{'s' if sessions > 1 else ''}", unit, "Dovecot")
            once(mv.pop3_port, sessions)  # warm-up: page cache, Dovecot's index
            once(dovecot.pop3_port, sessions)
            alternate(f, lambda: once(mv.pop3_port, sessions), lambda: once(dovecot.pop3_port, sessions),
                      1)
            figures.append(f)


def tls_helper(args, what):
    """Runs tlsbench; returns its figures and the TLS parameters it saw."""
    _, out = run_helper(args)
    counts, params = out.strip().splitlines()
    r = fields(counts)
    if r["failures"] or r["resumed"]:
        raise RuntimeError(f"{what}: {r['failures']:.0f} failures, {r['resumed']:.0f} sessions resumed")
    return r, params


def tls_figures(figures, binary, tools, workdir, notes):
    """The three servers again, each with TLS on, for as long as the TLS figures run."""
    started = []
    try:
        dovecot = BenchDovecot({f"t{i}": PASSWORD for i in range(SESSIONS4)}, with_tls=True)
        started.append(dovecot)
        dovecot.start()
        postfix = BenchPostfix(["bench"], with_tls=True)
        started.append(postfix)
        postfix.start()
        mv = mervane_server(binary, with_tls=True)
        started.append(mv)
        mv.start()
        tls_runs(figures, mv, postfix, dovecot, tools, workdir, notes)
    finally:
        stop_all(started)


def tls_runs(figures, mv, postfix, dovecot, tools, workdir, notes):
    ca = tls[0]
    sessions, messages = 8, count(800)
    message_file = os.path.join(workdir, "message-10k.eml")
    with open(message_file, "wb") as f:
        f.write(make_message(10240, 0, "\r\n"))
    seen = {}

    def smtp_once(name, port, n):
        settle_smtp(mv, postfix)
        r, seen[name + " SMTP"] = tls_helper(
            [tools["tlsbench"], "smtp", str(port), ca, str(sessions), str(n), message_file, "sender@bench.test",
             f"bench@{DOMAIN}"], f"STARTTLS to {name}")
        if r["messages"] != n:
            raise RuntimeError(f"STARTTLS to {name}: {r['messages']:.0f} of {n} messages accepted")
        return r["messages"] / r["seconds"]

    f = Figure(f"SMTP accept 10 KB over STARTTLS, {sessions} sessions", "msg/s", "Postfix")
    smtp_once("MervaneMS", mv.smtp_port, min(messages, 100))  # warm-up
    smtp_once("Postfix", postfix.port, min(messages, 100))
    alternate(f, lambda: smtp_once("MervaneMS", mv.smtp_port, messages),
              lambda: smtp_once("Postfix", postfix.port, messages))
    figures.append(f)
    settle_smtp(mv, postfix)

    per_box = count(1000)
    for i in range(SESSIONS4):
        crlf = [make_message(10240, n, "\r\n") for n in range(per_box)]
        mervane_put(mv, f"t{i}", crlf)
        dovecot.put_many(f"t{i}", [m.replace(b"\r\n", b"\n") for m in crlf])

    def retr_once(name, port):
        r, seen[name + " POP3S"] = tls_helper(
            [tools["tlsbench"], "pop3s", str(port), ca, "t", str(SESSIONS4), PASSWORD], f"POP3S to {name}")
        if r["messages"] != per_box * SESSIONS4:
            raise RuntimeError(f"POP3S to {name}: {r['messages']:.0f} of {per_box * SESSIONS4} messages")
        return r["messages"] / r["seconds"]

    f = Figure(f"POP3S RETR 10 KB, {SESSIONS4} sessions", "msg/s", "Dovecot")
    retr_once("MervaneMS", mv.pop3s_port)  # warm-up: page cache, Dovecot's index
    retr_once("Dovecot", dovecot.pop3s_port)
    alternate(f, lambda: retr_once("MervaneMS", mv.pop3s_port),
              lambda: retr_once("Dovecot", dovecot.pop3s_port))
    figures.append(f)
    if len(set(seen.values())) == 1:
        notes.append("TLS as negotiated on every side: " + next(iter(seen.values())))
    else:
        notes.append("TLS as negotiated:\n" + "\n".join(f"  {k}: {v}" for k, v in seen.items()))


def login_figures(figures, mv, dovecot, tools):
    per_session = count(500)
    for method, label in (("user", "USER/PASS"), ("apop", "APOP")):
        def once(port):
            _, out = run_helper([tools["pop3bench"], "login", str(port), "l", str(SESSIONS4), PASSWORD, method,
                                 str(per_session)])
            r = fields(out)
            if r["failures"]:
                raise RuntimeError(f"{r['failures']:.0f} logins failed")
            return r["logins"] / r["seconds"]

        f = Figure(f"POP3 logins {label}, {SESSIONS4} sessions", "logins/s", "Dovecot")
        once(mv.pop3_port)
        once(dovecot.pop3_port)
        alternate(f, lambda: once(mv.pop3_port), lambda: once(dovecot.pop3_port))
        figures.append(f)


def idle_figures(figures, mv, postfix, dovecot, tools):
    def once(port, memory):
        base = memory()
        process = subprocess.Popen([tools["pop3bench"], "idle", str(port), str(IDLE_CONNECTIONS)],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        children.append(process)
        try:
            opened = fields(process.stdout.readline())
            time.sleep(1.0)  # let the servers finish starting the sessions
            used = memory()
            process.stdin.write("\n")
            process.stdin.flush()
            served = fields(process.stdout.readline())["served"]
            process.wait(120)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            children.remove(process)
        if opened["greeted"] != IDLE_CONNECTIONS:
            log(f"  only {opened['greeted']:.0f} of {IDLE_CONNECTIONS} connections greeted")
        return used / IDLE_CONNECTIONS, (used - base) / IDLE_CONNECTIONS, served

    mv_memory = lambda: status_kib(mervane_pid(mv), "VmRSS")
    for proto, port_mv, peer_name, peer_port, peer_memory in (
            ("SMTP", mv.smtp_port, "Postfix", postfix.port, lambda: pss_kib(postfix.pids())),
            ("POP3", mv.pop3_port, "Dovecot", dovecot.pop3_port, lambda: pss_kib(dovecot.pids()))):
        f = Figure(f"Memory per idle {proto} connection, {IDLE_CONNECTIONS} open", "KiB", peer_name,
                   lower_is_better=True)
        d = Figure(f"  of which added by the connections", "KiB", peer_name, lower_is_better=True)
        s = Figure(f"{proto} sessions served of {IDLE_CONNECTIONS} concurrent", "sessions", peer_name)
        for run in range(max(1, RUNS // 2)):
            total, delta, served = once(port_mv, mv_memory)
            f.mine.append(total), d.mine.append(delta), s.mine.append(served)
            # The peers' growth is not shown: processes started in one run stay idle into the next.
            total, _, served = once(peer_port, peer_memory)
            f.peer.append(total), s.peer.append(served)
            log(f"  {f.name}: run {run + 1}: {f.mine[-1]:.1f} vs {f.peer[-1]:.1f}; served {s.mine[-1]:.0f} vs "
                f"{s.peer[-1]:.0f}")
            time.sleep(1.0)
        figures.extend([f, d, s])


def route_backlog(server, names, messages, size=10240):
    """Fills the inbound spool while the server is stopped, starts it and gives the router's rate
    from the first mailbox copy written (its file time) to the moment the spool is empty: its pause
    before a pass is not part of its throughput, and the flushes of its last copies are."""
    inbound = server.path("Mail", "Inbound")
    os.makedirs(inbound, exist_ok=True)
    envelope = ("sender@bench.test\r\n" + "".join(f"{n}@{DOMAIN}\r\n" for n in names)).encode()
    for i in range(messages):
        base = f"R{i:07d}"
        with open(os.path.join(inbound, base + ".msg"), "wb") as fh:
            fh.write(make_message(size, i, "\r\n"))
        with open(os.path.join(inbound, base + ".inf"), "wb") as fh:
            fh.write(envelope)
    os.sync()
    server.start()
    try:
        deadline = time.monotonic() + 1800
        while not mervane_spool_empty(server):
            if time.monotonic() > deadline:
                raise RuntimeError("timed out waiting for the router to empty the spool")
            time.sleep(0.005)
        emptied = time.time_ns()
    finally:
        server.stop()
    stamps = []
    for n in names:
        folder = server.path("Mail", "Mailbox", n)
        files = [os.path.join(folder, x) for x in os.listdir(folder) if x.endswith(".msg")]
        if len(files) != messages:
            raise RuntimeError(f"mailbox {n} holds {len(files)} of {messages} messages")
        stamps += [os.stat(x).st_mtime_ns for x in files]
        clear_folder(folder)
    return messages / ((emptied - min(stamps)) / 1e9)


def router_figures(figures, binary, tools, workdir):
    size = 10240
    messages = count(300)
    ceiling_dir = os.path.join(workdir, "ceiling")
    os.makedirs(ceiling_dir, exist_ok=True)
    server = mervane_server(binary)
    try:
        for recipients in (1, 3):
            names = [f"d{i + 1}" for i in range(recipients)]
            f = Figure(f"Router 10 KB into {recipients} mailbox{'es' if recipients > 1 else ''}", "msg/s",
                       "disk ceiling")

            def ceiling():
                _, out = run_helper([tools["fsyncbench"], ceiling_dir, str(size), str(messages * recipients)])
                r = fields(out)
                return r["files"] / r["seconds"] / recipients

            alternate(f, lambda: route_backlog(server, names, messages, size), ceiling, peer_label="ceiling ")
            figures.append(f)
        # The disk's ceiling with writers in parallel, as many as the SMTP figures' sessions.
        for writers in (1, 8, 32):
            f = Figure(f"Disk ceiling, {writers} writer{'s' if writers > 1 else ''}, 10 KB files", "files/s",
                       "-")
            for run in range(RUNS):
                _, out = run_helper([tools["fsyncbench"], ceiling_dir, str(size), str(count(600)), str(writers)])
                r = fields(out)
                f.mine.append(r["files"] / r["seconds"])
            log(f"  {f.name}: {summary(f.mine, '')}")
            figures.append(f)
    finally:
        server.stop()
        server.cleanup()


def backlog_figures(figures, binary):
    """The router draining a backlog of BACKLOG messages against a backlog of 100: the rate per
    message should not fall as the backlog grows."""
    big, small = count(10000), 100
    server = mervane_server(binary)
    try:
        f = Figure(f"Router 10 KB, backlog of {big} into 1 mailbox", "msg/s", f"backlog of {small}")
        alternate(f, lambda: route_backlog(server, ["d1"], big), lambda: route_backlog(server, ["d1"], small))
        figures.append(f)
    finally:
        server.stop()
        server.cleanup()


# ---- main ----


def stop_all(started):
    for thing in reversed(started):
        try:
            thing.stop()
        except Exception as error:  # keep stopping the others
            log(f"stopping {type(thing).__name__}: {error}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--tools", required=True, help="folder with pop3bench, tlsbench and fsyncbench")
    parser.add_argument("--out", required=True)
    parser.add_argument("--command", default="bench/run.sh")
    args = parser.parse_args()

    peers.check_can_run()
    tools = {"pop3bench": os.path.join(args.tools, "pop3bench"),
             "fsyncbench": os.path.join(args.tools, "fsyncbench"),
             "tlsbench": os.path.join(args.tools, "tlsbench"),
             "smtp-source": shutil.which("smtp-source") or "/usr/sbin/smtp-source"}
    # Everything lives in one folder on the disk under test, removed at the end.
    workdir = tempfile.mkdtemp(prefix="mervane-bench-", dir="/var/tmp")
    os.chmod(workdir, 0o755)
    tempfile.tempdir = workdir

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)

    global tls
    tls = make_certificate(workdir)
    figures = []
    tls_notes = []
    started = []
    keep = bool(os.environ.get("BENCH_KEEP"))
    try:
        pop_users = {f"{p}{i}": PASSWORD for p in "rml" for i in range(SESSIONS4)}
        pop_users["big0"] = PASSWORD
        log("starting Dovecot, Postfix and MervaneMS on 127.0.0.1")
        dovecot = BenchDovecot(pop_users)
        started.append(dovecot)
        dovecot.start()
        postfix = BenchPostfix(["bench"])
        started.append(postfix)
        postfix.start()
        mv = mervane_server(args.binary)
        started.append(mv)
        mv.start()

        groups = [("smtp", lambda: smtp_figures(figures, mv, postfix, tools)),
                  ("spool", lambda: spool_figures(figures, mv, tools)),
                  ("retr", lambda: retr_figures(figures, mv, dovecot, tools)),
                  ("list", lambda: list_figures(figures, mv, dovecot, tools)),
                  ("login", lambda: login_figures(figures, mv, dovecot, tools)),
                  ("router", lambda: router_figures(figures, args.binary, tools, workdir)),
                  ("backlog", lambda: backlog_figures(figures, args.binary)),
                  ("idle", lambda: idle_figures(figures, mv, postfix, dovecot, tools)),
                  ("tls", lambda: tls_figures(figures, args.binary, tools, workdir, tls_notes))]
        for name, fn in groups:
            if ONLY and name not in ONLY:
                continue
            log(f"{name} ...")
            fn()
    except Exception:
        keep = True  # the servers' logs stay for a look at what went wrong
        raise
    finally:
        for process in list(children):
            if process.poll() is None:
                process.kill()
                process.wait()
        stop_all(started)
        if keep:
            log(f"kept {workdir} (logs of the servers); remove it when done")
        else:
            # Postfix's last processes may still be leaving its queue: try again for a while.
            for _ in range(50):
                shutil.rmtree(workdir, ignore_errors=True)
                if not os.path.exists(workdir):
                    break
                time.sleep(0.2)

    text = table(figures)
    settings = f"BENCH_RUNS={RUNS}" + (f" BENCH_SCALE={SCALE:g}" if SCALE != 1 else "") + (
        f" BENCH_ONLY={','.join(sorted(ONLY))}" if ONLY else "")
    tls_text = ""
    if tls_notes:
        tls_text = f"""TLS: bench/tlsbench (OpenSSL), the same messages, mailboxes and durability as the plain figures; SMTP
through STARTTLS on a new connection per message (EHLO again after the handshake), POP3S with TLS
from the first byte. Every connection makes a full handshake verified against the run's own
authority (P-256 certificate), and none is resumed: the client keeps no session. MervaneMS sends
no session tickets; Postfix and Dovecot send OpenSSL's TLS 1.3 tickets after each handshake (their
ticket settings do not stop them in TLS 1.3), which the client drops.
{chr(10).join(tls_notes)}
"""
    notes = f"""
{time.strftime('%Y-%m-%d %H:%M')}, {os.cpu_count()} CPUs, {RUNS} runs per figure in alternation ({settings}).
SMTP: smtp-source, 10240-byte messages, a new connection per message; every message fsynced before
its 250 on both sides (MervaneMS: message and envelope files, rename, folder fsync).
POP3 RETR: bench/pop3bench, every message of a mailbox per session, nothing deleted.
Router: spool filled while the server is stopped; throughput from the first mailbox copy written (file
time) to the moment the spool is empty, so the router's pause before its pass does not count. Ceiling: bench/fsyncbench,
files of the same size written, fsynced, renamed and the folder fsynced, one after another.
Disk ceiling: bench/fsyncbench with 1, 8 and 32 threads sharing one folder, each committing its
own files one after another as above.
Router backlog: the same router figure with 10000 messages in the spool against 100.
Spool figure: every message of it, held or sent, is for a mailbox whose folder is a plain file, so
the router copies none of them during either run and the held ones stay in the spool throughout.
Session limits: all load comes from 127.0.0.1, so MervaneMS runs with its limits of sessions per
server and per client address off (0), as Postfix and Dovecot run with their process and
connection limits raised above the load; the shipped defaults are unchanged.
Ratio: the median of the ratios of each MervaneMS run to the peer run right after it.
Memory: MervaneMS resident set of its one process; peers the sum of the proportional set sizes of all
their processes. "of which added" is the growth of MervaneMS from its idle state.
{tls_text}Command: {args.command}
"""
    output = text + "\n" + notes
    print(output)
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        f.write(output)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt as stop:
        log(f"interrupted ({stop}); everything started was stopped")
        sys.exit(130)
