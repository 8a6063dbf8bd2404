"""Starting the PKI peers from a test: the test web server serving the PKI folder (CRLs and
issuer certificates, with its fault scripts) and pki_server.py (TSA and OCSP responder).

    with PkiPeers(folder) as peers:
        peers.info["certs"]["leaf"]["pem"], peers.files_url, peers.tsa_url, peers.ocsp_url
        peers.openssl(["ts", "-verify", ...])   # openssl with the gost engine

Both bind 127.0.0.1 on free ports; both end when the object is closed.
"""

import json
import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"


class _Peer:
    def __init__(self, argv, log):
        self.log = open(log, "ab")
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log)
        line = self.proc.stdout.readline()
        if not line:
            self.close()
            raise RuntimeError("peer did not start: %s (see %s)" % (argv[1], log))
        self.hello = json.loads(line)

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.log.close()


class PkiPeers:
    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        self.pki_dir = os.path.join(self.folder, "pki")
        records = os.path.join(self.folder, "web-records")
        os.makedirs(self.pki_dir, exist_ok=True)
        os.makedirs(records, exist_ok=True)
        self.web = _Peer([PYTHON, os.path.join(HERE, "webserver.py"), "--root", self.pki_dir, "--record-dir", records],
                         os.path.join(self.folder, "webserver.log"))
        self.files_url = "http://127.0.0.1:%d/files" % self.web.hello["port"]
        try:
            self.responder = _Peer([PYTHON, os.path.join(HERE, "pki_server.py"), "--pki", self.pki_dir,
                                    "--files-url", self.files_url], os.path.join(self.folder, "pki_server.log"))
        except Exception:
            self.web.close()
            raise
        base = "http://127.0.0.1:%d" % self.responder.hello["port"]
        self.web_url = "http://127.0.0.1:%d" % self.web.hello["port"]
        self.tsa_url = base + "/tsa"
        self.ocsp_url = base + "/ocsp"
        self.responder_url = base
        with open(self.responder.hello["pki"]) as f:
            self.info = json.load(f)

    def openssl(self, args, check=True, data=None):
        """openssl with the PKI's gost engine configuration; (exit status, output text)."""
        env = dict(os.environ, OPENSSL_CONF=self.info["openssl_conf"])
        r = subprocess.run(["/usr/bin/openssl"] + args, env=env, input=data, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        out = r.stdout.decode(errors="replace")
        if check and r.returncode != 0:
            raise AssertionError("openssl %s failed:\n%s" % (" ".join(args), out))
        return r.returncode, out

    def close(self):
        self.responder.close()
        self.web.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
