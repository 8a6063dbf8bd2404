"""End-to-end: uploads through the real larkspur to a web server that demands a client certificate
(the password typed into larkspur's dialog on a private Xvfb with xdotool) or Negotiate (a
throw-away Kerberos realm on 127.0.0.1)."""

import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import krb_realm  # noqa: E402
import nm  # noqa: E402
import tls_pki  # noqa: E402
import webserver  # noqa: E402

LARKSPUR = os.path.abspath(os.environ.get("LARKSPUR", "build/bin/larkspur"))
CTX = nm.PERMISSION_CONTEXT
TITLE = "Tandril 8. File System extension"
KRB_LIBS = ["libkrb5.so", "libkrb5.so.2", "libkrb5.so.3", "libkrb5.so.4", "libgssapi_krb5.so", "libgssapi_krb5.so.2",
            "libgssapi_krb5.so.3"]


def make_pki(folder):
    """A CA, a server certificate for localhost and a client certificate in each file format."""
    ca = tls_pki.Ca(folder, "/CN=Auth Test CA")
    ca.issue("server", "localhost", tls_pki.SERVER_EXT)
    ca.issue("client", "Tandril Client", tls_pki.CLIENT_EXT)
    o = ca.openssl
    o("pkcs12", "-export", "-in", "client.pem", "-inkey", "client.key", "-passout", "pass:secret", "-out", "client.p12")
    o("pkey", "-in", "client.key", "-aes256", "-passout", "pass:secret", "-out", "enc.key")
    o("x509", "-in", "client.pem", "-outform", "DER", "-out", "cert.der")
    o("pkcs8", "-topk8", "-in", "client.key", "-outform", "DER", "-v2", "aes256", "-passout", "pass:secret", "-out",
      "key.der")

    def cat(out, *names):
        with open(os.path.join(folder, out), "wb") as f:
            for n in names:
                with open(os.path.join(folder, n), "rb") as g:
                    f.write(g.read())
    cat("client-enc.pem", "client.pem", "enc.key")
    cat("client.der", "cert.der", "key.der")
    return ca.trust_folder()


def library_files():
    files = set()
    for d in ("/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib", "/lib"):
        for n in KRB_LIBS:
            p = os.path.join(d, n)
            if os.path.exists(p):
                files.add(os.path.realpath(p))
    return sorted(files)


class AuthCase(nm.CallChecks, nm.DisplayTestCase):
    work_prefix = "auth-"

    def setUp(self):
        super().setUp()
        self.tmp = os.path.join(self.work, "tmp")
        os.makedirs(self.tmp, mode=0o700)
        self.addCleanup(shutil.rmtree, self.work, True)

    def profile(self, cert):
        folder = os.path.join(self.home, ".Velmora", "tandrilwebext")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "web_extension.cfg"), "w") as f:
            json.dump([{"server": "localhost", "cert": cert}], f)

    def host(self, certs=None, env_extra=None, hide_kerberos=False, debug_log=False):
        env = self.host_env()
        env.pop("USERDOMAIN", None)
        env.update(env_extra or {})
        # A private mount namespace: the profile of this test in the account's home folder, a trust
        # store with the test CA, the Kerberos libraries hidden, a /tmp with the debug-log marker.
        binds = [(self.home, pwd.getpwuid(os.getuid()).pw_dir)]
        if certs:
            binds.append((certs, "/etc/ssl/certs"))
        if hide_kerberos:
            binds += [("/dev/null", lib) for lib in library_files()]
        if debug_log:
            marker = os.path.join(self.tmp, "data.txt")
            fd = os.open(marker, os.O_CREAT | os.O_WRONLY | os.O_EXCL, 0o600)
            os.close(fd)
        command = [LARKSPUR, "chrome-extension://testextension/"]
        if debug_log:
            # The test's own folder stands in for /tmp, so the log can be read while the host runs.
            command = [sys.executable, nm.PRIVATE_TMP, "--tmp", self.tmp, "--"] + command
        h = nm.Host(nm.private_namespace(command, binds), display=self.xvfb.display, env=env, cwd=self.work,
                    add_argument=False)
        self.addCleanup(h.__exit__, None, None, None)
        self.pid = h.proc.pid
        return h

    def call(self, h, method, params, context=True, timeout=120):
        msg = {"type": 2, "cls_id": 0, "method": method, "params": params, "query_id": 7}
        if context:
            msg["context"] = dict(CTX)
        return h.request(msg, timeout=timeout)

    def start(self, h, base):
        self.start_root(h, base, "en")

    def send_upload(self, h, data=b"payload of the upload\n", folder=None):
        """Announces one file (in `folder`, else the work folder) and sends putFiles2 without
        waiting for its reply."""
        path = os.path.join(folder or self.work, "in.txt")
        with open(path, "wb") as f:
            f.write(data)
        h.send({"type": 2, "cls_id": 0, "method": "putFiles", "params": [path, "", -1], "query_id": 7,
                "context": dict(CTX)})
        event = h.recv(timeout=60)
        self.assertEqual(event["type"], 13, event)
        reply = h.recv(timeout=60)
        self.assertEqual(reply["type"], 3, reply)
        refs = reply["retVal"][0]
        h.send({"type": 2, "cls_id": 0, "method": "putFiles2", "params": [json.dumps(refs), "s", -1, False],
                "query_id": 7})

    # dialogs
    def answer(self, *keys):
        w = self.wait_window("--name", TITLE)
        time.sleep(0.5)
        self.xdotool("windowfocus", "--sync", w)
        time.sleep(0.3)
        self.type_keys(keys, 0.15, delay=15)
        # The password dialog is one window shown again for every question: give it time to close
        # and, when the password was wrong, to come back.
        time.sleep(1.5)


class Auth_client_cert(AuthCase):
    def server(self, pki):
        srv = webserver.WebServer(tls=(os.path.join(pki, "server.pem"), os.path.join(pki, "server.key")),
                                  client_ca=os.path.join(pki, "ca.pem")).start()
        self.addCleanup(srv.stop)
        return srv

    def setUp(self):
        super().setUp()
        self.pki = os.path.join(self.work, "pki")
        os.makedirs(self.pki)
        self.certs = make_pki(self.pki)

    def upload_with(self, cert_file, answers, accepted):
        srv = self.server(self.pki)
        self.profile(os.path.join(self.pki, cert_file))
        h = self.host(certs=self.certs)
        self.start(h, "https://localhost:%d/" % srv.port)
        self.send_upload(h)
        for keys in answers:
            self.answer(*keys)
        reply = h.recv(timeout=120)
        uploads = [r for r in srv.requests() if r["target"] == "/kovel/files?cmd=SaveFileEx"]
        if accepted:
            self.assertEqual(reply["type"], 3, reply)
            self.assertEqual(reply["retVal"][1]["FOutDescr"]["location"], "tempstorage/1")
            self.assertEqual([u.get("client_cert") for u in uploads], ["Tandril Client"])
            # Later transfers of the same host present the certificate without asking again.
            self.send_upload(h, b"second")
            reply = h.recv(timeout=120)
            self.assertEqual(reply["type"], 3, reply)
            # The dialog kept by the certificate source goes away cleanly with the host.
            self.assertEqual(h.wait(), 0, h.stderr())
        else:
            self.assertEqual(reply["type"], 11, reply)
            self.assertEqual(uploads, [])
        return h

    def test_pkcs12_wrong_password_asks_again(self):
        self.upload_with("client.p12", [("type:wrong", "alt+o"), ("type:secret", "alt+o")], True)

    def test_pkcs12_cancel_makes_the_server_refuse(self):
        self.upload_with("client.p12", [("alt+c",)], False)

    def test_pem_with_an_encrypted_key(self):
        self.upload_with("client-enc.pem", [("type:secret", "alt+o")], True)

    def test_der_certificate_with_its_key(self):
        self.upload_with("client.der", [("type:secret", "alt+o")], True)

    def test_shutdown_message_forgets_the_certificate(self):
        srv = self.server(self.pki)
        self.profile(os.path.join(self.pki, "client.p12"))
        h = self.host(certs=self.certs)
        self.start(h, "https://localhost:%d/" % srv.port)
        # The certificate source is cached until a shutdown message: the password is asked once
        # before it and once more after it.
        for _ in range(2):
            self.send_upload(h)
            self.answer("type:secret", "alt+o")
            self.assertEqual(h.recv(timeout=120)["type"], 3)
            h.send({"type": 12})
        self.assertEqual(h.wait(), 0, h.stderr())


GOST_CNF = ("openssl_conf = openssl_def\n[openssl_def]\nengines = engine_section\n[engine_section]\n"
            "gost = gost_section\n[gost_section]\nengine_id = gost\ndefault_algorithms = ALL\n")


class Auth_gost(AuthCase):
    """A GOST R 34.10-2012 client certificate over GOST cipher suites."""

    def setUp(self):
        super().setUp()
        pki = self.pki = os.path.join(self.work, "pki")
        os.makedirs(pki)
        with open(os.path.join(pki, "gost.cnf"), "w") as f:
            f.write(GOST_CNF)
        env = dict(os.environ, OPENSSL_CONF=os.path.join(pki, "gost.cnf"))
        ca = tls_pki.Ca(pki, "/CN=GOST Auth Test CA", key=tls_pki.GOST, env=env,
                        extensions=("basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign"))
        ca.issue("server", "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        ca.issue("client", "Tandril GOST Client", tls_pki.CLIENT_EXT)
        with open(os.path.join(pki, "client-all.pem"), "wb") as f:
            for n in ("client.pem", "client.key"):
                with open(os.path.join(pki, n), "rb") as g:
                    f.write(g.read())
        self.certs = ca.trust_folder()
        self.record = os.path.join(self.work, "gost-requests.txt")
        self.server = subprocess.Popen([os.environ["GOST_UPLOAD_SERVER"], os.path.join(pki, "server.pem"),
                                        os.path.join(pki, "server.key"), os.path.join(pki, "ca.pem"), self.record],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(self.server.wait, 10)
        self.addCleanup(self.server.stdin.close)
        self.port = json.loads(self.server.stdout.readline())["port"]

    def records(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [line.rstrip("\n").split("\t") for line in f]

    def test_gost_client_certificate_upload(self):
        # An unencrypted key: the dialog asks once, and Cancel reads the file without a password.
        self.profile(os.path.join(self.pki, "client-all.pem"))
        h = self.host(certs=self.certs)
        self.start(h, "https://localhost:%d/" % self.port)
        self.send_upload(h)
        self.answer("alt+c")
        reply = h.recv(timeout=120)
        self.assertEqual(reply["type"], 3, reply)
        self.assertEqual(reply["retVal"][1]["FOutDescr"]["location"], "tempstorage/1")
        rec = self.records()
        self.assertEqual([(r[0], r[1]) for r in rec],
                         [("Tandril GOST Client", "POST /kovel/files?cmd=SaveFileEx HTTP/1.1")])

    def test_without_a_certificate_the_server_refuses(self):
        h = self.host(certs=self.certs)
        self.start(h, "https://localhost:%d/" % self.port)
        self.send_upload(h)
        reply = h.recv(timeout=120)
        self.assertEqual(reply["type"], 11, reply)
        # The server notes the refusal after its side of the handshake ends, which can be after
        # the client has already reported the failure.
        deadline = time.time() + 15
        while not self.records() and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual([r[1] for r in self.records()], ["handshake refused"])


class Auth_negotiate(AuthCase):
    def setUp(self):
        super().setUp()
        self.realm = krb_realm.Realm(os.path.join(self.work, "realm")).start()
        self.addCleanup(self.realm.stop)
        saved = {k: os.environ.get(k) for k in self.realm.env}
        os.environ.update(self.realm.env)  # the web server in this process reads the keytab

        def restore():
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
        self.addCleanup(restore)
        self.srv = webserver.WebServer(negotiate=True).start()
        self.addCleanup(self.srv.stop)

    def test_userdomain_set_authenticates_without_a_dialog(self):
        h = self.host(env_extra=dict(self.realm.env, USERDOMAIN="TANDRIL.TEST"))
        self.start(h, "http://localhost:%d/" % self.srv.port)
        self.send_upload(h)
        reply = h.recv(timeout=120)
        self.assertEqual(reply["type"], 3, reply)
        self.assertEqual(reply["retVal"][1]["FOutDescr"]["location"], "tempstorage/1")
        uploads = [r for r in self.srv.requests() if r["target"] == "/kovel/files?cmd=SaveFileEx"]
        self.assertEqual([u.get("auth_user") for u in uploads], [None, "alice@TANDRIL.TEST"])
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", TITLE], env=self.xenv,
                             capture_output=True, text=True, timeout=30).stdout.split()
        self.assertEqual(out, [])

    def test_under_sudo_the_users_own_ticket_authenticates(self):
        # The ticket is the served user's: its 0600 credential cache, which KRB5CCNAME names through
        # sudo, is read as that user while the request (the file it uploads, in a folder of the
        # user's below /tmp) acts as the user. (A cache the user may not read names nobody: the
        # rows of all_hosts.root_reach.)
        nm.require_root("only root runs a host under sudo and gives the user a folder to upload from")
        os.chmod(self.work, 0o711)
        mine = tempfile.mkdtemp(prefix="auth-sudo-", dir="/tmp")
        self.addCleanup(shutil.rmtree, mine, True)
        os.chown(mine, 1000, 1000)
        ccache = self.realm.env["KRB5CCNAME"][len("FILE:"):]
        os.chown(ccache, 1000, 1000)
        self.assertEqual((os.stat(ccache).st_uid, os.stat(ccache).st_mode & 0o777), (1000, 0o600))
        h = self.host(env_extra=dict(self.realm.env, USERDOMAIN="TANDRIL.TEST", SUDO_UID="1000", SUDO_GID="1000",
                                     SUDO_USER="tandril"))
        self.start(h, "http://localhost:%d/" % self.srv.port)
        self.send_upload(h, folder=mine)
        reply = h.recv(timeout=120)
        self.assertEqual(reply["type"], 3, reply)
        uploads = [r for r in self.srv.requests() if r["target"] == "/kovel/files?cmd=SaveFileEx"]
        self.assertEqual([u.get("auth_user") for u in uploads], [None, "alice@TANDRIL.TEST"])

    def test_exchange_of_two_legs(self):
        # The server takes a valid token and answers with a new challenge on the same connection:
        # the second leg brings a new token (a new context, not the finished one again).
        srv = webserver.WebServer(negotiate=True, negotiate_legs=2).start()
        self.addCleanup(srv.stop)
        h = self.host(env_extra=dict(self.realm.env, USERDOMAIN="TANDRIL.TEST"))
        self.start(h, "http://localhost:%d/" % srv.port)
        self.send_upload(h)
        reply = h.recv(timeout=120)
        self.assertEqual(reply["type"], 3, reply)
        self.assertEqual(reply["retVal"][1]["FOutDescr"]["location"], "tempstorage/1")
        uploads = [r for r in srv.requests() if r["target"] == "/kovel/files?cmd=SaveFileEx"]
        self.assertEqual([u.get("auth_user") for u in uploads], [None, None, "alice@TANDRIL.TEST"])
        tokens = [dict(u["headers"]).get("Authorization") for u in uploads]
        self.assertIsNone(tokens[0])
        self.assertTrue(all(t.startswith("Negotiate ") and len(t) > 100 for t in tokens[1:]), tokens)
        self.assertNotEqual(tokens[1], tokens[2])
        self.assertEqual(len({u["conn"] for u in uploads}), 1)

    def test_typed_password_is_used_without_userdomain(self):
        # No ticket: the credential dialog asks, and the typed name (DOMAIN\name written the Kerberos
        # way) and password obtain the credential. The next transfer reuses them without asking.
        env = dict(self.realm.env, KRB5CCNAME="FILE:" + os.path.join(self.work, "no-ticket"))
        h = self.host(env_extra=env)
        self.start(h, "http://localhost:%d/" % self.srv.port)
        self.send_upload(h)
        self.answer("type:TANDRIL.TEST\\alice", "Tab", "type:" + krb_realm.PASSWORD, "alt+o")
        reply = h.recv(timeout=120)
        self.assertEqual(reply["type"], 3, reply)
        self.send_upload(h, b"second")
        reply = h.recv(timeout=120)
        self.assertEqual(reply["type"], 3, reply)
        uploads = [r for r in self.srv.requests() if r["target"] == "/kovel/files?cmd=SaveFileEx"]
        self.assertEqual([u.get("auth_user") for u in uploads], [None, "alice@TANDRIL.TEST"] * 2)

    def test_ntlm_challenge_is_not_answered(self):
        plain = webserver.WebServer(script=[{"match": "/kovel/files", "fault": "reply", "status": 401,
                                             "headers": [["WWW-Authenticate", "NTLM"]], "count": 5}]).start()
        self.addCleanup(plain.stop)
        h = self.host(env_extra=self.realm.env)
        self.start(h, "http://localhost:%d/" % plain.port)
        self.send_upload(h)
        reply = h.recv(timeout=120)
        self.assertEqual(reply["type"], 11, reply)
        # Refused at once: no dialog, no second request.
        uploads = [r for r in plain.requests() if r["target"] == "/kovel/files?cmd=SaveFileEx"]
        self.assertEqual(len(uploads), 1)
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", TITLE], env=self.xenv,
                             capture_output=True, text=True, timeout=30).stdout.split()
        self.assertEqual(out, [])

    def test_hidden_libraries_cannot_create_a_module(self):
        h = self.host(env_extra=dict(self.realm.env, USERDOMAIN="TANDRIL.TEST"), hide_kerberos=True, debug_log=True)
        self.start(h, "http://localhost:%d/" % self.srv.port)
        self.send_upload(h)
        reply = h.recv(timeout=120)
        self.assertEqual(reply["type"], 11, reply)
        uploads = [r for r in self.srv.requests() if r["target"] == "/kovel/files?cmd=SaveFileEx"]
        self.assertEqual([u.get("auth_user") for u in uploads], [None])
        with open(os.path.join(self.tmp, "data.txt"), encoding="utf-8", errors="replace") as f:
            self.assertIn("Cannot create module: Negotiate", f.read())


if __name__ == "__main__":
    nm.main()
