"""Real peers for the end-to-end tests of the relay client and the POP3 collector: Postfix as the
provider's relay and Dovecot as the provider's POP3 mailbox, from Debian's packages.

Each peer runs from a configuration of its own in a temporary folder, listens on 127.0.0.1 only,
on free ports, and is stopped by the test; the system's own configuration and services are not
used. Both need root (Postfix's master and Dovecot drop privileges to their own users).
"""

import glob
import grp
import os
import poplib
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import mvharness as h

# ---- configuration records of the two clients, in the harness's format ----


# The clients' TLS modes as stored.
TLS_NONE, TLS_WHEN_OFFERED, TLS_REQUIRED, TLS_IMPLICIT = 0, 1, 2, 3


def tls_records(first_id, mode, ca_file, fingerprint):
    """The TLS records of a client (mode, extra CA file, pinned fingerprint) from first_id on;
    none at all for a client without TLS, as an older configuration has them."""
    if mode is None:
        return ()
    return (h.record(first_id, bytes([mode])), h.s(first_id + 1, ca_file), h.s(first_id + 2, fingerprint))


def relay_client(port, user="", password="", host="127.0.0.1", timeout=20000, ehlo_name=None, use_auth=True,
                 tls=None, ca_file="", fingerprint=""):
    return h.component(
        6, h.s(1, host), h.i32(2, port), h.i32(3, timeout), h.b(4, ehlo_name is not None), h.s(5, ehlo_name or ""),
        h.b(6, use_auth), h.s(7, user), h.record(8, h.encode_string(password)),
        *tls_records(9, tls, ca_file, fingerprint))


def collector_account(port, user, password, target, host="127.0.0.1", apop=False, enabled=True, timeout=20000,
                      tls=None, ca_file="", fingerprint=""):
    return h.record_set(
        h.s(1, host), h.i32(2, port), h.i32(3, timeout), h.b(4, enabled), h.s(5, user),
        h.record(6, h.encode_string(password)), h.s(7, target), h.b(8, apop),
        *tls_records(12, tls, ca_file, fingerprint))


def collector(*accounts):
    return h.component(7, h.record(1, b"".join(accounts)))


def strings(rid, lines):
    return h.record(rid, b"".join(h.length_prefix(len(x.encode())) + x.encode() for x in lines))


def sorting_rule(header, text, recipients, stop=False):
    return h.record_set(h.s(1, header), h.s(2, text), strings(3, recipients), h.b(4, stop))


def router(rules=(), unsorted=""):
    return (h.record(1, b"".join(rules)), h.s(2, unsorted))


def server_config(server, extra_accounts=(), extra_records=(), router_records=(), auth_required=True):
    """The harness's default configuration plus raw records (relay client, collector)."""
    accounts = [h.account("Администратор", "postmaster", h.PASSWORD, "Mail/Mailbox/postmaster/")]
    accounts += [h.account(f"User {n}", n, h.PASSWORD, f"Mail/Mailbox/{n}/") for n in extra_accounts]
    return h.config_file(
        domain=(h.s(1, h.DOMAIN), h.s(2, "postmaster")),
        smtp=(h.i32(1, server.smtp_port), h.i32(2, 30000), h.b(3, auth_required)),
        pop3=(h.i32(1, server.pop3_port), h.i32(2, 30000)),
        accounts=accounts,
        router=router_records,
        extra_records=extra_records,
    )


# ---- helpers ----


class PeerUnavailable(Exception):
    """The peers cannot run here (not root, packages missing); the tests pass the reason to
    mvharness.unavailable."""


def check_can_run():
    if os.geteuid() != 0:
        raise PeerUnavailable("Postfix and Dovecot need root to start (run as root, as CI does)")
    for tool in ("postfix", "postconf", "dovecot", "doveadm"):
        if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}"):
            raise PeerUnavailable(f"{tool} is not installed; run scripts/install-test-peers.sh")
    for user in ("postfix", "dovecot", "dovenull", "nobody"):
        try:
            pwd.getpwnam(user)
        except KeyError:
            raise PeerUnavailable(f"system user {user} is missing; run scripts/install-test-peers.sh")


def mail_ids():
    return pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid


def wait_until(predicate, timeout=20, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def maildir_files(maildir):
    return sorted(glob.glob(os.path.join(maildir, "new", "*")) + glob.glob(os.path.join(maildir, "cur", "*")))


# ---- Dovecot: the provider's POP3 mailbox, and the SASL service of Postfix ----


class Dovecot:
    def __init__(self, users, tls=None):
        """users: {name: password}; each gets a Maildir and may log in by USER/PASS, APOP,
        and by PLAIN, LOGIN or CRAM-MD5 through the auth socket. tls: (certificate chain file,
        key file) to offer STLS on pop3_port and POP3S on pop3s_port."""
        self.users = dict(users)
        self.tls = tls
        self.folder = tempfile.mkdtemp(prefix="mervane-dovecot-")
        os.chmod(self.folder, 0o755)
        self.pop3_port = h.free_port()
        # The same mailboxes on a second port, as a provider answers on 110 and 995.
        self.second_pop3_port = h.free_port()
        self.pop3s_port = h.free_port() if tls else 0
        self.auth_socket = os.path.join(self.folder, "run", "auth-postfix")
        self.process = None

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def maildir(self, user):
        return self.path("home", user, "Maildir")

    def start(self):
        uid, gid = mail_ids()
        lines = []
        for user, password in self.users.items():
            home = self.path("home", user)
            for sub in ("new", "cur", "tmp"):
                os.makedirs(os.path.join(home, "Maildir", sub), exist_ok=True)
            for root, dirs, _ in os.walk(home):
                os.chown(root, uid, gid)
            lines.append(f"{user}:{{PLAIN}}{password}:{uid}:{gid}::{home}::\n")
        write(self.path("users"), "".join(lines), 0o640)
        os.chown(self.path("users"), 0, grp.getgrnam("dovecot").gr_gid)
        os.makedirs(self.path("run"), exist_ok=True)
        os.makedirs(self.path("state"), exist_ok=True)
        write(self.path("dovecot.conf"), f"""
instance_name = mervane-test-{os.getpid()}-{self.pop3_port}
base_dir = {self.path("run")}
state_dir = {self.path("state")}
log_path = {self.path("dovecot.log")}
protocols = pop3
listen = 127.0.0.1
{self._ssl_settings()}
disable_plaintext_auth = no
auth_mechanisms = plain login cram-md5 apop
auth_verbose = yes
default_login_user = dovenull
default_internal_user = dovecot
first_valid_uid = {uid}
last_valid_uid = {uid}
mail_location = maildir:~/Maildir
pop3_uidl_format = %08Xu%08Xv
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
  inet_listener pop3_second {{
    address = 127.0.0.1
    port = {self.second_pop3_port}
  }}
  inet_listener pop3s {{
    address = 127.0.0.1
    port = {self.pop3s_port}
    ssl = yes
  }}
}}
service auth {{
  unix_listener auth-postfix {{
    path = auth-postfix
    mode = 0666
  }}
}}
""")
        with open(self.path("stderr.txt"), "wb") as stderr:
            self.process = subprocess.Popen(["dovecot", "-F", "-c", self.path("dovecot.conf")],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
        try:
            wait_until(lambda: self.process.poll() is not None or
                       (port_open(self.pop3_port) and port_open(self.second_pop3_port) and
                        os.path.exists(self.auth_socket) and
                        (not self.tls or port_open(self.pop3s_port))), what="Dovecot")
            if self.process.poll() is not None:
                raise RuntimeError("Dovecot did not start: " + self.log_text())
        except Exception:
            self.stop()
            raise
        return self

    def _ssl_settings(self):
        if not self.tls:
            return "ssl = no"
        chain, key = self.tls
        return f"ssl = yes\nssl_cert = <{chain}\nssl_key = <{key}\nssl_min_protocol = TLSv1.2"

    def log_text(self):
        text = ""
        for name in ("stderr.txt", "dovecot.log"):
            try:
                with open(self.path(name), errors="replace") as f:
                    text += f.read()
            except FileNotFoundError:
                pass
        return text

    def put(self, user, message, name):
        """Put a message (bytes, LF line ends as Maildir keeps them) into the user's mailbox."""
        uid, gid = mail_ids()
        tmp = os.path.join(self.maildir(user), "tmp", name)
        with open(tmp, "wb") as f:
            f.write(message)
        os.chown(tmp, uid, gid)
        os.rename(tmp, os.path.join(self.maildir(user), "new", name))

    def messages(self, user):
        return maildir_files(self.maildir(user))

    def uidls(self, user):
        """{Message-ID: unique id} of the user's mailbox, as its POP3 listing gives them."""
        client = poplib.POP3("127.0.0.1", self.pop3_port, timeout=20)
        try:
            client.user(user)
            client.pass_(self.users[user])
            ids = {}
            for line in client.uidl()[1]:
                number, uid = line.decode().split()
                headers = b"\n".join(client.top(int(number), 0)[1])
                ids[re.search(rb"Message-ID: <([^>]+)>", headers).group(1).decode()] = uid
            return ids
        finally:
            client.quit()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def cleanup(self):
        shutil.rmtree(self.folder, ignore_errors=True)


# ---- Postfix: the provider's relay ----


# The services a Postfix instance of its own needs besides its smtpd listeners, none chrooted.
POSTFIX_SERVICES = """\
cleanup   unix  n - n - 0 cleanup
qmgr      unix  n - n 300 1 qmgr
rewrite   unix  - - n - - trivial-rewrite
bounce    unix  - - n - 0 bounce
defer     unix  - - n - 0 bounce
trace     unix  - - n - 0 bounce
verify    unix  - - n - 1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n - - proxymap
showq     unix  n - n - - showq
error     unix  - - n - - error
retry     unix  - - n - - error
discard   unix  - - n - - discard
virtual   unix  - n n - - virtual
anvil     unix  - - n - 1 anvil
scache    unix  - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
"""


class Postfix:
    """Postfix on 127.0.0.1 with SMTP AUTH through Dovecot's auth socket. One smtpd per SASL
    mechanism, so that a test chooses which mechanism the relay client has to use by the port.
    Mail for far.example lands in Maildirs in the temporary folder."""

    MECHANISMS = ("cram-md5", "plain", "login")

    def __init__(self, dovecot, mailboxes, refused_recipients=None, refused_senders=None, tls_listeners=None):
        """tls_listeners: {name: (certificate chain file, key file, wrapper)}; each gets an smtpd of
        its own on tls_ports[name] that offers STARTTLS (and AUTH only after it), or with wrapper
        true speaks TLS from the first byte."""
        self.tls_listeners = dict(tls_listeners or {})
        self.tls_ports = {name: h.free_port() for name in self.tls_listeners}
        self.dovecot = dovecot
        self.mailboxes = list(mailboxes)
        self.refused_recipients = dict(refused_recipients or {})
        self.refused_senders = dict(refused_senders or {})
        self.folder = tempfile.mkdtemp(prefix="mervane-postfix-")
        os.chmod(self.folder, 0o755)
        self.ports = {mechanism: h.free_port() for mechanism in self.MECHANISMS}
        self.started = False

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def maildir(self, mailbox):
        return self.path("vmail", mailbox)

    def postfix(self, *args, check=True):
        # Postfix writes its errors to standard error only when that is a terminal (else to
        # syslog, which may not run here), so give it a pseudo-terminal to keep them.
        master, slave = os.openpty()
        try:
            result = subprocess.run(["postfix", "-c", self.folder, *args], stdin=subprocess.DEVNULL,
                                    stdout=slave, stderr=slave, timeout=60)
            os.close(slave)
            slave = None
            output = b""
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                output += chunk
        finally:
            if slave is not None:
                os.close(slave)
            os.close(master)
        if check and result.returncode != 0:
            raise RuntimeError(f"postfix {' '.join(args)} failed: {output.decode(errors='replace')}")
        return result

    def start(self):
        uid, gid = mail_ids()
        os.makedirs(self.path("vmail"))
        os.makedirs(self.path("queue"), mode=0o755)
        os.chown(self.path("vmail"), uid, gid)
        table = lambda entries: "".join(f"{k} {v}\n" for k, v in entries.items())
        write(self.path("vmailbox"), table({f"{m}@far.example": f"{m}/" for m in self.mailboxes}))
        write(self.path("recipient_access"), table(self.refused_recipients) or "# none\n")
        write(self.path("sender_access"), table(self.refused_senders) or "# none\n")
        meta = "/etc/postfix" if os.path.exists("/etc/postfix/postfix-files") else "/usr/share/postfix"
        write(self.path("main.cf"), f"""
compatibility_level = 3.6
queue_directory = {self.path("queue")}
data_directory = {self.path("data")}
meta_directory = {meta}
maillog_file = {self.path("postfix.log")}
maillog_file_prefixes = {self.folder}
mail_owner = postfix
setgid_group = postdrop
myhostname = relay.test
mydomain = relay.test
myorigin = relay.test
mydestination =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 192.0.2.1/32
smtp_host_lookup = native
smtp_dns_support_level = disabled
alias_maps =
alias_database =
biff = no
local_header_rewrite_clients =
smtpd_banner = $myhostname ESMTP
virtual_mailbox_domains = far.example
virtual_mailbox_base = {self.path("vmail")}
virtual_mailbox_maps = texthash:{self.path("vmailbox")}
virtual_uid_maps = static:{uid}
virtual_gid_maps = static:{gid}
virtual_minimum_uid = 1
smtpd_sasl_auth_enable = yes
smtpd_sasl_type = dovecot
smtpd_sasl_path = {self.dovecot.auth_socket}
smtpd_sasl_security_options = noanonymous
smtpd_tls_security_level = none
smtpd_tls_auth_only = no
smtpd_delay_reject = no
smtpd_sender_restrictions = check_sender_access texthash:{self.path("sender_access")}
smtpd_relay_restrictions = permit_sasl_authenticated, reject
smtpd_recipient_restrictions = check_recipient_access texthash:{self.path("recipient_access")}
""")
        smtpd = "".join(
            f"127.0.0.1:{port} inet n - n - - smtpd -o smtpd_sasl_mechanism_filter={mechanism}\n"
            for mechanism, port in self.ports.items())
        for name, (chain, key, wrapper) in self.tls_listeners.items():
            smtpd += (f"127.0.0.1:{self.tls_ports[name]} inet n - n - - smtpd"
                      f" -o smtpd_tls_cert_file={chain} -o smtpd_tls_key_file={key}"
                      " -o smtpd_tls_security_level=may -o smtpd_tls_auth_only=yes"
                      " -o smtpd_tls_protocols=>=TLSv1.2"
                      + (" -o smtpd_tls_wrappermode=yes" if wrapper else "") + "\n")
        services = POSTFIX_SERVICES + ("tlsmgr    unix  - - n 1000? 1 tlsmgr\n" if self.tls_listeners else "")
        write(self.path("master.cf"), smtpd + "\n" + services)
        all_ports = list(self.ports.values()) + list(self.tls_ports.values())
        try:
            self.postfix("start")
            self.started = True
            wait_until(lambda: all(port_open(p) for p in all_ports), what="Postfix's smtpd ports")
        except Exception:
            self.stop()
            raise
        return self

    def log_text(self):
        try:
            with open(self.path("postfix.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def delivered(self, mailbox):
        return maildir_files(self.maildir(mailbox))

    def stop(self):
        if not self.started:
            return
        self.started = False
        self.postfix("stop", check=False)
        # master.pid disappears when the master has ended; kill it if "stop" did not help.
        pid_file = self.path("queue", "pid", "master.pid")
        try:
            wait_until(lambda: not self._master_alive(pid_file), what="Postfix to stop")
        except AssertionError:
            self.postfix("abort", check=False)

    @staticmethod
    def _master_alive(pid_file):
        try:
            with open(pid_file) as f:
                pid = int(f.read().strip())
            os.kill(pid, 0)
            return True
        except (FileNotFoundError, ValueError, ProcessLookupError):
            return False

    def cleanup(self):
        shutil.rmtree(self.folder, ignore_errors=True)
