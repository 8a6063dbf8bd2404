"""Throw-away certificate authorities for the TLS tests, made by openssl: server certificates for
localhost and 127.0.0.1, client certificates, and a trust folder (the system bundle plus the test
CA) to bind over /etc/ssl/certs in the host's private mount namespace."""

import os
import subprocess

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
# -newkey arguments
RSA = ("rsa:2048",)
GOST = ("gost2012_256", "-pkeyopt", "paramset:A")
SERVER_EXT = "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
CLIENT_EXT = "extendedKeyUsage=clientAuth\n"


class Ca:
    """ca.key and ca.pem in `folder`, for 2 days; the files it issues land beside them."""

    def __init__(self, folder, subject, key=RSA, env=None, extensions=()):
        self.folder, self.key, self.env = folder, key, env
        args = ["req", "-x509", "-newkey", *key, "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                "-subj", subject]
        for extension in extensions:
            args += ["-addext", extension]
        self.openssl(*args)

    def openssl(self, *args):
        subprocess.run(["openssl", *args], check=True, cwd=self.folder, capture_output=True, timeout=60,
                       env=self.env)

    def path(self, name):
        return os.path.join(self.folder, name)

    def issue(self, name, cn, extensions):
        """name.key and name.pem: a new key and its certificate for CN=cn, with the extensions
        given as the text of an extensions file (kept as name.ext)."""
        with open(self.path(name + ".ext"), "w") as f:
            f.write(extensions)
        self.openssl("req", "-newkey", *self.key, "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
                     "-subj", "/CN=" + cn)
        self.openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                     "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext")
        return self.path(name + ".pem"), self.path(name + ".key")

    def trust_folder(self):
        """folder/certs holding ca-certificates.crt: the system bundle, then this CA."""
        certs = self.path("certs")
        os.makedirs(certs)
        with open(SYSTEM_BUNDLE, "rb") as f:
            bundle = f.read()
        with open(self.path("ca.pem"), "rb") as f:
            bundle += b"\n" + f.read()
        with open(os.path.join(certs, "ca-certificates.crt"), "wb") as f:
            f.write(bundle)
        return certs
