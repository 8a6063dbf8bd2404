"""plover with its real root object over a soft provider: a session that creates the root and a
crypto manager, with call, property and file helpers, and the GOST test PKI of the add-in tests."""
import base64
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.append(os.path.join(HERE, "..", "addinhost"))
import pnm  # noqa: E402
import marten_pki  # noqa: E402

PLOVER = os.environ["PLOVER_BIN"]
PROVIDER = marten_pki.PROVIDER
CONTEXT = {"methodPermissionRequests": True}
DECLINED = 0x80092FDD


class CallFailed(AssertionError):
    def __init__(self, reply):
        super().__init__("%s (0x%08X)" % (reply.get("error_descr"), reply.get("error_num", 0)))
        self.reply = reply
        self.text = reply.get("error_descr")
        self.num = reply.get("error_num")


class Session:
    """One plover process. `permission` enables the page's own asking in the init message; calls
    then carry the context that skips the questions unless `ask` is given. `command` runs plover
    another way (as another user, say)."""

    def __init__(self, test, home, permission=False, display=None, env=None, command=None):
        full_env = {"SOFTCSP_HOME": home}
        if display:
            full_env.update(display.env())
        full_env.update(env or {})
        self.h = pnm.Host(command or PLOVER, env=full_env)
        test.addCleanup(self.h.close)
        self.permission = permission
        self.query = 0
        self.h.send({"type": 0, "environment": dict(CONTEXT) if permission else {}})
        self.h.message()
        self.root = self.request({"type": 4, "create": "CryptoToolsManager"})

    def request(self, message, timeout=120):
        self.query += 1
        message = dict(message, query_id=self.query)
        reply = self.h.call(message, timeout)
        assert reply.get("query_id") == self.query, (message, reply)
        return reply

    def call(self, cls_id, method, *params, ask=False, properties=None, timeout=120):
        message = {"type": 2, "cls_id": cls_id, "method": method, "params": list(params)}
        if self.permission and not ask:
            message["context"] = dict(CONTEXT)
        if properties is not None:
            message["properties"] = properties
        return self.request(message, timeout)

    def value(self, cls_id, method, *params, **kw):
        reply = self.call(cls_id, method, *params, **kw)
        if reply["type"] != 3:
            raise CallFailed(reply)
        return reply["retVal"]

    def error(self, cls_id, method, *params, **kw):
        reply = self.call(cls_id, method, *params, **kw)
        assert reply["type"] == 11, reply
        return reply["error_descr"], reply["error_num"]

    def get(self, cls_id, name):
        reply = self.request({"type": 8, "cls_id": cls_id, "property": name})
        if reply["type"] != 9:
            raise CallFailed(reply)
        return reply["value"]

    def set(self, cls_id, name, value):
        """Writes a property; None when the write was not answered (success), else the error
        reply. A read of the same property follows, so silence needs no waiting."""
        self.query += 1
        set_id = self.query
        self.h.send({"type": 6, "cls_id": cls_id, "property": name, "value": value, "query_id": set_id})
        self.query += 1
        self.h.send({"type": 8, "cls_id": cls_id, "property": name, "query_id": self.query})
        first = self.h.message()[0]
        if first.get("query_id") == set_id:
            self.h.message()  # the read's own answer
            return first
        return None

    def manager(self, provider_type=80, interactive=0, library=PROVIDER):
        return self.value(0, "ctorCryptoManager", "", library, provider_type, interactive, 80320)

    def certificate(self, pki, name):
        return self.value(0, "ctorCertificate", pki.b64(name), 80320)


def unbase64(text):
    return base64.b64decode("".join(text.split()))


def openssl(*args, data=None, check=True):
    r = subprocess.run(["openssl", *args], input=data, capture_output=True)
    if check and r.returncode != 0:
        raise AssertionError("openssl %s: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
    return r


def ca_file(pki, folder):
    return pki.chain_file(folder)


def verify_cms(pki, folder, der, content=None):
    """openssl's verdict on a CMS signature (detached when content is given); the content it
    carries or was given."""
    sig = os.path.join(folder, "check.p7s")
    with open(sig, "wb") as f:
        f.write(der)
    out = os.path.join(folder, "check.out")
    args = ["cms", "-verify", "-engine", "gost", "-binary", "-inform", "DER", "-in", sig,
            "-CAfile", ca_file(pki, folder), "-out", out]
    if content is not None:
        data = os.path.join(folder, "check.data")
        with open(data, "wb") as f:
            f.write(content)
        args += ["-content", data]
    openssl(*args)
    with open(out, "rb") as f:
        return f.read()


def cms_print(der):
    return openssl("cms", "-cmsout", "-print", "-inform", "DER", data=der).stdout.decode()
