"""Certificates made at test time with openssl: every CA, server and client certificate of the
end-to-end tests comes from here.

    shared()           # the stand-in's set: CA, server for 127.0.0.1/localhost, client
    certificates()     # that set plus an unrelated CA and servers for other names
    make_certificate(directory, "evil", shared().ca_pair, "/CN=evil", alt_names=["DNS:evil.test"])

Each certificate is a Pair (cert, key) of PEM files; its key has no passphrase.
"""

import atexit
import collections
import os
import shutil
import subprocess
import tempfile

Pair = collections.namedtuple("Pair", "cert key")

_EC = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, timeout=30,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(directory, name, subject):
    """name.pem / name.key in directory: a self-signed CA."""
    _openssl("req", "-x509", *_EC, "-keyout", name + ".key", "-out", name + ".pem",
             "-days", "2", "-subj", subject,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    return Pair(os.path.join(directory, name + ".pem"), os.path.join(directory, name + ".key"))


def make_certificate(directory, name, ca, subject, usage="serverAuth", alt_names=()):
    """name.pem / name.key in directory: a certificate for `usage` (serverAuth or clientAuth)
    and alt_names (e.g. "DNS:vault.internal", "IP:127.0.0.1"), signed by the CA Pair `ca`."""
    with open(os.path.join(directory, name + ".ext"), "w", encoding="ascii") as ext:
        if alt_names:
            ext.write("subjectAltName=%s\n" % ",".join(alt_names))
        ext.write("basicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=%s\n" % usage)
    _openssl("req", *_EC, "-keyout", name + ".key", "-out", name + ".csr", "-subj", subject,
             cwd=directory)
    _openssl("x509", "-req", "-in", name + ".csr", "-CA", ca.cert, "-CAkey", ca.key,
             "-CAcreateserial", "-out", name + ".pem", "-days", "2",
             "-extfile", name + ".ext", cwd=directory)
    return Pair(os.path.join(directory, name + ".pem"), os.path.join(directory, name + ".key"))


def _new_directory(prefix):
    directory = tempfile.mkdtemp(prefix=prefix)
    atexit.register(shutil.rmtree, directory, True)
    return directory


class Shared:
    """The stand-in's set: ca (a CA), server (signed by it, for IP 127.0.0.1 and DNS
    localhost) and client (a client certificate signed by it). Each attribute is the
    certificate's path, *_key its key's, *_pair both."""

    def __init__(self, directory):
        self.directory = directory
        self.ca_pair = make_ca(directory, "ca", "/CN=standin test CA")
        self.server_pair = make_certificate(directory, "server", self.ca_pair, "/CN=localhost",
                                            alt_names=["IP:127.0.0.1", "DNS:localhost"])
        self.client_pair = make_certificate(directory, "client", self.ca_pair,
                                            "/CN=standin test client", usage="clientAuth")
        for name in ("ca", "server", "client"):
            pair = getattr(self, name + "_pair")
            setattr(self, name, pair.cert)
            setattr(self, name + "_key", pair.key)


class Certificates:
    """The shared set plus: other_ca (an unrelated CA), other_server (127.0.0.1/localhost,
    signed by other_ca), internal (a server certificate naming only DNS:vault.internal) and
    named (DNS:vault.test, DNS:sub.vault.test), both signed by ca. Each attribute is a path;
    *_key the key. directory is where further certificates may go."""

    def __init__(self, shared_set, directory):
        # The shared set's attributes first, then this set's own.
        self.__dict__.update(vars(shared_set))
        self.directory = directory
        self.other_ca, self.other_ca_key = make_ca(directory, "other-ca", "/CN=unrelated CA")
        self.other_server, self.other_server_key = make_certificate(
            directory, "other-server", Pair(self.other_ca, self.other_ca_key), "/CN=test server",
            alt_names=["IP:127.0.0.1", "DNS:localhost"])
        self.internal, self.internal_key = make_certificate(
            directory, "internal", self.ca_pair, "/CN=test server",
            alt_names=["DNS:vault.internal"])
        self.named, self.named_key = make_certificate(
            directory, "named", self.ca_pair, "/CN=test server",
            alt_names=["DNS:vault.test", "DNS:sub.vault.test"])


_shared = None
_certificates = None


def shared():
    """One Shared set per test process (made on first use, removed at exit)."""
    global _shared
    if _shared is None:
        _shared = Shared(_new_directory("standin-certs-"))
    return _shared


def certificates():
    """One Certificates per test process (made on first use, removed at exit)."""
    global _certificates
    if _certificates is None:
        _certificates = Certificates(shared(), _new_directory("envhatch-certs-"))
    return _certificates
