"""Throw-away certificates for the TLS tests, made with the openssl command line tool.

    ca = TestCA(folder)                       # a certificate authority the test trusts
    good = ca.leaf("mail.test")               # Leaf(cert, key, chain) for that name
    ca.leaf("other.test", stem="wrong")       # the wrong name
    ca.leaf("mail.test", expired=True)        # expired a long time ago
    TestCA(folder, "Stranger CA", stem="stranger").leaf("mail.test")   # unknown issuer
    fingerprint(good.cert)                    # "AB:CD:..." SHA-256, the form a pin takes

Or all of them at once: make_set(folder, "mail.test"). Keys are written with mode 0600.
"""

import os
import subprocess
from dataclasses import dataclass


def _openssl(*args, cwd=None):
    result = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed: {result.stderr.strip()}")
    return result.stdout


@dataclass
class Leaf:
    cert: str   # the leaf certificate alone
    key: str    # its private key, mode 0600
    chain: str  # the leaf followed by its issuer, as a server's chain file


class TestCA:
    """A certificate authority in its own files under folder."""

    def __init__(self, folder, name="MervaneMS Test CA", stem="ca"):
        self.folder = folder
        self.stem = stem
        os.makedirs(folder, exist_ok=True)
        self.cert = os.path.join(folder, f"{stem}.pem")
        self.key = os.path.join(folder, f"{stem}.key")
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", self.key, "-out", self.cert, "-days", "30", "-subj", f"/CN={name}",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        os.chmod(self.key, 0o600)
        self._db = os.path.join(folder, f"{stem}-db")
        os.makedirs(self._db, exist_ok=True)
        open(os.path.join(self._db, "index.txt"), "w").close()
        with open(os.path.join(self._db, "serial"), "w") as f:
            f.write("1000\n")
        self._config = os.path.join(self._db, "ca.cnf")
        with open(self._config, "w") as f:
            f.write(f"""[ca]
default_ca = test
[test]
database = {self._db}/index.txt
new_certs_dir = {self._db}
serial = {self._db}/serial
default_md = sha256
policy = anything
unique_subject = no
[anything]
commonName = supplied
""")

    def leaf(self, name, expired=False, stem=None):
        """A server certificate for name (CN and subjectAltName), signed by this authority."""
        stem = stem or (f"{self.stem}-{name}" + ("-expired" if expired else ""))
        base = os.path.join(self.folder, stem)
        key, csr, cert, ext = base + ".key", base + ".csr", base + ".pem", base + ".ext"
        _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", key, "-out", csr, "-subj", f"/CN={name}")
        os.chmod(key, 0o600)
        alt = f"IP:{name}" if name.replace(".", "").isdigit() else f"DNS:{name}"
        with open(ext, "w") as f:
            f.write(f"subjectAltName={alt}\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
        dates = (["-startdate", "20200101000000Z", "-enddate", "20200201000000Z"] if expired
                 else ["-days", "30"])
        _openssl("ca", "-batch", "-config", self._config, "-cert", self.cert, "-keyfile", self.key,
                 "-in", csr, "-out", cert, "-extfile", ext, "-notext", *dates)
        chain = base + "-chain.pem"
        with open(chain, "w") as out:
            for part in (cert, self.cert):
                with open(part) as f:
                    out.write(f.read())
        return Leaf(cert, key, chain)


def fingerprint(cert):
    """The SHA-256 fingerprint of a PEM certificate as "AB:CD:..."."""
    out = _openssl("x509", "-in", cert, "-noout", "-fingerprint", "-sha256")
    return out.strip().split("=", 1)[1]


@dataclass
class CertificateSet:
    ca: TestCA          # the authority a test trusts
    good: Leaf          # for the name, from ca
    wrong_name: Leaf    # for another name, from ca
    expired: Leaf       # for the name, from ca, expired in 2020
    unknown_issuer: Leaf  # for the name, from an authority nobody trusts


def make_set(folder, name, other_name="wrong.invalid"):
    ca = TestCA(folder)
    stranger = TestCA(folder, "Stranger CA", stem="stranger")
    return CertificateSet(ca=ca, good=ca.leaf(name), wrong_name=ca.leaf(other_name, stem="wrong-name"),
                          expired=ca.leaf(name, expired=True), unknown_issuer=stranger.leaf(name))


if __name__ == "__main__":
    import sys
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        s = make_set(d, sys.argv[1] if len(sys.argv) > 1 else "mail.test")
        for label in ("good", "wrong_name", "expired", "unknown_issuer"):
            leaf = getattr(s, label)
            r = subprocess.run(["openssl", "verify", "-CAfile", s.ca.cert, leaf.cert], capture_output=True, text=True)
            print(label, fingerprint(leaf.cert), (r.stdout + r.stderr).strip().splitlines()[-1])
