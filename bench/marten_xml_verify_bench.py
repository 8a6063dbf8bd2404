#!/usr/bin/python3
"""An XML signature checked the way a page script checks it through martenhost and libmarten bound to
the soft provider, on signed SOAP documents of 1, 10 and 25 MB, against `xmllint --exc-c14n` and
`openssl dgst` with the gost engine on the same document, in the same run. Not a test: run it by hand.

The page's four calls: C14N of the signed Body by the usual selection, Hash of that canonical form
(compared with the DigestValue), C14N of SignedInfo by the same kind of selection, and VerifySign of
its canonical form. Each call is timed from the first byte of its request to the last byte of its
reply, with the request serialised beforehand and the reply read into memory touched beforehand; the
four are added up. The reference canonicalizes the whole document with xmllint into a file and
digests that file with openssl (the best of two runs right before each check). Printed per size: the
calls, their sum, the reference, the ratio (goal: at most 1.5, flat from size to size), ms per MB,
and martenhost's peak memory.

Usage: marten_xml_verify_bench.py [--martenhost PATH] [--softcsp DIR] [--mb 1,10,25] [--repeat 3]
"""

import argparse
import base64
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "lib"))
from marten_cms_bench import bound_martenhost, martenhost_arguments  # noqa: E402
from bench_host import best_seconds, fresh_memory_line, peak_rss_mib, without_params  # noqa: E402

MB = 1 << 20
DS = "http://www.w3.org/2000/09/xmldsig#"
CP = "urn:ietf:params:xml:ns:cpxmlsec:algorithms:"
EXC = "http://www.w3.org/2001/10/xml-exc-c14n#"
SELECT = "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='%s']]"
DIGEST_OID = "1.2.643.7.1.1.2.2"
OPENSSL_RUNS = 2


def document(size, digest="", signature=""):
    """A SOAP envelope with four namespaces in scope on the Body's content, its signature in the
    header."""
    head = (
        '<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/" '
        'xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd" '
        'xmlns:wsu="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd" '
        'xmlns:ds="' + DS + '"><soap:Header><wsse:Security><ds:Signature><ds:SignedInfo>'
        '<ds:CanonicalizationMethod Algorithm="' + EXC + '"/>'
        '<ds:SignatureMethod Algorithm="' + CP + 'gostr34102012-gostr34112012-256"/>'
        '<ds:Reference URI="#body"><ds:Transforms><ds:Transform Algorithm="' + EXC + '"/></ds:Transforms>'
        '<ds:DigestMethod Algorithm="' + CP + 'gostr34112012-256"/>'
        '<ds:DigestValue>' + digest + '</ds:DigestValue></ds:Reference></ds:SignedInfo>'
        '<ds:SignatureValue>' + signature + '</ds:SignatureValue></ds:Signature></wsse:Security></soap:Header>'
        '<soap:Body wsu:Id="body"><m:Registry xmlns:m="urn:message">\n')
    # The Body's content depends on the size alone, not on the signature's texts.
    parts = [head]
    total = 0
    i = 0
    while total < size:
        record = ('  <m:Record z="%d" a="x&amp;y" m:n="%d"><m:Name>Имя %d</m:Name>'
                  '<m:Amount currency="RUB">%d.00</m:Amount><m:Note><![CDATA[<raw & text>]]></m:Note>'
                  '<m:Empty/></m:Record>\n' % (i, i % 13, i, i * 37 % 100000))
        parts.append(record)
        total += len(record.encode())
        i += 1
    parts.append('</m:Registry></soap:Body></soap:Envelope>')
    return "".join(parts)


def reference_seconds(path, out, repeat):
    """xmllint's canonical form into a file, then openssl's digest of it: the best of `repeat`."""
    def run():
        with open(out, "wb") as f:
            subprocess.run(["xmllint", "--exc-c14n", path], check=True, stdout=f)
        subprocess.run(["openssl", "dgst", "-engine", "gost", "-md_gost12_256", "-binary", out], check=True,
                       capture_output=True)
    return best_seconds(run, repeat)


def main():
    ap = argparse.ArgumentParser()
    martenhost_arguments(ap)
    ap.add_argument("--mb", default="1,10,25")
    ap.add_argument("--repeat", type=int, default=3, help="checks per size (the first meets fresh memory)")
    args = ap.parse_args()

    with bound_martenhost(args, "marten-xml-verify-bench-") as (work, pki, caller):
        cert = pki.b64("2012-256")
        pid = caller.peer.proc.pid

        def timed(request):
            """(wall seconds, the reply's value)."""
            wall, _, reply = caller.timed_reply(request)
            assert reply.get("type") == 3, without_params(reply)
            return wall, reply.get("retVal")

        def call(*params):
            return timed(caller.request(*params))

        print(fresh_memory_line(), flush=True)
        print("%6s %-5s %8s %8s %8s %8s %8s %9s %7s %8s %9s" % (
            "MB", "check", "C14N", "Hash", "C14N SI", "Verify", "sum", "reference", "ratio", "ms/MB",
            "peak MiB"))
        for mb in [float(x) for x in args.mb.split(",")]:
            size = int(mb * MB)
            # Signed once, outside the timings, by the component itself.
            unsigned = document(size)
            _, body_form = call("C14N", unsigned, SELECT % "Body")
            _, digest = call("Hash", body_form, DIGEST_OID, 80)
            with_digest = document(size, digest)
            _, info_form = call("C14N", with_digest, SELECT % "SignedInfo")
            _, signature = call("Sign", info_form, cert, "")
            doc = document(size, digest, signature)
            path = os.path.join(work, "doc.xml")
            with open(path, "wb") as f:
                f.write(doc.encode())
            real_mb = os.path.getsize(path) / MB
            # The signed content's digest as an outside tool computes it.
            expected = base64.b64encode(subprocess.run(
                ["openssl", "dgst", "-engine", "gost", "-md_gost12_256", "-binary"], input=body_form.encode(),
                check=True, capture_output=True).stdout).decode()
            assert expected == digest, (expected, digest)

            c14n_body = caller.request("C14N", doc, SELECT % "Body")
            hash_body = caller.request("Hash", body_form, DIGEST_OID, 80)
            c14n_info = caller.request("C14N", doc, SELECT % "SignedInfo")
            verify = caller.request("VerifySign", info_form, signature, cert, 80)
            for run in range(args.repeat):
                t_ref = reference_seconds(path, os.path.join(work, "c14n.xml"), OPENSSL_RUNS)
                times = []
                for request, expected in ((c14n_body, body_form), (hash_body, digest), (c14n_info, info_form),
                                          (verify, True)):
                    wall, value = timed(request)
                    if value != expected:
                        at = next((i for i, (x, y) in enumerate(zip(value, expected)) if x != y),
                                  min(len(value), len(expected)))
                        raise AssertionError("%d/%d chars, first difference at %d: %r / %r" % (
                            len(value), len(expected), at, value[at - 40:at + 40], expected[at - 40:at + 40]))
                    times.append(wall)
                total = sum(times)
                print("%6.2f %-5s %8.3f %8.3f %8.3f %8.3f %8.3f %9.3f %7.2f %8.1f %9.1f" % (
                    real_mb, "first" if run == 0 else "again", times[0], times[1], times[2], times[3], total,
                    t_ref, total / t_ref, total * 1000 / real_mb, peak_rss_mib(pid)),
                    flush=True)
            del c14n_body, hash_body, c14n_info, verify, doc, unsigned, with_digest, body_form


if __name__ == "__main__":
    main()
