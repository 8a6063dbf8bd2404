#!/usr/bin/python3
"""A throw-away Kerberos realm on 127.0.0.1 for the Negotiate tests.

Everything lives in one folder: krb5.conf, kdc.conf, the database, a keytab with the web server's
keys (HTTP/localhost and a few look-alikes) and the user's credential cache after kinit. The KDC
listens on a free port. Importable (Realm(folder).start()), or run as
  krb_realm.py FOLDER
which prints one JSON line with the environment to use, then keeps the KDC running until standard
input closes.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import time

REALM = "TANDRIL.TEST"
USER = "alice"
PASSWORD = "alice-pw-1"
# Web server keys in the keytab. Only HTTP/localhost is what a client asks for by default; the
# others let a test see which entry a key-table search picks.
SERVICE_PRINCIPALS = ["HTTP/localhost", "http/otherhost", "http/localhost"]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Realm:
    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        self.port = free_port()
        self.kdc = None
        self.env = {
            "KRB5_CONFIG": os.path.join(self.folder, "krb5.conf"),
            "KRB5_KDC_PROFILE": os.path.join(self.folder, "kdc.conf"),
            "KRB5CCNAME": "FILE:" + os.path.join(self.folder, "ccache"),
            "KRB5_KTNAME": "FILE:" + os.path.join(self.folder, "http.keytab"),
            "KRB5RCACHETYPE": "none",
        }

    def _run(self, argv, stdin=None):
        env = dict(os.environ, **self.env)
        subprocess.run(argv, input=stdin, env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)

    def start(self, kinit=True):
        os.makedirs(self.folder, exist_ok=True)
        with open(self.env["KRB5_CONFIG"], "w") as f:
            f.write("[libdefaults]\n default_realm = %s\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                    " dns_canonicalize_hostname = false\n rdns = false\n udp_preference_limit = 1\n"
                    " ignore_acceptor_hostname = true\n"
                    "[realms]\n %s = {\n  kdc = 127.0.0.1:%d\n }\n"
                    "[domain_realm]\n localhost = %s\n otherhost = %s\n" % (REALM, REALM, self.port, REALM, REALM))
        with open(self.env["KRB5_KDC_PROFILE"], "w") as f:
            f.write("[kdcdefaults]\n kdc_ports = %d\n kdc_tcp_ports = %d\n"
                    "[realms]\n %s = {\n  database_name = %s\n  key_stash_file = %s\n  acl_file = %s\n }\n"
                    "[logging]\n kdc = FILE:%s\n" % (
                        self.port, self.port, REALM, os.path.join(self.folder, "principal"),
                        os.path.join(self.folder, "stash"), os.path.join(self.folder, "kadm5.acl"),
                        os.path.join(self.folder, "kdc.log")))
        open(os.path.join(self.folder, "kadm5.acl"), "w").close()
        self._run(["/usr/sbin/kdb5_util", "-r", REALM, "create", "-s", "-P", "master-pw"])
        self._run(["/usr/sbin/kadmin.local", "-r", REALM, "-q", "addprinc -pw %s %s" % (PASSWORD, USER)])
        for p in SERVICE_PRINCIPALS:
            self._run(["/usr/sbin/kadmin.local", "-r", REALM, "-q", "addprinc -randkey %s" % p])
        keytab = self.env["KRB5_KTNAME"][len("FILE:"):]
        self._run(["/usr/sbin/kadmin.local", "-r", REALM, "-q", "ktadd -k %s %s" % (keytab, " ".join(SERVICE_PRINCIPALS))])
        env = dict(os.environ, **self.env)
        self.kdc = subprocess.Popen(["/usr/sbin/krb5kdc", "-n", "-r", REALM], env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        else:
            raise RuntimeError("the KDC did not start")
        if kinit:
            self.kinit()
        return self

    def kinit(self):
        self._run(["/usr/bin/kinit", "%s@%s" % (USER, REALM)], stdin=(PASSWORD + "\n").encode())

    def stop(self):
        if self.kdc and self.kdc.poll() is None:
            self.kdc.send_signal(signal.SIGTERM)
            try:
                self.kdc.wait(10)
            except subprocess.TimeoutExpired:
                self.kdc.kill()
                self.kdc.wait()

    def description(self):
        return dict(self.env, realm=REALM, user=USER, password=PASSWORD, kdc_port=self.port)


def main():
    realm = Realm(sys.argv[1]).start()
    try:
        sys.stdout.write(json.dumps(realm.description()) + "\n")
        sys.stdout.flush()
        while sys.stdin.read(1):
            pass
    finally:
        realm.stop()


if __name__ == "__main__":
    main()
