"""An XML-signature verifier written from the XMLDSig and XAdES rules, for checking what libmarten
signs: references are resolved by Id, transformed (enveloped-signature, exclusive canonicalization)
and canonicalized by `xmllint --exc-c14n`; digests are taken and signatures verified by `openssl`
with the gost engine against the certificate that KeyInfo names. Any failure raises Invalid."""
import base64
import copy
import os
import re
import subprocess
import tempfile

from lxml import etree

DS = "http://www.w3.org/2000/09/xmldsig#"
XADES = "http://uri.etsi.org/01903/v1.1.1#"
WSSE = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
EXC_C14N = "http://www.w3.org/2001/10/xml-exc-c14n#"
ENVELOPED = DS + "enveloped-signature"
CP = "urn:ietf:params:xml:ns:cpxmlsec:algorithms:"
MORE = "http://www.w3.org/2001/04/xmldsig-more#"
# digest URI -> openssl digest; signature URI -> (openssl digest, key algorithm as openssl names it)
DIGESTS = {MORE + "gostr3411": "md_gost94", CP + "gostr34112012-256": "md_gost12_256",
           CP + "gostr34112012-512": "md_gost12_512"}
SIGNATURES = {
    MORE + "gostr34102001-gostr3411": ("md_gost94", "GOST R 34.10-2001"),
    CP + "gostr34102012-gostr34112012-256": ("md_gost12_256", "GOST R 34.10-2012 with 256 bit modulus"),
    CP + "gostr34102012-gostr34112012-512": ("md_gost12_512", "GOST R 34.10-2012 with 512 bit modulus"),
}


class Invalid(Exception):
    pass


def _run(args, data=None):
    r = subprocess.run(args, input=data, capture_output=True)
    if r.returncode != 0:
        raise Invalid("%s failed: %s" % (" ".join(args[:3]), r.stderr.decode(errors="replace")))
    return r.stdout


def digest(md, data):
    return _run(["openssl", "dgst", "-engine", "gost", "-" + md, "-binary"], data)


def _b64(text):
    try:
        return base64.b64decode("".join((text or "").split()), validate=True)
    except ValueError as e:
        raise Invalid("not base64: %s" % e)


def _id_of(element):
    for name, value in element.attrib.items():
        if etree.QName(name).localname in ("Id", "ID", "id"):
            return value
    return None


def _by_id(root, ident):
    found = [e for e in root.iter(etree.Element) if _id_of(e) == ident]
    # The document's own id(): xml:id and the attributes its document type declares ID.
    found += [e for e in root.xpath("id($v)", v=ident) if e not in found]
    if len(found) != 1:
        # Two elements with one Id would let a reference mean either.
        raise Invalid("Id %r names %d elements" % (ident, len(found)))
    return found[0]


def _one(parent, path):
    found = parent.findall(path)
    if len(found) != 1:
        raise Invalid("expected one %s, found %d" % (path, len(found)))
    return found[0]


def _remove_keeping_tail(element):
    parent, tail = element.getparent(), element.tail or ""
    previous = element.getprevious()
    if previous is not None:
        previous.tail = (previous.tail or "") + tail
    else:
        parent.text = (parent.text or "") + tail
    parent.remove(element)


def _declared_uris_escaped(text):
    """libxml2 writes a namespace URI as it is: an ampersand of one is made a reference again, so
    that xmllint reads the text back as the same element."""
    return re.sub(rb'(\sxmlns(?::[^\s=]+)?=)(["\'])(.*?)\2',
                  lambda m: m.group(1) + m.group(2) + m.group(3).replace(b"&", b"&amp;") + m.group(2), text)


def exc_c14n(element):
    """Exclusive canonical form (no comments) of an element with its subtree, as xmllint writes it:
    the subtree, with the namespaces in scope declared on it, goes through xmllint as a document."""
    element = copy.deepcopy(element)
    for comment in element.xpath("//comment()"):
        _remove_keeping_tail(comment)
    element.tail = None
    text = _declared_uris_escaped(etree.tostring(element, encoding="UTF-8", xml_declaration=False, with_tail=False))
    with tempfile.NamedTemporaryFile(suffix=".xml") as f:
        f.write(text)
        f.flush()
        out = _run(["xmllint", "--exc-c14n", f.name])
    # libxml2 through lxml must agree: two readings of the same rules.
    if out != etree.tostring(element, method="c14n", exclusive=True, with_comments=False):
        raise Invalid("canonical forms disagree")
    return out


def _reference_bytes(root, signature, reference):
    uri = reference.get("URI")
    if uri is None or (uri and not uri.startswith("#")) or uri == "#":
        raise Invalid("unsupported Reference URI %r" % uri)
    # Work on a copy of the whole document so that removing the signature leaves the caller's alone.
    position = list(root.iter()).index(signature)
    doc = copy.deepcopy(root)
    target = doc if uri == "" else _by_id(doc, uri[1:])
    transforms = [t.get("Algorithm") for t in reference.findall("{%s}Transforms/{%s}Transform" % (DS, DS))]
    if not transforms or transforms[-1] != EXC_C14N or any(t not in (ENVELOPED, EXC_C14N) for t in transforms):
        raise Invalid("unsupported transforms %r" % transforms)
    if ENVELOPED in transforms:
        own = list(doc.iter())[position]
        if target is own or target in own.iterdescendants():
            raise Invalid("the reference points into its own signature")
        if own in target.iterdescendants():
            _remove_keeping_tail(own)
    return exc_c14n(target)


def _certificate(root, signature):
    key_info = _one(signature, "{%s}KeyInfo" % DS)
    certs = key_info.findall("{%s}X509Data/{%s}X509Certificate" % (DS, DS))
    if certs:
        text = certs[0].text or ""
    else:
        ref = _one(key_info, "{%s}SecurityTokenReference/{%s}Reference" % (WSSE, WSSE))
        uri = ref.get("URI") or ""
        if not uri.startswith("#"):
            raise Invalid("token reference %r" % uri)
        text = _by_id(root, uri[1:]).text or ""
    return _b64(text)


def _parse(document):
    """The document as libxml2 reads it with its own entities substituted (in namespace
    declarations too); one that declares an external entity is not read."""
    if isinstance(document, str):
        document = document.encode("utf-8")
    if re.search(rb"<!ENTITY[^>]*\s(SYSTEM|PUBLIC)\s", document):
        raise Invalid("the document declares an external entity")
    return etree.fromstring(document, etree.XMLParser(resolve_entities=True, no_network=True, load_dtd=False))


def reference_digest(document, ident, md):
    """Base64 digest of the element with the Id as a reference to it would have it (a forger's
    tool: tests use it to re-digest a changed element)."""
    root = _parse(document)
    return base64.b64encode(digest(md, exc_c14n(_by_id(root, ident)))).decode()


def verify(document, signature_id=None, workdir=None):
    """Verifies the (only, or Id-named) ds:Signature of a document given as bytes or text.
    Returns a dict: certificate DER, signature element, the references' URIs and digest method."""
    root = _parse(document)
    signatures = list(root.iter("{%s}Signature" % DS))
    if signature_id is not None:
        signatures = [s for s in signatures if s.get("Id") == signature_id]
    if len(signatures) != 1:
        raise Invalid("expected one Signature, found %d" % len(signatures))
    signature = signatures[0]
    signed_info = _one(signature, "{%s}SignedInfo" % DS)
    if _one(signed_info, "{%s}CanonicalizationMethod" % DS).get("Algorithm") != EXC_C14N:
        raise Invalid("canonicalization method")
    method = _one(signed_info, "{%s}SignatureMethod" % DS).get("Algorithm")
    if method not in SIGNATURES:
        raise Invalid("signature method %r" % method)
    md, key_algorithm = SIGNATURES[method]
    references = signed_info.findall("{%s}Reference" % DS)
    if not references:
        raise Invalid("no Reference")
    uris = []
    for reference in references:
        digest_method = _one(reference, "{%s}DigestMethod" % DS).get("Algorithm")
        if DIGESTS.get(digest_method) != md:
            raise Invalid("digest method %r does not go with %r" % (digest_method, method))
        expected = digest(md, _reference_bytes(root, signature, reference))
        given = _b64(_one(reference, "{%s}DigestValue" % DS).text)
        if given != expected:
            raise Invalid("DigestValue of %r does not match" % reference.get("URI"))
        uris.append(reference.get("URI"))

    der = _certificate(root, signature)
    text = _run(["openssl", "x509", "-inform", "DER", "-noout", "-text"], der).decode()
    if not re.search(r"Public Key Algorithm: %s\s*$" % re.escape(key_algorithm), text, re.M):
        raise Invalid("the certificate's key is not %s" % key_algorithm)
    value = _b64(_one(signature, "{%s}SignatureValue" % DS).text)
    with tempfile.TemporaryDirectory(dir=workdir) as tmp:
        cert = os.path.join(tmp, "cert.der")
        pub = os.path.join(tmp, "pub.pem")
        sig = os.path.join(tmp, "sig.bin")
        data = os.path.join(tmp, "signedinfo.xml")
        with open(cert, "wb") as f:
            f.write(der)
        with open(pub, "wb") as f:
            f.write(_run(["openssl", "x509", "-engine", "gost", "-inform", "DER", "-in", cert,
                          "-noout", "-pubkey"]))
        with open(sig, "wb") as f:
            f.write(value)
        with open(data, "wb") as f:
            f.write(exc_c14n(signed_info))
        r = subprocess.run(["openssl", "dgst", "-engine", "gost", "-" + md, "-verify", pub, "-signature",
                            sig, data], capture_output=True)
        if r.returncode != 0 or b"Verified OK" not in r.stdout:
            raise Invalid("SignatureValue does not verify")
    return {"certificate": der, "signature": signature, "uris": uris, "md": md, "root": root}


def verify_xades(document, signing_time, workdir=None):
    """verify() plus the XAdES rules: QualifyingProperties target the signature, SignedProperties
    are referenced with their Type and carry the signing time and the signer's CertDigest and
    serial number. Returns verify()'s dict."""
    result = verify(document, workdir=workdir)
    signature, root, md = result["signature"], result["root"], result["md"]
    qualifying = _one(signature, "{%s}Object/{%s}QualifyingProperties" % (DS, XADES))
    if qualifying.get("Target") != "#" + (signature.get("Id") or ""):
        raise Invalid("QualifyingProperties target another signature")
    properties = qualifying.findall("{%s}SignedProperties" % XADES)
    typed = [r for r in signature.findall("{%s}SignedInfo/{%s}Reference" % (DS, DS))
             if r.get("Type") == XADES + "SignedProperties"]
    if not signing_time:
        if properties or typed:
            raise Invalid("SignedProperties without a signing time")
        return result
    if len(properties) != 1 or len(typed) != 1 or typed[0].get("URI") != "#" + (_id_of(properties[0]) or ""):
        raise Invalid("SignedProperties are not referenced")
    sp = properties[0]
    if _one(sp, ".//{%s}SigningTime" % XADES).text != signing_time:
        raise Invalid("signing time")
    cert_digest = _one(sp, ".//{%s}SigningCertificate/{%s}Cert/{%s}CertDigest" % (XADES, XADES, XADES))
    if DIGESTS.get(_one(cert_digest, "{%s}DigestMethod" % XADES).get("Algorithm")) != md:
        raise Invalid("CertDigest method")
    if _b64(_one(cert_digest, "{%s}DigestValue" % XADES).text) != digest(md, result["certificate"]):
        raise Invalid("CertDigest does not match the signing certificate")
    serial = _run(["openssl", "x509", "-inform", "DER", "-noout", "-serial"], result["certificate"])
    serial = serial.decode().strip().split("=", 1)[1].upper()
    given = _one(sp, ".//{%s}IssuerSerial/{%s}X509SerialNumber" % (XADES, DS)).text or ""
    if given.lstrip("0") != serial.lstrip("0"):
        raise Invalid("serial number %r is not the certificate's %r" % (given, serial))
    return result


if __name__ == "__main__":
    # For tests outside Python: exit 0 when the document's signature verifies, 1 (with the
    # reason on stderr) when it does not.
    import sys
    try:
        with open(sys.argv[1], "rb") as f:
            found = verify(f.read())
        print(" ".join(repr(u) for u in found["uris"]))
    except Invalid as e:
        sys.stderr.write("invalid: %s\n" % e)
        sys.exit(1)
