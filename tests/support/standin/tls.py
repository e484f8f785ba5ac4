"""Test certificate authorities made with openssl at test time.

A `TestCA` signs server certificates for a set of host names. The rig puts the
trusted CA's certificate into the CA bundle the programs under test read; an
`untrusted` CA is made the same way but never put there, so a server presenting
one of its certificates fails verification the way a foreign certificate would.
"""

import os
import subprocess
import tempfile
from dataclasses import dataclass

_OPENSSL_TIMEOUT = 30


def _openssl(*args: str, cwd: str) -> None:
    proc = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=_OPENSSL_TIMEOUT)
    if proc.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args[:2])} failed: {proc.stderr.strip()}")


@dataclass(frozen=True)
class ServerCertificate:
    """A certificate chain file and its key, ready for `SSLContext.load_cert_chain`."""
    cert_file: str
    key_file: str
    hosts: tuple


class TestCA:
    """A throw-away certificate authority living in `directory`."""

    __test__ = False  # not a unittest case, whatever the name suggests

    def __init__(self, directory: str, name: str = "Tovi E2E Test CA"):
        os.makedirs(directory, exist_ok=True)
        self.directory = directory
        self.name = name
        self.cert_file = os.path.join(directory, "ca.pem")
        self.key_file = os.path.join(directory, "ca.key")
        self._issued = {}
        ext = os.path.join(directory, "ca.ext")
        with open(ext, "w") as f:
            f.write("[v3_ca]\n"
                    "basicConstraints = critical, CA:TRUE\n"
                    "keyUsage = critical, keyCertSign, cRLSign\n"
                    "subjectKeyIdentifier = hash\n")
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", self.key_file, "-out", self.cert_file,
                 "-days", "7", "-subj", f"/O=Tovi E2E/CN={name}",
                 "-config", ext, "-extensions", "v3_ca", cwd=directory)

    def pem(self) -> str:
        with open(self.cert_file) as f:
            return f.read()

    def issue(self, hosts) -> ServerCertificate:
        """A server certificate for every name in `hosts` (plus 127.0.0.1), cached per host set."""
        hosts = tuple(sorted(set(hosts)))
        if hosts in self._issued:
            return self._issued[hosts]
        work = tempfile.mkdtemp(prefix="cert-", dir=self.directory)
        key = os.path.join(work, "server.key")
        csr = os.path.join(work, "server.csr")
        leaf = os.path.join(work, "server.pem")
        chain = os.path.join(work, "chain.pem")
        ext = os.path.join(work, "server.ext")
        san = ", ".join([f"DNS:{h}" for h in hosts] + ["IP:127.0.0.1"])
        with open(ext, "w") as f:
            f.write("basicConstraints = critical, CA:FALSE\n"
                    "keyUsage = critical, digitalSignature\n"
                    "extendedKeyUsage = serverAuth\n"
                    "authorityKeyIdentifier = keyid\n"
                    f"subjectAltName = {san}\n")
        _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", key, "-out", csr, "-subj", f"/O=Tovi E2E/CN={hosts[0]}",
                 cwd=work)
        _openssl("x509", "-req", "-in", csr, "-CA", self.cert_file, "-CAkey", self.key_file,
                 "-CAcreateserial", "-days", "7", "-extfile", ext, "-out", leaf, cwd=work)
        with open(chain, "w") as out:
            for part in (leaf, self.cert_file):
                with open(part) as f:
                    out.write(f.read())
        cert = ServerCertificate(chain, key, hosts)
        self._issued[hosts] = cert
        return cert
