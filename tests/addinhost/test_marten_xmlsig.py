"""SignedSignatureTag and XadesTSign end to end: martenhost with the real libmarten.so on the soft
provider signs XML with GOST 2001, 2012-256 and 2012-512 keys; every signature is placed into its
document and checked by an independent verifier (xmllint canonical forms, openssl digests and
signature verification), which must also refuse tampered documents."""
import base64
import os
import re
import shutil
import subprocess
import time
import unittest

import ahnm
import marten_pki
import xmldsig_verify
from marten_pki import KINDS, SERIALS, openssl
from xmldsig_verify import Invalid, verify, verify_xades

PKI = None
PKI_DIR = None
NOT_FOUND = "Тэг не найден"
BAD_XML = "Ошибка в формате XML документа "
EXTERNAL_ENTITY = ("the document refers to an entity that is not declared in its internal subset; external "
                   "entities are never loaded")
EXPANSION = ("the document's attribute defaults or entity references expand it past its bound (16 characters "
             "for each of its own)")
WSSE = xmldsig_verify.WSSE
WSU = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
URIS = {  # kind -> (SignatureMethod, DigestMethod)
    "2001": ("http://www.w3.org/2001/04/xmldsig-more#gostr34102001-gostr3411",
             "http://www.w3.org/2001/04/xmldsig-more#gostr3411"),
    "2012-256": ("urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-256",
                 "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-256"),
    "2012-512": ("urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-512",
                 "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-512"),
}


def setUpModule():
    global PKI, PKI_DIR
    PKI_DIR = ahnm.nm.workdir("marten-xmlsig-")
    PKI = marten_pki.Pki(PKI_DIR)


def tearDownModule():
    shutil.rmtree(PKI_DIR, True)


def envelope(body, token):
    """A SOAP message whose header holds the sender's certificate as the token the signature's
    KeyInfo names, and a "SIGNATURE" placeholder beside it."""
    return ('<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" xmlns:wsse="%s" '
            'xmlns:wsu="%s"><s:Header><wsse:Security><wsse:BinarySecurityToken wsu:Id="SenderCertificate">'
            '%s</wsse:BinarySecurityToken>SIGNATURE</wsse:Security></s:Header>%s</s:Envelope>'
            % (WSSE, WSU, token, body))


BODY = ('<s:Body wsu:Id="body"><m:Order xmlns:m="urn:test:orders" xmlns:unused="urn:unused">'
        '<m:Item n="1">Чай &amp; сахар</m:Item><!-- a comment --><m:Item n="2"/></m:Order></s:Body>')


class Session(unittest.TestCase):
    def setUp(self):
        self.m = marten_pki.MartenSession(self, PKI.home)
        self.assertEqual(self.m.bind(80)["type"], 3)

    def processor_seconds(self):
        """Processor seconds of the host and of the children it has waited for."""
        with open("/proc/%d/stat" % self.m.s.host.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return sum(int(v) for v in fields[11:15]) / os.sysconf("SC_CLK_TCK")

    def failed_with(self, reply, text, code):
        self.assertEqual(reply["type"], 3, reply)
        self.assertIn(reply["retVal"], ({}, None), reply)
        self.assertEqual(self.m.errors(), [text])
        self.assertTrue(self.m.ext("GetLastError").endswith("%s ( =%s)." % (text, code)))

    def assertInvalid(self, document, pattern, verifier=verify):
        with self.assertRaisesRegex(Invalid, pattern):
            verifier(document, workdir=self.m.tmp)

    def sign_tag(self, document, name, kind):
        return self.m.ext("SignedSignatureTag", document, name, PKI.b64(kind), "")

    def signed_envelope(self, body, kind, token=None):
        document = envelope(body, token or PKI.b64(kind))
        signature = self.sign_tag(document, "Body", kind)
        return document.replace("SIGNATURE", signature), signature


class SignedSignatureTag(Session):
    def test_signatures_verify_for_every_key(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                signed, signature = self.signed_envelope(BODY, kind)
                result = verify(signed, workdir=self.m.tmp)
                self.assertEqual(result["uris"], ["#body"])
                self.assertEqual(result["certificate"], PKI.der(kind))
                # The layout: ds prefix on Signature and KeyInfo, the default namespace written as an
                # attribute on SignedInfo and SignatureValue, the token reference, nothing else.
                method, digest = URIS[kind]
                pattern = (
                    r'<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#">'
                    r'<SignedInfo xmlns="http://www.w3.org/2000/09/xmldsig#">'
                    r'<CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>'
                    r'<SignatureMethod Algorithm="%s"/><Reference URI="#body"><Transforms>'
                    r'<Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>'
                    r'<Transform Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/></Transforms>'
                    r'<DigestMethod Algorithm="%s"/><DigestValue>[A-Za-z0-9+/=]+</DigestValue></Reference>'
                    r'</SignedInfo><SignatureValue xmlns="http://www.w3.org/2000/09/xmldsig#">[A-Za-z0-9+/=]+'
                    r'</SignatureValue><ds:KeyInfo><wsse:SecurityTokenReference><wsse:Reference '
                    r'URI="#SenderCertificate" ValueType="http://docs.oasis-open.org/wss/2004/01/'
                    r'oasis-200401-wss-x509-token-profile-1.0#X509v3"/></wsse:SecurityTokenReference>'
                    r'</ds:KeyInfo></ds:Signature>' % (re.escape(method), re.escape(digest)))
                self.assertRegex(signature, "^" + pattern + "$")
        self.assertEqual(self.m.errors(), [])

    def test_tampering_is_refused(self):
        for kind in KINDS:
            signed, _ = self.signed_envelope(BODY, kind)
            other = "pin" if kind != "pin" else "2001"
            value = re.search(r"<DigestValue>([^<]+)<", signed).group(1)
            # A changed body with its digest recomputed: only the signature over SignedInfo catches it.
            forged = signed.replace("Чай", "Кофе")
            forged = forged.replace(value, xmldsig_verify.reference_digest(forged, "body", KINDS[kind][2]))
            cases = [
                ("element text", signed.replace("Чай", "Кофе"), "DigestValue"),
                ("attribute", signed.replace('n="2"', 'n="3"'), "DigestValue"),
                ("SignedInfo", forged, "SignatureValue does not verify"),
                ("DigestValue", signed.replace(value, value[::-1], 1), "DigestValue|not base64"),
                ("SignedInfo method", signed.replace("<CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>",
                                                     "<CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"></CanonicalizationMethod><!---->", 1),
                 None),
                ("certificate", signed.replace(PKI.b64(kind), PKI.b64(other)),
                 "SignatureValue|is not GOST"),
            ]
            for name, document, pattern in cases:
                with self.subTest(kind=kind, case=name):
                    if pattern is None:
                        # Same canonical bytes: a comment and an end tag change nothing signed.
                        verify(document, workdir=self.m.tmp)
                    else:
                        self.assertInvalid(document, pattern)

    def test_documents(self):
        """The element digested is the first with the name, by itself; its Id is the Reference."""
        kind = "2012-256"
        smile = "\U0001F600"
        cases = [
            # name, document, where the signature goes (inside the element: enveloped), a part of
            # the element that must not change afterwards, Reference URI
            ("CDATA before the target", '<r><![CDATA[<Doc Id="fake">]]><Doc Id="d1"><v>1</v></Doc></r>',
             '<Doc Id="d1">', "<v>1</v>", "#d1"),
            ("second element with the name",
             '<r><Doc Id="first"><v>1</v></Doc><x><Doc Id="second"><v>2</v></Doc></x></r>',
             '<Doc Id="first">', "<v>1</v>", "#first"),
            ("non-BMP character", '<r><Doc Id="u"><v>%s a</v></Doc></r>' % smile, '<Doc Id="u">', " a</v>", "#u"),
            ("prefixed, namespace from an ancestor",
             '<p:r xmlns:p="urn:p" xmlns:q="urn:q"><p:Doc p:Id="ns" q:a="1"><p:v>x</p:v></p:Doc></p:r>',
             '<p:Doc p:Id="ns" q:a="1">', "<p:v>x", "#ns"),
        ]
        token = '<wsse:BinarySecurityToken xmlns:wsse="%s" Id="SenderCertificate">%s</wsse:BinarySecurityToken>' \
            % (WSSE, PKI.b64(kind))
        for name, document, anchor, part, uri in cases:
            with self.subTest(case=name):
                signature = self.sign_tag(document, "Doc", kind)
                self.assertEqual(self.m.errors(), [])
                # The receiving document declares wsse where the signature goes.
                signature = signature.replace("<wsse:SecurityTokenReference>",
                                              '<wsse:SecurityTokenReference xmlns:wsse="%s">' % WSSE)
                signed = document.replace(anchor, anchor + signature, 1)
                end = signed.rindex("</")
                signed = signed[:end] + token + signed[end:]
                self.assertEqual(verify(signed, workdir=self.m.tmp)["uris"], [uri])
                changed = signed.replace(part, part.replace("1", "9").replace("x", "y").replace(" a", " b"), 1)
                self.assertNotEqual(changed, signed)
                self.assertInvalid(changed, "DigestValue")
        # The second element of the name is not signed: changing it changes nothing.
        document = '<r xmlns:wsse="%s"><Doc Id="first"><v>1</v></Doc><Doc Id="second"><v>2</v></Doc>' \
                   '<wsse:BinarySecurityToken Id="SenderCertificate">%s</wsse:BinarySecurityToken></r>' \
                   % (WSSE, PKI.b64(kind))
        signed = document.replace("</r>", self.sign_tag(document, "Doc", kind) + "</r>")
        verify(signed.replace("<v>2</v>", "<v>3</v>"), workdir=self.m.tmp)

    def test_pin_protected_key(self):
        cert = PKI.b64("pin")
        signed = envelope(BODY, cert)
        signed = signed.replace("SIGNATURE", self.m.ext("SignedSignatureTag", signed, "Body", cert, marten_pki.PIN))
        self.assertEqual(verify(signed, workdir=self.m.tmp)["certificate"], PKI.der("pin"))
        for pin in ["", "0000"]:
            with self.subTest(pin=pin):
                reply = self.m.call("SignedSignatureTag", signed, "Body", cert, pin)
                self.assertEqual(reply["retVal"], {}, reply)
                self.assertEqual(len(self.m.errors()), 1)

    def test_errors(self):
        cert = PKI.b64("2012-256")
        for document, name, text, code in [
            ('<r><Doc><v>1</v></Doc></r>', "Doc", NOT_FOUND, 2),       # no Id to reference
            ('<r><Doc Id="a"/></r>', "Missing", NOT_FOUND, 2),
            ('<r><Doc Id="a"/></r>', "", NOT_FOUND, 2),
            ('<r><Doc Id="a"></r>', "Doc", BAD_XML, 3),
            ('<?xml version="1.0"?><r><Doc Id="a"/></r>', "Doc", BAD_XML, 3),
            # Refused with the reason after the row's words.
            ('<!DOCTYPE r [<!ENTITY e SYSTEM "file:///etc/hostname">]><r><Doc Id="a">&e;</Doc></r>', "Doc",
             BAD_XML + "(" + EXTERNAL_ENTITY + ")", 3),
        ]:
            with self.subTest(document=document, name=name):
                reply = self.m.call("SignedSignatureTag", document, name, cert, "")
                self.failed_with(reply, text, code)

    def test_entities_and_bounded_forms(self):
        """An internal entity stands for its text in what is signed; a form past the document's
        bound (a long namespace URI written again for each of 3,000 elements: 30 MB from 30 KB)
        is refused with that reason, by both builders."""
        cert = PKI.b64("2012-256")
        document = '<!DOCTYPE r [<!ENTITY e "x">]><r><Doc Id="a">a&e;b</Doc></r>'
        self.assertIn("<DigestValue>", self.m.ext("SignedSignatureTag", document, "Doc", cert, ""))
        self.assertEqual(self.m.errors(), [])
        wide = '<r xmlns:p="urn:%s"><Doc Id="a">%s</Doc></r>' % ("u" * 10000, "<p:e/>" * 3000)
        for method, params in [("SignedSignatureTag", [wide, "Doc", cert, ""]),
                               ("XadesTSign", [wide, "Doc", "", cert, "", XadesTSign.TIME, True])]:
            with self.subTest(method=method):
                reply = self.m.call(method, *params)
                self.assertIn(reply["retVal"], ({}, None), reply)
                errors = self.m.errors()
                self.assertEqual(len(errors), 1)
                self.assertTrue(errors[0].startswith("Ошибка канонизации (the output would be longer than"),
                                errors[0])

    def test_forms_stop_at_their_bound_under_a_cap(self):
        """0.28 MB whose exclusive form would be 1.3 GB, every byte of it one of two long namespace
        URIs declared again on each of 9,300 elements. libxml2 went on writing those URIs into a
        buffer of its own past the output's bound, up to the cap (564 MiB here before): both
        builders refuse it with that reason within 30 s under a 1 GiB address-space cap, the host
        below 512 MiB."""
        m = marten_pki.MartenSession(self, PKI.home, address_space=1 << 30)
        self.assertEqual(m.bind(80)["type"], 3)
        cert = PKI.b64("2012-256")
        declared = "".join(' xmlns:p%d="urn:%s%d"' % (i, "u" * 70000, i) for i in range(2))
        document = '<r%s><Doc Id="a">%s</Doc></r>' % (declared, '<p0:e p1:a=""/>' * 9300)
        for method, params in [("SignedSignatureTag", [document, "Doc", cert, ""]),
                               ("XadesTSign", [document, "Doc", "", cert, "", XadesTSign.TIME, True])]:
            with self.subTest(method=method):
                start = time.monotonic()
                reply = m.call(method, *params)
                self.assertLess(time.monotonic() - start, 30)
                self.assertIn(reply["retVal"], ({}, None), reply)
                errors = m.errors()
                self.assertEqual(len(errors), 1)
                self.assertTrue(errors[0].startswith("Ошибка канонизации (the output would be longer than"),
                                errors[0])
        with open("/proc/%d/status" % m.s.host.proc.pid) as f:
            peak = int(next(line for line in f if line.startswith("VmHWM:")).split()[1]) // 1024
        self.assertLess(peak, 512)

    def test_injected_element_of_another_namespace(self):
        """A header element with the body's local name in another namespace, placed before it:
        asked for "s:Body", the signature covers the SOAP body and nothing of the injected one."""
        kind = "2012-256"
        injected = '<e:Body xmlns:e="urn:evil" wsu:Id="e1">pay 1000</e:Body>'
        document = envelope(BODY, PKI.b64(kind)).replace("</wsse:Security>", "</wsse:Security>" + injected)
        signed = document.replace("SIGNATURE", self.m.ext("SignedSignatureTag", document, "s:Body",
                                                          PKI.b64(kind), ""))
        self.assertEqual(verify(signed, workdir=self.m.tmp)["uris"], ["#body"])
        verify(signed.replace("pay 1000", "pay 9999"), workdir=self.m.tmp)
        self.assertInvalid(signed.replace("Чай", "Кофе"), "DigestValue")
        # A bare name keeps taking the first element with it, in any namespace.
        signature = self.m.ext("SignedSignatureTag", document, "Body", PKI.b64(kind), "")
        self.assertIn('URI="#e1"', signature)
        # A prefix rebound on the injected element itself changes nothing.
        rebound = document.replace(injected, injected.replace('xmlns:e="urn:evil"', 'xmlns:s="urn:evil"')
                                   .replace("e:Body", "s:Body"))
        signature = self.m.ext("SignedSignatureTag", rebound, "s:Body", PKI.b64(kind), "")
        self.assertIn('URI="#body"', signature)
        verify(rebound.replace("SIGNATURE", signature), workdir=self.m.tmp)

    def test_namespace_values_with_references(self):
        """A Body whose element's namespace URI holds an ampersand (written "&amp;"), and one whose
        namespace is an entity's text: the signature covers the URIs as libxml2 reads them, entities
        substituted, and verifies by libxml2 and openssl. Before, the digest was taken over
        "&#38;", which libxml2's form never writes, and the second was refused as relative."""
        kind = "2012-256"
        for body, prolog in [
                (BODY.replace("urn:test:orders", "urn:orders?v=1&amp;x=2"), ""),
                (BODY.replace('"urn:test:orders"', '"&orders;"'),
                 '<!DOCTYPE s:Envelope [<!ENTITY orders "urn:test:orders">]>')]:
            with self.subTest(body=body[:70]):
                document = prolog + envelope(body, PKI.b64(kind))
                signed = document.replace("SIGNATURE", self.sign_tag(document, "Body", kind))
                self.assertEqual(self.m.errors(), [])
                self.assertEqual(verify(signed, workdir=self.m.tmp)["uris"], ["#body"])
                self.assertInvalid(signed.replace("Чай", "Кофе"), "DigestValue")

    def test_attribute_order_costs_what_the_bound_allows(self):
        """One element with 6,000 prefixed attributes over 26 namespace URIs of 10,000 characters
        that differ at their end (0.33 MB) inside the element signed: libxml2's canonicalizer put
        each in place by comparing it with those before it, URI by URI, 41-45 s of processor time
        for each builder. Both now sign within seconds."""
        cert = PKI.b64("2012-256")
        declared = "".join(' xmlns:%s="urn:%s%s"' % (chr(97 + i), "u" * 10000, chr(97 + i)) for i in range(26))
        attributes = "".join(' %s:a%d=""' % (chr(97 + (i * 7) % 26), i) for i in range(6000))
        document = '<r%s><Doc Id="d"><e%s/></Doc></r>' % (declared, attributes)
        for method, params in [("SignedSignatureTag", [document, "Doc", cert, ""]),
                               ("XadesTSign", [document, "Doc", "", cert, "", XadesTSign.TIME, True])]:
            with self.subTest(method=method):
                start = self.processor_seconds()
                self.assertIn("<DigestValue>", self.m.ext(method, *params))
                self.assertLess(self.processor_seconds() - start, 10)
        self.assertEqual(self.m.errors(), [])

    def test_id_named_twice_is_refused(self):
        """Two elements with the Id the Reference would name: a verifier could take either, so no
        signature is made, and the reason names the value held twice (the independent verifier
        refuses such a document too). An attribute the document type declares ID counts as well:
        id('body') is the first element holding it, which is not the Body here."""
        cert = PKI.b64("2012-256")
        clash = ('2 elements of the document hold the ID "body" (as an Id, ID or id attribute, xml:id or an '
                 'attribute its document type declares ID): a Reference to it names no single element')
        declared = "<!DOCTYPE s:Envelope [<!ATTLIST x key ID #IMPLIED>]>"
        for prolog, other in [("", '<x wsu:Id="body"/>'), ("", '<x Id="body"/>'), ("", '<x ID="body"/>'),
                              ("", '<x xml:id="body"/>'), (declared, '<x key="body"/>')]:
            with self.subTest(other=other):
                document = prolog + envelope(BODY, cert).replace("</wsse:Security>", "</wsse:Security>" + other)
                reply = self.m.call("SignedSignatureTag", document, "Body", cert, "")
                self.failed_with(reply, BAD_XML + "(" + clash + ")", 3)
        # The same documents with the second value changed sign and verify.
        for prolog, other in [("", '<x wsu:Id="body2"/>'), (declared, '<x key="body2"/>')]:
            with self.subTest(other=other):
                document = prolog + envelope(BODY, cert).replace("</wsse:Security>", "</wsse:Security>" + other)
                signed = document.replace("SIGNATURE", self.m.ext("SignedSignatureTag", document, "Body", cert, ""))
                self.assertEqual(verify(signed, workdir=self.m.tmp)["uris"], ["#body"])
        self.assertInvalid(signed.replace('key="body2"', 'key="body"'), "names 2 elements|DigestValue")


# One amount whose entity is first met where no content reads it: in a namespace declaration (a
# prefixed one, a default one), in a default no element takes, in a default the element overrides;
# reached through another entity; inside an entity holding markup. Each row: the internal subset,
# the header element, the text of the signed element.
AMOUNT_ROWS = [
    ("prefixed declaration", '<!ENTITY amt "1000000">', '<Hdr xmlns:v="urn:v:&amt;"/>', "Pay &amt; to Bob"),
    ("default declaration", '<!ENTITY amt "1000000">', '<Hdr xmlns="urn:v:&amt;"/>', "Pay &amt; to Bob"),
    ("unused default", '<!ENTITY amt "1000000"><!ATTLIST zz a CDATA "&amt;">', "<Hdr/>", "Pay &amt; to Bob"),
    ("overridden default", '<!ENTITY amt "1000000"><!ATTLIST Hdr a CDATA "&amt;">', '<Hdr a="x"/>',
     "Pay &amt; to Bob"),
    ("nested", '<!ENTITY inner "1000000"><!ENTITY amt "&inner;">', '<Hdr xmlns:v="urn:v:&inner;"/>',
     "Pay &amt; to Bob"),
    ("holding markup", '<!ENTITY amt "1000000"><!ENTITY m "<b>&amt;</b>">', '<Hdr xmlns:v="urn:v:&amt;"/>',
     "Pay &m; to Bob"),
]


def amount_document(row, token, amount="1000000"):
    """The row's document, its signed element "Doc" (Id "body") after the header, the sender's
    certificate as the token a signature's KeyInfo names, before the end."""
    _, subset, header, text = row
    return ('<!DOCTYPE R [%s]><R xmlns:wsse="%s">%s<Doc Id="body">%s</Doc><wsse:BinarySecurityToken '
            'Id="SenderCertificate">%s</wsse:BinarySecurityToken></R>'
            % (subset.replace("1000000", amount), WSSE, header, text, token))


def xmllint(args, document):
    return subprocess.run(["xmllint"] + args + ["-"], input=document.encode(), capture_output=True,
                          check=True).stdout.decode()


class EntitiesFirstMetOutsideContent(Session):
    """The tree builder read an entity's text only where content first named it: met first in a
    namespace declaration or an attribute default, the entity stood for nothing in the content
    after, and every form and both builders signed "Pay  to Bob"."""

    KIND = "2012-256"

    def test_forms_are_xmllints(self):
        whole = "(//. | //@* | //namespace::*)"
        for row in AMOUNT_ROWS:
            document = amount_document(row, "t")
            for method, params, checker in [("c14n_body", [0, 0], ["--c14n"]), ("c14n_body", [1, 0], ["--exc-c14n"]),
                                            ("c14n_body", [2, 0], ["--c14n11"]), ("C14N", [whole], ["--exc-c14n"])]:
                with self.subTest(row=row[0], method=method, params=params):
                    form = self.m.ext(method, document, *params)
                    self.assertEqual(form, xmllint(checker, document))
                    self.assertIn("1000000", form.split('Id="body">', 1)[1])
                    self.assertNotEqual(self.m.ext(method, amount_document(row, "t", "1"), *params), form)
        self.assertEqual(self.m.errors(), [])

    def test_signatures_cover_the_amount(self):
        token = PKI.b64(self.KIND)
        for row in AMOUNT_ROWS:
            with self.subTest(row=row[0], method="SignedSignatureTag"):
                document = amount_document(row, token)
                signature = self.sign_tag(document, "Doc", self.KIND).replace(
                    "<wsse:SecurityTokenReference>", '<wsse:SecurityTokenReference xmlns:wsse="%s">' % WSSE)
                signed = document.replace("</R>", signature + "</R>")
                result = verify(signed, workdir=self.m.tmp)
                self.assertEqual(result["uris"], ["#body"])
                changed = amount_document(row, token, "1").replace("</R>", signature + "</R>")
                self.assertInvalid(changed, "DigestValue")
                # The component's own form of the changed element digests to another value than
                # the one signed, as libxml2's does.
                value = re.search(r"<DigestValue>([^<]+)<", signature).group(1)
                usual = "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='Doc']]"
                for text, same in [(signed, True), (changed, False)]:
                    own = self.m.ext("C14N", text, usual)
                    own = base64.b64encode(xmldsig_verify.digest(result["md"], own.encode())).decode()
                    self.assertEqual(own == value, same)
            with self.subTest(row=row[0], method="XadesTSign"):
                document = amount_document(row, "t")
                signature = self.m.ext("XadesTSign", document, "Doc", "-1", token, "", XadesTSign.TIME, True)
                signed = document.replace("</Doc>", signature + "</Doc>")
                verify_xades(signed, XadesTSign.TIME, workdir=self.m.tmp)
                changed = amount_document(row, "t", "1").replace("</Doc>", signature + "</Doc>")
                self.assertInvalid(changed, "DigestValue", lambda d, workdir: verify_xades(d, XadesTSign.TIME, workdir))
        self.assertEqual(self.m.errors(), [])


def peak_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(next(line for line in f if line.startswith("VmHWM:")).split()[1]) // 1024


class EntityCopies(Session):
    """Each reference to an entity copies its elements with the attributes their declaration
    defaults. 0.08 MB: a 50,000-character default on the element of an entity referenced 10,000
    times inside the signed element. Both builders made a 520 MiB tree before the form was refused
    (with 60,000 copies the host ran out of memory and answered a cryptographic error)."""

    def test_copies_are_charged_what_they_make(self):
        cert = PKI.b64("2012-256")
        copies = '<!DOCTYPE r [<!ATTLIST x a CDATA "%s"><!ENTITY e "<x/>">]><r><Doc Id="d">%s</Doc></r>'
        document = copies % ("A" * 50000, "&e;" * 10000)
        self.assertLess(len(document), 100000)
        pid = self.m.s.host.proc.pid
        idle = peak_mib(pid)
        for method, params in [("SignedSignatureTag", [document, "Doc", cert, ""]),
                               ("XadesTSign", [document, "Doc", "", cert, "", XadesTSign.TIME, True])]:
            with self.subTest(method=method):
                self.failed_with(self.m.call(method, *params), BAD_XML + "(" + EXPANSION + ")", 3)
        self.assertLess(peak_mib(pid) - idle, 40)
        # Ten copies are signed, the default in what is signed, and verify.
        few = copies % ("v", "&e;" * 10)
        signature = self.sign_tag(few, "Doc", "2012-256")
        own = self.m.ext("C14N", few, "(//. | //@* | //namespace::*)[ancestor-or-self::Doc]")
        self.assertEqual(own.count('<x a="v"></x>'), 10)
        self.assertEqual(own, xmllint(["--exc-c14n"], few).split("<r>", 1)[1].rsplit("</r>", 1)[0])
        self.assertEqual(self.m.errors(), [])
        self.assertIn("<DigestValue>", signature)


class EntityPrefixes(Session):
    """An entity's text read apart from the document: a prefix it uses and that is declared where
    it is referenced was dropped from every form and the signature ("<Item>" in no namespace), so
    that changing the declaration after signing went unseen. Now the signed form holds the
    namespace, and the page's own check of the digest refuses the changed document."""

    def test_changed_declaration_is_refused(self):
        kind = "2012-256"
        token = PKI.b64(kind)
        usual = "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='Doc']]"
        for what, item in [("element", "<p:Item>100</p:Item>"), ("attribute", "<Item p:cur='RUB'>100</Item>")]:
            with self.subTest(what=what):
                document = ('<!DOCTYPE R [<!ENTITY item "%s">]><R xmlns:wsse="%s" xmlns:p="urn:pay"><Doc Id="body">'
                            '&item;</Doc><wsse:BinarySecurityToken Id="SenderCertificate">%s'
                            '</wsse:BinarySecurityToken></R>' % (item, WSSE, token))
                signature = self.sign_tag(document, "Doc", kind)
                signed = document.replace("</R>", signature + "</R>")
                changed = signed.replace('xmlns:p="urn:pay"', 'xmlns:p="urn:other"')
                written = signed.replace("&item;", item.replace("'", '"'))
                value = re.search(r"<DigestValue>([^<]+)<", signature).group(1)
                md = "md_gost12_256"
                for text, same in [(signed, True), (written, True), (changed, False)]:
                    own = self.m.ext("C14N", text, usual)
                    self.assertIn("urn:other" if not same else "urn:pay", own)
                    own = base64.b64encode(xmldsig_verify.digest(md, own.encode())).decode()
                    self.assertEqual(own == value, same)
        self.assertEqual(self.m.errors(), [])


HASH_OID = {"2012-256": "1.2.643.7.1.1.2.2"}
SIGNED_INFO = "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='SignedInfo']]"


def selection_of(name):
    return "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='%s']]" % name


class PageCheck(Session):
    """The page's own check of a signature through the component: C14N of the signed element by
    the usual selection, Hash of that form against the DigestValue, C14N of SignedInfo and
    VerifySign of its form against the SignatureValue."""

    KIND = "2012-256"

    def page_accepts(self, document, signed_name):
        cert = PKI.b64(self.KIND)
        digest = re.search(r"<DigestValue>([^<]+)<", document).group(1)
        value = re.search(r"<SignatureValue[^>]*>([^<]+)<", document).group(1)
        form = self.m.ext("C14N", document, selection_of(signed_name))
        if self.m.ext("Hash", form, HASH_OID[self.KIND], 80) != digest:
            return False
        info = self.m.ext("C14N", document, SIGNED_INFO)
        return self.m.ext("VerifySign", info, value, cert, 80) is True


class EntityDeclarationDefaults(PageCheck):
    """A declaration the element's own default gives it: libxml2 leaves it out where the same
    binding is in scope, and the copies of an entity read after one first met there lost it. The
    signed element's copy stood in `urn:y`, so that changing the defaulted URI after signing went
    unseen by the page's check."""

    def test_changed_default_is_refused(self):
        token = PKI.b64(self.KIND)
        document = ('<!DOCTYPE R [<!ATTLIST p:Item xmlns:p CDATA "urn:d"><!ENTITY item "<p:Item>100</p:Item>">]>'
                    '<R xmlns:wsse="%s"><Hdr xmlns:p="urn:d">&item;</Hdr><Doc Id="body" xmlns:p="urn:y">&item;'
                    '</Doc><wsse:BinarySecurityToken Id="SenderCertificate">%s</wsse:BinarySecurityToken></R>'
                    % (WSSE, token))
        signature = self.sign_tag(document, "Doc", self.KIND)
        signed = document.replace("</R>", signature + "</R>")
        self.assertTrue(self.page_accepts(signed, "Doc"))
        for changed in [signed.replace("urn:d", "urn:other"), signed.replace('CDATA "urn:d"', 'CDATA "urn:other"')]:
            self.assertFalse(self.page_accepts(changed, "Doc"))
        # What is signed is the written-out twin's form: the copy in urn:d, declared on it.
        written = signed.replace("&item;", "<p:Item>100</p:Item>")
        self.assertTrue(self.page_accepts(written, "Doc"))
        form = self.m.ext("C14N", signed, selection_of("Doc"))
        self.assertEqual(form, self.m.ext("C14N", written, selection_of("Doc")))
        self.assertIn('<p:Item xmlns:p="urn:d">100</p:Item>', form)
        self.assertEqual(self.m.errors(), [])


class UndeclaredKeyReference(PageCheck):
    """SignedSignatureTag writes its token reference with the prefix wsse undeclared, for the
    receiving document to declare. Placed into a plain XMLDSig document that declares no wsse, the
    signature made every form refuse the document ("Namespace prefix wsse on
    SecurityTokenReference is not defined"); it is read as libxml2 reads it, and the page's check
    and every form answer as for the same document with the declaration."""

    def test_a_document_without_the_declaration_reads_as_one_with_it(self):
        plain = ('<Doc xmlns="urn:orders"><Body Id="body"><Item n="1">Чай</Item></Body>SIGNATURE</Doc>')
        declared = plain.replace('<Doc xmlns="urn:orders">', '<Doc xmlns="urn:orders" xmlns:wsse="%s">' % WSSE)
        signature = self.sign_tag(plain.replace("SIGNATURE", ""), "Body", self.KIND)
        self.assertIn("<wsse:SecurityTokenReference>", signature)
        without, with_ = plain.replace("SIGNATURE", signature), declared.replace("SIGNATURE", signature)
        self.assertTrue(self.page_accepts(without, "Body"))
        self.assertTrue(self.page_accepts(with_, "Body"))
        for name in ["Body", "SignedInfo"]:
            self.assertEqual(self.m.ext("C14N", without, selection_of(name)),
                             self.m.ext("C14N", with_, selection_of(name)))
        for mode in [0, 1, 2]:
            form = self.m.ext("c14n_body", without, mode, 0)
            self.assertIn("<wsse:SecurityTokenReference>", form)
            self.assertEqual(form, xmllint({0: ["--c14n"], 1: ["--exc-c14n"], 2: ["--c14n11"]}[mode], without))
        # A second signature over the signed document, as a countersigning page makes it.
        again = self.sign_tag(without, "Body", self.KIND)
        self.assertIn("<DigestValue>", again)
        self.assertTrue(self.page_accepts(without.replace(signature, again), "Body"))
        self.assertEqual(self.m.errors(), [])


def prefixes_document(references=145000, declarations=7900):
    """0.98 MB: an entity `<P:x/>` whose 50-character prefix the document element binds,
    referenced `references` times inside the signed element, which declares `declarations` other
    prefixes sharing those 50 characters."""
    prefix = "P" * 49 + "x"
    declared = "".join(' xmlns:%s%d="urn:u"' % (prefix, i) for i in range(declarations))
    return ('<!DOCTYPE r [<!ENTITY e "<%s:x/>">]><r xmlns:%s="urn:p"><Doc Id="d"%s>%s</Doc></r>'
            % (prefix, prefix, declared, "&e;" * references))


class ManyDeclarationsAroundCopies(Session):
    """Each copy of an entity was bound by walking up its ancestors' declarations: work of copies
    times declarations passed, 34-38 s of processor time per call on this document. The binding
    now keeps the prefixes in scope as the walk goes."""

    def test_copies_are_bound_in_proportion_to_the_document(self):
        document = prefixes_document()
        self.assertLess(len(document), 1 << 20)
        cert = PKI.b64("2012-256")
        for method, params in [("c14n_body", [document, 1, 0]),
                               ("SignedSignatureTag", [document, "Doc", cert, ""]),
                               ("XadesTSign", [document, "Doc", "", cert, "", XadesTSign.TIME, True])]:
            with self.subTest(method=method):
                start = self.processor_seconds()
                reply = self.m.call(method, *params, timeout=600)
                # A generous bound: the host's processor time, whatever the machine's load.
                self.assertLess(self.processor_seconds() - start, 15)
                self.assertEqual(reply["type"], 3, reply)
                value = reply["retVal"]
                self.assertIsInstance(value, str)
                if method == "c14n_body":
                    self.assertEqual(value.count('<%s:x xmlns:%s="urn:p"></%s:x>' % (("P" * 49 + "x",) * 3)), 145000)
                else:
                    self.assertIn("<DigestValue>", value)
        self.assertEqual(self.m.errors(), [])


def long_uri_document(elements=10600):
    """0.93 MB whose entities make eight namespace URIs of 1.8 million characters that differ only
    at their end, declared on the signed element; it and each of its `elements` children have one
    attribute in each of them (so that the forms write each URI once). A comment of 0.2 MB comes
    first: libxml2 expands an entity to no more than ten times what it has read."""
    subset = '<!ENTITY u0 "%s"><!ENTITY u1 "%s"><!ENTITY long "%s">' % ("u" * 1000, "&u0;" * 30, "&u1;" * 60)
    declared = "".join(' xmlns:p%d="urn:&long;%d"' % (i, i) for i in range(8))
    attributes = "".join(' p%d:a=""' % i for i in range(8))
    return '<!DOCTYPE r [%s]><r><!--%s--><Doc Id="d"%s%s>%s</Doc></r>' % (
        subset, "c" * 200000, declared, attributes, "<e%s/>" % attributes * elements)


class LongNamespaceUris(Session):
    def test_sorting_is_bounded_whatever_the_uris_length(self):
        """libxml2's canonicalizer compares the namespace URIs of two attributes byte by byte to
        sort them: 94 s of processor time for SignedSignatureTag and 91 s for c14n_body 1 on this
        document. Each answers within 30 s, refused with the reason."""
        document = long_uri_document()
        self.assertLess(len(document), 1 << 20)
        cert = PKI.b64("2012-256")
        for method, params, words in [("SignedSignatureTag", [document, "Doc", cert, ""], "Ошибка канонизации"),
                                      ("c14n_body", [document, 1, 0], "Ошибка канонизации")]:
            with self.subTest(method=method):
                start = self.processor_seconds()
                reply = self.m.call(method, *params)
                self.assertLess(self.processor_seconds() - start, 30)
                self.assertIn(reply["retVal"], ({}, None), reply)
                errors = self.m.errors()
                self.assertEqual(len(errors), 1)
                self.assertTrue(errors[0].startswith(words + " (sorting the attributes of this document"), errors[0])


    def test_namespace_nodes_are_charged_their_uris(self):
        """Selections of every namespace node copy each URI in scope on each element: 1.8 million
        characters, 85,000 times here. They ran 20-31 s of processor time to their memory limit;
        each copy is now charged its URI, and they are refused within seconds."""
        document = long_uri_document()
        for expression in ["(//. | //@* | //namespace::*)",
                           "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='Doc']]"]:
            with self.subTest(expression=expression):
                start = self.processor_seconds()
                reply = self.m.call("C14N", document, expression)
                self.assertLess(self.processor_seconds() - start, 10)
                self.assertIn(reply["retVal"], ({}, None), reply)
                errors = self.m.errors()
                self.assertEqual(len(errors), 1)
                self.assertIn("the selection passed the work its document allows", errors[0])


class XadesTSign(Session):
    TIME = "2026-12-13T23:59:58Z"

    def sign(self, document, kind, suffix="-1", enveloped=True, time=None):
        return self.m.ext("XadesTSign", document, "Doc", suffix, PKI.b64(kind), "",
                          self.TIME if time is None else time, enveloped)

    def test_signatures_verify_for_every_key(self):
        document = '<r xmlns:x="urn:x"><x:Doc Id="doc-7" n="1"><x:v>Данные %s</x:v></x:Doc></r>' % "\U00010348"
        for kind in KINDS:
            with self.subTest(kind=kind):
                signature = self.sign(document, kind)
                signed = document.replace("</x:v>", "</x:v>" + signature)
                result = verify_xades(signed, self.TIME, workdir=self.m.tmp)
                self.assertEqual(result["uris"], ["#doc-7", "#SignedPropertiesID-1"])
                method, digest = URIS[kind]
                self.assertIn('<SignatureMethod Algorithm="%s"/>' % method, signature)
                self.assertEqual(signature.count('<DigestMethod Algorithm="%s"/>' % digest), 3)
                self.assertTrue(signature.startswith(
                    '<Signature xmlns="http://www.w3.org/2000/09/xmldsig#" Id="pszSignatureID-1"><SignedInfo>'))
                self.assertIn('<SignatureValue Id="SignatureValueID-1">', signature)
                self.assertIn('<KeyInfo><X509Data><X509Certificate>%s</X509Certificate></X509Data></KeyInfo>'
                              '<Object Id="XadesObject-1"><QualifyingProperties xmlns="http://uri.etsi.org/01903/v1.1.1#"'
                              ' Target="#pszSignatureID-1"><SignedProperties Id="SignedPropertiesID-1">'
                              '<SignedSignatureProperties><SigningTime>%s</SigningTime>' % (PKI.b64(kind), self.TIME),
                              signature)
                self.assertIn('<ds:X509SerialNumber xmlns:ds="http://www.w3.org/2000/09/xmldsig#">%s'
                              '</ds:X509SerialNumber>' % SERIALS[kind], signature)
                self.assertIn('<ds:X509IssuerName xmlns:ds="http://www.w3.org/2000/09/xmldsig#">'
                              'C=RU, O=&quot;Quoted, Org&quot;, CN=Tandril Test Intermediate</ds:X509IssuerName>'
                              .replace("&quot;", '"'), signature)
                self.assertTrue(signature.endswith(
                    '</IssuerSerial></Cert></SigningCertificate><SignaturePolicyIdentifier>'
                    '<SignaturePolicyImplied/></SignaturePolicyIdentifier></SignedSignatureProperties>'
                    '</SignedProperties></QualifyingProperties></Object></Signature>'))
                # Tampering with the element, the signed properties or the certificate is refused.
                for changed, pattern in [
                    (signed.replace("Данные", "Данные!"), "DigestValue"),
                    (signed.replace(self.TIME, "2026-01-01T00:00:00Z"), "DigestValue"),
                    (signed.replace(PKI.b64(kind), PKI.b64("pin" if kind != "2012-256" else "2001")),
                     "SignatureValue|is not GOST|CertDigest"),
                ]:
                    self.assertInvalid(changed, pattern, lambda d, workdir: verify_xades(d, self.TIME, workdir))
        self.assertEqual(self.m.errors(), [])

    def test_namespace_value_with_an_ampersand(self):
        """The element signed is in a namespace whose URI holds an ampersand: the signature covers it
        as libxml2 reads it, and verifies."""
        document = '<r xmlns:x="urn:x?a=1&amp;b=2"><x:Doc Id="d" x:n="1"><x:v>1</x:v></x:Doc></r>'
        signature = self.sign(document, "2012-256")
        signed = document.replace("</x:v>", "</x:v>" + signature)
        self.assertEqual(verify_xades(signed, self.TIME, workdir=self.m.tmp)["uris"], ["#d", "#SignedPropertiesID-1"])
        self.assertEqual(self.m.errors(), [])

    def test_variants(self):
        document = '<r><Doc Id="d"><v>1</v></Doc></r>'
        kind = "2001"
        # No signing time: one Reference, QualifyingProperties with only their Target.
        signature = self.sign(document, kind, time="")
        self.assertIn('<QualifyingProperties xmlns="http://uri.etsi.org/01903/v1.1.1#" Target="#pszSignatureID-1"/>',
                      signature)
        result = verify_xades(document.replace("</v>", "</v>" + signature), "", workdir=self.m.tmp)
        self.assertEqual(result["uris"], ["#d"])
        # Not enveloped, empty suffix: a single transform, the signature placed beside the element.
        signature = self.sign(document, kind, suffix="", enveloped=False)
        self.assertIn('<Reference URI="#d"><Transforms><Transform Algorithm="http://www.w3.org/2001/10/'
                      'xml-exc-c14n#"/></Transforms>', signature)
        for ident in ('Id="pszSignatureID"', 'Id="SignatureValueID"', 'Id="XadesObject"',
                      'Id="SignedPropertiesID"', 'Target="#pszSignatureID"'):
            self.assertIn(ident, signature)
        result = verify_xades(document.replace("</r>", signature + "</r>"), self.TIME, workdir=self.m.tmp)
        self.assertEqual(result["uris"], ["#d", "#SignedPropertiesID"])
        self.assertEqual(self.m.errors(), [])

    def test_errors(self):
        cert = PKI.b64("2012-256")
        for document, name, text, code in [
            ('<r><Doc><v>1</v></Doc></r>', "Doc", NOT_FOUND, 2),
            ('<r><![CDATA[x]]><Other Id="o"/></r>', "Doc", NOT_FOUND, 2),
            ('<r><Doc Id="a"></r>', "Doc", BAD_XML, 3),
        ]:
            with self.subTest(document=document):
                reply = self.m.call("XadesTSign", document, name, "", cert, "", self.TIME, True)
                self.failed_with(reply, text, code)
        # A certificate text with line breaks opens the key, but its digest needs plain base64:
        # without a signing time it signs, with one it fails and answers nothing.
        wrapped = "\n".join(cert[i:i + 64] for i in range(0, len(cert), 64))
        document = '<r><Doc Id="d"/></r>'
        self.assertTrue(self.m.ext("XadesTSign", document, "Doc", "", wrapped, "", "", True).startswith("<Signature"))
        reply = self.m.call("XadesTSign", document, "Doc", "", wrapped, "", self.TIME, True)
        self.assertEqual(reply["retVal"], {}, reply)
        self.assertEqual(len(self.m.errors()), 1)


if __name__ == "__main__":
    ahnm.nm.main()
