#!/usr/bin/python3
"""Test PKI made with openssl and the gost engine (GOST R 34.10-2012, 256 bits), for plover's
revocation and timestamp tests.

  root        self-signed CA (keyCertSign, cRLSign, pathlen 1), valid from two days back
  inter       CA issued by root (pathlen 0); CRL distribution point root.crl, caIssuers root.cer
  leaf        signer issued by inter (digitalSignature, nonRepudiation, emailProtection); CRL
              distribution point inter.crl, OCSP responder and caIssuers inter.cer in its AIA
  revoked     like leaf, revoked by inter (in inter.crl and in the responder's index)
  ocsp        responder issued by inter: critical id-kp-OCSPSigning, ocsp-nocheck
  tsa         timestamp unit issued by inter: critical id-kp-timeStamping only
  tsa_noeku   issued by inter without an extended key usage
  other       an unrelated self-signed CA; forged_ocsp is a responder it issued
  impostor    a self-signed CA with inter's name and another key; impostor_inter.crl is a CRL in
              inter's name that inter's key did not sign
  expired     like leaf, its validity ended yesterday
  notyet      like leaf, valid from 30 days on
  ee_child    issued by leaf (an end-entity certificate acting as a CA); caIssuers leaf.cer
  fakeroot    self-signed with root's name and serial number and another key; fake_leaf is issued
              by it (caIssuers fakeroot.cer)
  cross_a, cross_b  CAs that issue each other (cross_a by cross_b's key, cross_b by cross_a's);
              cross_leaf is issued by cross_a; each names the other's certificate as caIssuers
  ocsp_noeku  issued by inter like ocsp but without an extended key usage (not a delegated responder)
  ocsp_old, ocsp_other_key, ocsp_same_key_noeku, ocsp_same_key_expired, ocsp_same_key_other_ca
              certificates with the responder's name that must not answer for inter: the renewed
              responder's old certificate (its own key, OCSPSigning, by inter, ended yesterday),
              another key (OCSPSigning, by inter), and the responder's own key without an extended
              key usage (by inter), ended yesterday (OCSPSigning, by inter), or issued by other
  unlisted    a signer inter issued outside its database: the responder answers "unknown"
  bom         a signer revoked by inter whose serial's bytes hold EF BB BF, so inter.crl carries them

CRLs besides root.crl and inter.crl: inter_expired.crl (inter's, nextUpdate an hour past, made under
faketime), inter_badsig.crl (inter.crl with a changed signature byte), other.crl (the unrelated CA's),
inter_nonext.crl and inter_nonext_old.crl (inter.crl without a nextUpdate, issued now and 30 hours ago).

Files: NAME.pem (PEM certificate), NAME.cer (DER), NAME.key (PEM key), root.crl and inter.crl (DER)
with .crl.pem beside them, chain.pem (inter then root), tsa.cnf (the `openssl ts -reply` configuration of the tsa
certificate), inter_db/index.txt (the responder's
database), gost.cnf (the OPENSSL_CONF that loads the gost engine; pass it to every openssl command
that touches these keys) and pki.json naming all of them.

Usage: pki.py DIR [--files-url URL] [--ocsp-url URL]; importable as make_pki(dir, ...).
--files-url is where root.cer, inter.cer, root.crl and inter.crl are served (the test web server
with --root DIR serves them under http://127.0.0.1:PORT/files); --ocsp-url goes into the AIA.
"""

import argparse
import datetime
import json
import os
import re
import subprocess
import sys

OPENSSL = "/usr/bin/openssl"
# Debian's libfaketime, preloaded straight into openssl: its faketime wrapper makes a named
# semaphore per process id and fails ("sem_open: File exists") when an earlier run under the same
# id left one behind, which made the peers answer 500 now and then.
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
CERT_NAMES = ("root", "inter", "leaf", "revoked", "ocsp", "tsa", "tsa_noeku", "other", "forged_ocsp", "impostor",
              "expired", "notyet", "ee_child", "fakeroot", "fake_leaf", "cross_a", "cross_b", "cross_leaf",
              "ocsp_noeku", "unlisted", "bom", "ocsp_old", "ocsp_other_key", "ocsp_same_key_noeku",
              "ocsp_same_key_expired", "ocsp_same_key_other_ca")
MD = "md_gost12_256"

GOST_CNF = """openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
gost = gost_section
[gost_section]
engine_id = gost
default_algorithms = ALL
[req]
distinguished_name = req_dn
prompt = no
[req_dn]
CN = unused
"""

CA_CNF = """[ca]
default_ca = ca_default
[ca_default]
dir = {db}
database = $dir/index.txt
new_certs_dir = $dir/new
serial = $dir/serial
crlnumber = $dir/crlnumber
certificate = {cert}
private_key = {key}
default_md = {md}
default_days = 365
default_crl_days = 30
policy = policy_any
unique_subject = no
email_in_dn = no
crl_extensions = crl_ext
[crl_ext]
authorityKeyIdentifier = keyid
[policy_any]
commonName = supplied
organizationName = optional
countryName = optional
"""


TSA_CNF = """[tsa]
default_tsa = tsa_default
[tsa_default]
serial = {dir}/tsa_serial
signer_cert = {dir}/tsa.pem
certs = {dir}/chain.pem
signer_key = {dir}/tsa.key
signer_digest = {md}
default_policy = 1.2.643.100.1.1
other_policies = 1.2.643.100.1.2
digests = md_gost12_256, md_gost12_512, sha256, sha1
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def env_for(cnf, when=None):
    """openssl's environment with its configuration; with `when` ("3 hours ago", "2 days ago"),
    its clock set back that far (and running on from there)."""
    env = dict(os.environ)
    env["OPENSSL_CONF"] = cnf
    if when:
        env.update(clock_set_back(when))
    return env


def clock_set_back(when):
    """The environment that sets a program's clock back by `when` ("N hour(s)/day(s) ago")."""
    m = re.fullmatch(r"(\d+) (hour|day)s? ago", when)
    if not m:
        raise ValueError("a time back is N hours or days ago: %r" % when)
    return {"LD_PRELOAD": FAKETIME_LIB, "FAKETIME": "-%s%s" % (m.group(1), m.group(2)[0])}


def run(args, cnf, log):
    r = subprocess.run([OPENSSL] + args, env=env_for(cnf), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    log.write(b"$ openssl " + " ".join(args).encode() + b"\n" + r.stdout)
    if r.returncode != 0:
        raise RuntimeError("openssl %s failed:\n%s" % (" ".join(args), r.stdout.decode(errors="replace")))
    return r.stdout


def run_faketime(args, when, cnf, log):
    """openssl with the clock set back, for evidence that is already stale."""
    r = subprocess.run([OPENSSL] + args, env=env_for(cnf, when), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    log.write(b"$ (" + when.encode() + b") openssl " + " ".join(args).encode() + b"\n" + r.stdout)
    if r.returncode != 0:
        raise RuntimeError("openssl (%s) %s failed:\n%s" % (when, " ".join(args), r.stdout.decode(errors="replace")))
    return r.stdout


def _der_header(buf, i):
    first = buf[i + 1]
    if first < 0x80:
        return 2, first
    n = first & 0x7F
    return 2 + n, int.from_bytes(buf[i + 2:i + 2 + n], "big")


def _der_children(buf):
    """The TLVs inside the constructed value that buf holds."""
    h, n = _der_header(buf, 0)
    out, j = [], h
    while j < h + n:
        hh, nn = _der_header(buf, j)
        out.append(buf[j:j + hh + nn])
        j += hh + nn
    return out


def _der(tag, body):
    n = len(body)
    if n < 0x80:
        return bytes([tag, n]) + body
    size = (n.bit_length() + 7) // 8
    return bytes([tag, 0x80 | size]) + n.to_bytes(size, "big") + body


def crl_without_next_update(src, out, key, cert, hours_ago, o):
    """src's CRL with thisUpdate set hours_ago hours back and no nextUpdate, signed with key."""
    with open(src, "rb") as f:
        tbs, algorithm, _ = _der_children(f.read())
    fields = _der_children(tbs)
    at = next(i for i, field in enumerate(fields) if field[0] in (0x17, 0x18))
    when = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=hours_ago)
    fields[at] = _der(0x17, when.strftime("%y%m%d%H%M%SZ").encode())
    if at + 1 < len(fields) and fields[at + 1][0] in (0x17, 0x18):
        del fields[at + 1]
    new_tbs = _der(0x30, b"".join(fields))
    with open(out + ".tbs", "wb") as f:
        f.write(new_tbs)
    o(["dgst", "-" + MD, "-sign", key, "-out", out + ".sig", out + ".tbs"])
    with open(out + ".sig", "rb") as f:
        signature = f.read()
    with open(out, "wb") as f:
        f.write(_der(0x30, new_tbs + algorithm + _der(0x03, b"\x00" + signature)))
    # The rewritten CRL must still be inter's: openssl checks its signature with inter's key.
    if b"verify OK" not in o(["crl", "-inform", "DER", "-in", out, "-CAfile", cert, "-noout"]):
        raise RuntimeError("the CRL without nextUpdate does not verify: " + out)
    o(["crl", "-inform", "DER", "-in", out, "-out", out + ".pem"])


def make_pki(d, files_url=None, ocsp_url=None):
    d = os.path.abspath(d)
    os.makedirs(d, exist_ok=True)
    cnf = os.path.join(d, "gost.cnf")
    with open(cnf, "w") as f:
        f.write(GOST_CNF)
    log = open(os.path.join(d, "pki.log"), "ab")
    p = lambda name: os.path.join(d, name)
    o = lambda args: run(args, cnf, log)

    def key(name):
        o(["genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", p(name + ".key")])

    def self_signed(name, subject, days, back=None):
        key(name)
        x509_ca(name, subject, days, "basicConstraints=critical,CA:TRUE,pathlen:1\n"
                "keyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n", back)

    def x509_ca(name, subject, days, extensions, back=None):
        req_cnf = p(name + "_req.cnf")
        with open(req_cnf, "w") as f:
            f.write(GOST_CNF + "[v3]\n" + extensions)
        args = ["req", "-x509", "-new", "-key", p(name + ".key"), "-" + MD, "-subj", subject, "-days", str(days),
                "-config", req_cnf, "-extensions", "v3", "-out", p(name + ".pem")]
        if back:
            run_faketime(args, back, cnf, log)
        else:
            o(args)

    def ca_db(name):
        db = p(name + "_db")
        os.makedirs(os.path.join(db, "new"), exist_ok=True)
        open(os.path.join(db, "index.txt"), "a").close()
        for counter, start in (("serial", "1001"), ("crlnumber", "01")):
            if not os.path.exists(os.path.join(db, counter)):
                with open(os.path.join(db, counter), "w") as f:
                    f.write(start + "\n")
        ca_cnf = p(name + "_ca.cnf")
        with open(ca_cnf, "w") as f:
            f.write(GOST_CNF + CA_CNF.format(db=db, cert=p(name + ".pem"), key=p(name + ".key"), md=MD))
        return ca_cnf

    def issue(name, ca_cnf, subject, extensions, days=365, start_days=-1, end_days=None, new_key=True):
        if new_key:
            key(name)
        o(["req", "-new", "-key", p(name + ".key"), "-subj", subject, "-config", cnf, "-out", p(name + ".csr")])
        ext = p(name + ".ext")
        with open(ext, "w") as f:
            f.write("[v3]\n" + extensions)
        # Valid from yesterday by default: timestamps and responses made now fall well inside.
        now = datetime.datetime.now(datetime.timezone.utc)
        stamp = lambda offset: (now + datetime.timedelta(days=offset)).strftime("%Y%m%d%H%M%SZ")
        period = ["-days", str(days)] if end_days is None else ["-enddate", stamp(end_days)]
        o(["ca", "-batch", "-config", ca_cnf, "-in", p(name + ".csr"), "-out", p(name + ".pem"), "-notext",
           "-startdate", stamp(start_days)] + period + ["-extfile", ext, "-extensions", "v3"])

    def der(name):
        o(["x509", "-in", p(name + ".pem"), "-outform", "DER", "-out", p(name + ".cer")])

    def crl(name, ca_cnf, out):
        o(["ca", "-gencrl", "-config", ca_cnf, "-crldays", "30", "-out", p(out + ".pem")])
        o(["crl", "-in", p(out + ".pem"), "-outform", "DER", "-out", p(out)])

    files = (files_url or "http://127.0.0.1:1/files").rstrip("/")
    ocsp = ocsp_url or "http://127.0.0.1:1/ocsp"

    # Valid from two days back, like the certificates under it (from yesterday): a time-stamp
    # or signature made an hour ago still chains to it.
    self_signed("root", "/CN=Tandril Test Root/O=Tandril Tests", 3652, back="2 days ago")
    root_cnf = ca_db("root")
    issue("inter", root_cnf, "/CN=Tandril Test Intermediate/O=Tandril Tests",
          "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n"
          "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
          "crlDistributionPoints=URI:%s/root.crl\nauthorityInfoAccess=caIssuers;URI:%s/root.cer\n" % (files, files),
          days=1825)
    inter_cnf = ca_db("inter")
    leaf_ext = ("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n"
                "extendedKeyUsage=emailProtection,clientAuth\nsubjectKeyIdentifier=hash\n"
                "authorityKeyIdentifier=keyid\ncrlDistributionPoints=URI:%s/inter.crl\n"
                "authorityInfoAccess=OCSP;URI:%s,caIssuers;URI:%s/inter.cer\n" % (files, ocsp, files))
    issue("leaf", inter_cnf, "/CN=Tandril Test Signer/O=Tandril Tests", leaf_ext)
    issue("revoked", inter_cnf, "/CN=Tandril Revoked Signer/O=Tandril Tests", leaf_ext)
    issue("ocsp", inter_cnf, "/CN=Tandril Test OCSP Responder/O=Tandril Tests",
          "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
          "extendedKeyUsage=critical,OCSPSigning\nnoCheck=ignored\nsubjectKeyIdentifier=hash\n"
          "authorityKeyIdentifier=keyid\n")
    issue("tsa", inter_cnf, "/CN=Tandril Test TSA/O=Tandril Tests",
          "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n"
          "extendedKeyUsage=critical,timeStamping\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
    issue("tsa_noeku", inter_cnf, "/CN=Tandril Test TSA without EKU/O=Tandril Tests",
          "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,nonRepudiation\n"
          "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
    issue("ocsp_noeku", inter_cnf, "/CN=Tandril Test OCSP Responder without EKU/O=Tandril Tests",
          "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nsubjectKeyIdentifier=hash\n"
          "authorityKeyIdentifier=keyid\n")
    # Certificates with the responder's name that must not answer for inter.
    responder = "/CN=Tandril Test OCSP Responder/O=Tandril Tests"
    responder_ext = ("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                     "extendedKeyUsage=critical,OCSPSigning\nsubjectKeyIdentifier=hash\n"
                     "authorityKeyIdentifier=keyid\n")
    no_eku_ext = ("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nsubjectKeyIdentifier=hash\n"
                  "authorityKeyIdentifier=keyid\n")

    def with_responder_key(name):
        with open(p("ocsp.key"), "rb") as src, open(p(name + ".key"), "wb") as dst:
            dst.write(src.read())

    issue("ocsp_old", inter_cnf, responder, responder_ext, start_days=-30, end_days=-1)
    issue("ocsp_other_key", inter_cnf, responder, responder_ext)
    with_responder_key("ocsp_same_key_noeku")
    issue("ocsp_same_key_noeku", inter_cnf, responder, no_eku_ext, new_key=False)
    with_responder_key("ocsp_same_key_expired")
    issue("ocsp_same_key_expired", inter_cnf, responder, responder_ext, start_days=-30, end_days=-1, new_key=False)
    # The serial's DER bytes hold EF BB BF: a body cut at a byte-order mark loses the CRL's tail.
    with open(os.path.join(d, "inter_db", "serial"), "w") as f:
        f.write("EFBBBF01\n")
    issue("bom", inter_cnf, "/CN=Tandril BOM Serial Signer/O=Tandril Tests", leaf_ext)
    o(["ca", "-config", inter_cnf, "-revoke", p("revoked.pem"), "-crl_reason", "keyCompromise"])
    o(["ca", "-config", inter_cnf, "-revoke", p("bom.pem"), "-crl_reason", "superseded"])
    # Issued by inter's key outside its database.
    key("unlisted")
    o(["req", "-new", "-key", p("unlisted.key"), "-subj", "/CN=Tandril Unlisted Signer/O=Tandril Tests", "-config", cnf,
       "-out", p("unlisted.csr")])
    with open(p("unlisted.ext"), "w") as f:
        f.write("[v3]\n" + leaf_ext)
    o(["x509", "-req", "-in", p("unlisted.csr"), "-CA", p("inter.pem"), "-CAkey", p("inter.key"), "-set_serial",
       "0x7777", "-days", "365", "-" + MD, "-extfile", p("unlisted.ext"), "-extensions", "v3", "-out", p("unlisted.pem")])
    crl("root", root_cnf, "root.crl")
    # An hour past its nextUpdate: made two hours ago, valid for one.
    run_faketime(["ca", "-gencrl", "-config", inter_cnf, "-crlhours", "1", "-out", p("inter_expired.crl.pem")],
                 "2 hours ago", cnf, log)
    o(["crl", "-in", p("inter_expired.crl.pem"), "-outform", "DER", "-out", p("inter_expired.crl")])
    crl("inter", inter_cnf, "inter.crl")
    with open(p("inter.crl"), "rb") as f:
        bad = bytearray(f.read())
    bad[-1] ^= 0x01
    with open(p("inter_badsig.crl"), "wb") as f:
        f.write(bytes(bad))

    # inter.crl without its nextUpdate, issued now and 30 hours ago: openssl ca always writes a
    # nextUpdate, so the TBSCertList is rewritten and signed again with inter's key.
    for out, hours in (("inter_nonext.crl", 0), ("inter_nonext_old.crl", 30)):
        crl_without_next_update(p("inter.crl"), p(out), p("inter.key"), p("inter.pem"), hours, o)

    self_signed("other", "/CN=Unrelated Test Root/O=Elsewhere", 3650)
    other_cnf = ca_db("other")
    issue("forged_ocsp", other_cnf, "/CN=Tandril Test OCSP Responder/O=Tandril Tests",
          "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
          "extendedKeyUsage=critical,OCSPSigning\n")
    with_responder_key("ocsp_same_key_other_ca")
    issue("ocsp_same_key_other_ca", other_cnf, responder,
          "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
          "extendedKeyUsage=critical,OCSPSigning\nsubjectKeyIdentifier=hash\n", new_key=False)
    # inter's name, another key: its CRL must fail against inter's key.
    key("impostor")
    subject = run(["x509", "-in", p("inter.pem"), "-noout", "-subject", "-nameopt", "compat"], cnf, log)
    subject = subject.decode().strip().split("=", 1)[1].strip()
    x509_ca("impostor", subject, 365, "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
    impostor_cnf = ca_db("impostor")
    crl("impostor", impostor_cnf, "impostor_inter.crl")
    crl("other", other_cnf, "other.crl")

    # Certificates for path validation: outside the validity period, an end-entity certificate
    # acting as a CA, a root impostor by name and serial, and CAs that issue each other.
    issue("expired", inter_cnf, "/CN=Tandril Expired Signer/O=Tandril Tests", leaf_ext, start_days=-30, end_days=-1)
    issue("notyet", inter_cnf, "/CN=Tandril Future Signer/O=Tandril Tests", leaf_ext, start_days=30, end_days=365)
    leaf_cnf = ca_db("leaf")
    issue("ee_child", leaf_cnf, "/CN=Tandril Child of a Signer/O=Tandril Tests",
          "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nauthorityKeyIdentifier=keyid\n"
          "authorityInfoAccess=caIssuers;URI:%s/leaf.cer\n" % files)
    key("fakeroot")
    root_subject = run(["x509", "-in", p("root.pem"), "-noout", "-subject", "-nameopt", "compat"], cnf, log)
    root_subject = root_subject.decode().strip().split("=", 1)[1].strip()
    root_serial = run(["x509", "-in", p("root.pem"), "-noout", "-serial"], cnf, log).decode().strip().split("=", 1)[1]
    with open(p("fakeroot_req.cnf"), "w") as f:
        f.write(GOST_CNF + "[v3]\nbasicConstraints=critical,CA:TRUE,pathlen:1\nkeyUsage=critical,keyCertSign,cRLSign\n"
                "subjectKeyIdentifier=hash\n")
    o(["req", "-x509", "-new", "-key", p("fakeroot.key"), "-" + MD, "-subj", root_subject, "-set_serial",
       "0x" + root_serial, "-days", "3650", "-config", p("fakeroot_req.cnf"), "-extensions", "v3",
       "-out", p("fakeroot.pem")])
    issue("fake_leaf", ca_db("fakeroot"), "/CN=Tandril Signer under a Fake Root/O=Tandril Tests",
          "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nauthorityKeyIdentifier=keyid\n"
          "authorityInfoAccess=caIssuers;URI:%s/fakeroot.cer\n" % files)
    cross_ext = ("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n"
                 "authorityKeyIdentifier=keyid\nauthorityInfoAccess=caIssuers;URI:%s/%s.cer\n")
    self_signed("cross_b_self", "/CN=Tandril Cross B/O=Tandril Tests", 3650)
    issue("cross_a", ca_db("cross_b_self"), "/CN=Tandril Cross A/O=Tandril Tests", cross_ext % (files, "cross_b"))
    with open(p("cross_a.key"), "rb") as src, open(p("cross_a_self.key"), "wb") as dst:
        dst.write(src.read())
    x509_ca("cross_a_self", "/CN=Tandril Cross A/O=Tandril Tests", 3650,
            "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n")
    with open(p("cross_b_self.key"), "rb") as src, open(p("cross_b.key"), "wb") as dst:
        dst.write(src.read())
    cross_a_cnf = ca_db("cross_a_self")
    issue("cross_b", cross_a_cnf, "/CN=Tandril Cross B/O=Tandril Tests", cross_ext % (files, "cross_a"), new_key=False)
    issue("cross_leaf", cross_a_cnf, "/CN=Tandril Signer under Cross A/O=Tandril Tests",
          "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nauthorityKeyIdentifier=keyid\n"
          "authorityInfoAccess=caIssuers;URI:%s/cross_a.cer\n" % files)

    for name in CERT_NAMES:
        der(name)
    with open(p("chain.pem"), "w") as f:
        f.write(open(p("inter.pem")).read() + open(p("root.pem")).read())
    with open(p("tsa.cnf"), "w") as f:
        f.write(GOST_CNF + TSA_CNF.format(dir=d, md=MD))

    def serial(name):
        out = run(["x509", "-in", p(name + ".pem"), "-noout", "-serial"], cnf, log).decode().strip()
        return out.split("=", 1)[1]

    info = {
        "dir": d,
        "openssl_conf": cnf,
        "files_url": files,
        "ocsp_url": ocsp,
        "chain": p("chain.pem"),
        "index": p("inter_db/index.txt"),
        "tsa_conf": p("tsa.cnf"),
        "crls": {"root": p("root.crl"), "inter": p("inter.crl"), "impostor_inter": p("impostor_inter.crl"),
                 "inter_expired": p("inter_expired.crl"), "inter_badsig": p("inter_badsig.crl"), "other": p("other.crl"),
                 "inter_nonext": p("inter_nonext.crl"), "inter_nonext_old": p("inter_nonext_old.crl")},
        "certs": {},
    }
    for name in CERT_NAMES:
        info["certs"][name] = {"pem": p(name + ".pem"), "der": p(name + ".cer"), "key": p(name + ".key"),
                               "serial": serial(name)}
    with open(p("pki.json"), "w") as f:
        json.dump(info, f, indent=1)
    log.close()
    return info


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--files-url")
    ap.add_argument("--ocsp-url")
    args = ap.parse_args()
    info = make_pki(args.dir, args.files_url, args.ocsp_url)
    sys.stdout.write(json.dumps({"pki": os.path.join(info["dir"], "pki.json")}) + "\n")


if __name__ == "__main__":
    main()
