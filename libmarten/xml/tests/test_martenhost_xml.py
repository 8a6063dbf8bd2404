"""The component's XML methods end to end: martenhost loads the real libmarten.so and the page's
messages reach C14N, c14n_body, TransformSMEV and SignedInfo through the add-in site.

usage: test_martenhost_xml.py MARTENHOST NM_LIB_DIR"""

import os
import subprocess
import sys
import tempfile
import time
import unittest

MARTENHOST = sys.argv[1] if len(sys.argv) > 1 else ""
sys.path.insert(0, sys.argv[2] if len(sys.argv) > 2 else "")
import nm  # noqa: E402

BAD_DOCUMENT = "Ошибка в формате XML документа "
BAD_DOCUMENT_LAST = "XML документ : Ошибка в формате XML документа  ( =5)."
BAD_C14N = "Ошибка канонизации "
BAD_XPATH = "Неверное выражение XPath"
# Reasons the page is told, in parentheses after the layer's words.
EXPANSION = "(the document's attribute defaults or entity references expand it past its bound"
TREE_GROWTH = "(the document's attribute defaults or entity references grow its tree past its bound"
OUTPUT = "(the output would be longer than"
LOOKUPS = "namespace lookups"
ATTRIBUTES = "more than 10000 attributes and namespace declarations)"
EXTERNAL = "external entities are never loaded)"
GIB = 1 << 30
BAD_XPATH_LAST = "XML документ : Неверное выражение XPath ( =3)."
PAST_WORK = "the selection passed the work its document allows"
PAST_TIME = "the selection passed its processor-time limit"
PAST_DEADLINE = "the selection passed its wall-clock deadline"
PAST_MEMORY = "the selection passed its memory limit"
COPY_FAILED = "a namespace node of the selection could not be copied"
EXPONENT = "XPath 1.0 has no numbers with exponents (1e9)"
NUL = "a NUL is no part of an expression"
# A selection's child process may spend this on a document under a megabyte, with the margin of its
# hard limit.
SELECTION_SECONDS = 10 + 5
NOT_WRITTEN_LAST = "Ошибка криптографии : Ошибка возврата параметра. ( =3)."
DIGEST = "q5LYcvJvKZzDvXmxVLc2Kzm4ybn+2sNENNHuqqNmhX8="
SIGNED_INFO = (
    '<SignedInfo xmlns="http://www.w3.org/2000/09/xmldsig#">'
    '<CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>'
    '<SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#gostr34102001-gostr3411"/>'
    '<Reference URI="#body"><Transforms>'
    '<Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/>'
    '<Transform Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/></Transforms>'
    '<DigestMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#gostr3411"/>'
    '<DigestValue>' + DIGEST + '</DigestValue></Reference></SignedInfo>')


# Runs a command as its child and, once it has ended, writes the largest resident size (KiB) of it
# and of every process it waited for: the host's peak together with its selection children's.
CHILDREN_PEAK = """import os, resource, sys
pid = os.fork()
if pid == 0:
    os.execvp(sys.argv[2], sys.argv[2:])
_, status = os.waitpid(pid, 0)
with open(sys.argv[1], "w") as f:
    f.write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
sys.exit(os.waitstatus_to_exitcode(status))
"""


def namespace_envelope(uri_length=70000, elements=9300):
    """0.28 MB: two declarations of long namespace URIs in scope on the whole Body, whose
    `elements` empty children each sit in one of those namespaces with an attribute in the other.
    No element above them uses either, so an exclusive form declares both again on every child:
    1.3 GB of output for 0.28 MB of text."""
    declared = "".join(' xmlns:p%d="urn:%s%d"' % (i, "u" * uri_length, i) for i in range(2))
    return ('<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"%s><s:Body>%s</s:Body>'
            '</s:Envelope>' % (declared, '<p0:e p1:a=""/>' * elements))


def read_by_the_tree(doc):
    """The same document as the tree reads it: it refers to an entity of its own (empty: no form
    changes), which the stream leaves to the tree."""
    start = doc.index(">") + 1
    return '<!DOCTYPE r [<!ENTITY t "">]>' + doc[:start] + "&t;" + doc[start:]


def xmllint(args, doc):
    """xmllint's answer for a document given on its standard input."""
    return subprocess.run(["xmllint"] + args + ["-"], input=doc.encode(), stdout=subprocess.PIPE,
                          check=True).stdout.decode()


def host_below(pid):
    """The process running martenhost among the descendants of `pid` (None while there is none)."""
    waiting = [pid]
    while waiting:
        here = waiting.pop()
        try:
            if os.path.realpath("/proc/%d/exe" % here) == os.path.realpath(MARTENHOST):
                return here
            with open("/proc/%d/task/%d/children" % (here, here)) as f:
                waiting += [int(child) for child in f.read().split()]
        except OSError:
            pass
    return None


class MartenhostXml(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.start_host()

    def start_host(self, address_limit=None, children_peak=None):
        """martenhost with the add-in's object made; under an address-space limit when given. With
        `children_peak` (a file) the host runs below a process that writes there, once the host
        has ended, the largest resident size of the host and of the children it waited for."""
        env = dict(os.environ, TMPDIR=self.tmp.name)
        env.pop("DISPLAY", None)
        argv = [MARTENHOST]
        if address_limit:
            argv = ["prlimit", "--as=%d" % address_limit, "--"] + argv
        if children_peak:
            argv = [sys.executable, "-c", CHILDREN_PEAK, children_peak] + argv
        self.host = nm.Host(argv, env=env)
        self.host_pid = self.host.proc.pid
        if children_peak:
            # The host below the wrapper (and below what starts a root host), once it runs.
            deadline = time.monotonic() + 10
            while True:
                found = host_below(self.host_pid)
                if found or time.monotonic() > deadline:
                    break
                time.sleep(0.01)
            self.host_pid = found
        self.query = 0
        self.host.send({"type": 0, "version": "8.3.25", "userAgent": "test"})
        self.assertEqual(self.host.recv()["type"], 1)
        self.host.send({"type": 4, "create": "AddInServiceEx", "query_id": self.next_query()})
        service = self.host.recv()["cls_id"]
        self.request(service, "loadAddIn", ["", ""])
        self.site = self.request(service, "createInstance", ["Marten"])["cls_id"]

    def tearDown(self):
        self.stop_host()
        self.tmp.cleanup()

    def stop_host(self):
        self.host.send({"type": 12})
        self.assertEqual(self.host.wait(), 0)

    def cpu_seconds(self):
        """The processor time the host has used so far."""
        with open("/proc/%d/stat" % self.host_pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def assert_refused_because(self, method, params, listed, reason, seconds=20):
        """Refused with the layer's words and the reason after them, within `seconds` of the
        host's processor time."""
        before = self.cpu_seconds()
        self.assertEqual(self.call(method, *params), {})  # no value
        listed_now = self.error_list()
        self.assertTrue(listed_now.startswith(listed), listed_now)
        self.assertIn(reason, listed_now)
        self.assertLess(self.cpu_seconds() - before, seconds)

    def next_query(self):
        self.query += 1
        return self.query

    def request(self, cls_id, method, params):
        query = self.next_query()
        self.host.send({"type": 2, "cls_id": cls_id, "method": method, "params": params,
                        "query_id": query})
        while True:
            reply = self.host.recv()
            if reply.get("type") == 3 and reply.get("query_id") == query:
                value = reply["retVal"]
                if isinstance(value, dict) and "classes_name" in value:
                    value = value["retVal"]
                return value
            self.assertEqual(reply.get("type"), 15, reply)  # only events may come between

    def call(self, method, *params):
        return self.request(self.site, "callExt", [method] + list(params))

    def last_error(self):
        return self.call("GetLastError")

    def error_list(self):
        # An empty list is read as no value.
        value = self.request(self.site, "getPropertyValue", ["ErrorList"])
        return "" if value == {} else value

    def peak_mib(self):
        """The host's peak resident memory so far."""
        with open("/proc/%d/status" % self.host_pid) as f:
            return int(next(line for line in f if line.startswith("VmHWM:")).split()[1]) // 1024

    def assert_selection_refused(self, doc, expression, reason):
        """C14N refuses the selection with the layer's XPath error and its reason, in the last
        error and in the error list."""
        self.assert_refused("C14N", [doc, expression], BAD_XPATH_LAST.replace(" ( =3)", " (%s) ( =3)" % reason),
                            "%s (%s)\n" % (BAD_XPATH, reason))

    def host_processor_seconds(self):
        """Processor seconds of the host and of the children it has waited for."""
        with open("/proc/%d/stat" % self.host_pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return sum(int(v) for v in fields[11:15]) / os.sysconf("SC_CLK_TCK")

    def assert_refused(self, method, params, last, listed):
        self.assertEqual(self.call(method, *params), {})  # no value
        self.assertEqual(self.last_error(), last)
        self.assertEqual(self.error_list(), listed)

    def test_results(self):
        doc = '<s:E xmlns:s="urn:s" xmlns:u="urn:u"><s:Body b="2" a="1">т😀<e/><!--c--></s:Body></s:E>'
        cases = [
            ("C14N", [doc, "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='Body']]"],
             '<s:Body xmlns:s="urn:s" a="1" b="2">т😀<e></e></s:Body>'),
            ("c14n_body", [doc, 1, 0],
             '<s:E xmlns:s="urn:s"><s:Body a="1" b="2">т😀<e></e></s:Body></s:E>'),
            ("c14n_body", [doc, 0, 1],
             '<s:E xmlns:s="urn:s" xmlns:u="urn:u"><s:Body a="1" b="2">т😀<e></e><!--c--></s:Body></s:E>'),
            ("TransformSMEV", ['<x:r xmlns:x="urn:x" b="2" a="1"><x:c> </x:c><d>т&gt;😀</d></x:r>'],
             '<ns1:r xmlns:ns1="urn:x" a="1" b="2"><ns1:c></ns1:c><d>т>😀</d></ns1:r>'),
            ("SignedInfo", [DIGEST], SIGNED_INFO),
        ]
        for method, params, expected in cases:
            with self.subTest(method=method, params=params[1:]):
                self.assertEqual(self.call(method, *params), expected)
        self.assertEqual(self.error_list(), "")

    def test_signature_selections_of_an_envelope(self):
        """The selections signatures make of a signed envelope, through the host: the enveloped
        form is xmllint's exclusive form of the envelope without its signature (xmllint keeps
        comments: the envelope has none), and the body's subtree is the same whichever way it is
        spelled."""
        items = "".join('<m:Item wsu:Id="i%d" k="v">entry %d &amp; <?p x?>more</m:Item>\n' % (i, i)
                        for i in range(3000))
        signature = ('<ds:Signature xmlns:ds="http://www.w3.org/2000/09/xmldsig#"><ds:SignedInfo>'
                     '<ds:Reference URI="#body-1"/></ds:SignedInfo><ds:SignatureValue>B</ds:SignatureValue>'
                     '</ds:Signature>')
        envelope = ('<soap:Envelope xmlns:soap="urn:soap" xmlns:wsu="urn:wsu"><soap:Header><wsse:Security '
                    'xmlns:wsse="urn:wsse"><wsu:Timestamp wsu:Id="ts">t</wsu:Timestamp>%s</wsse:Security>'
                    '</soap:Header>\n<soap:Body wsu:Id="body-1"><m:List xmlns:m="urn:m">%s</m:List></soap:Body>'
                    '</soap:Envelope>')
        doc = envelope % (signature, items)
        every = "(//. | //@* | //namespace::*)"
        self.assertEqual(self.call("C14N", doc, every + "[not(ancestor-or-self::ds:Signature)]"),
                         xmllint(["--exc-c14n"], envelope % ("", items)))
        body = self.call("C14N", doc, every + "[ancestor-or-self::soap:Body]")
        self.assertTrue(body.startswith('<soap:Body xmlns:soap="urn:soap" xmlns:wsu="urn:wsu" wsu:Id="body-1">'))
        self.assertEqual(body.count("<m:Item "), 3000)
        for spelling in ("//soap:Body//. | //soap:Body//@* | //soap:Body//namespace::*",
                         every + "[ancestor-or-self::*[@wsu:Id='body-1']]",
                         every + "[ancestor-or-self::*[local-name()='Body']]"):
            with self.subTest(spelling=spelling):
                self.assertEqual(self.call("C14N", doc, spelling), body)
        self.assertEqual(self.error_list(), "")

    def test_failures(self):
        # (method, parameters, last error, ErrorList text)
        cases = [
            ("C14N", ["", "//*"], BAD_DOCUMENT_LAST, BAD_DOCUMENT + "\n"),
            ("c14n_body", ["<a>", 0, 0], BAD_DOCUMENT_LAST, BAD_DOCUMENT + "\n"),
            # TransformSMEV names what is wrong.
            ("TransformSMEV", ['<?xml version="1.0"?><a/>'],
             BAD_DOCUMENT_LAST.replace(" ( =5)", "(XML declaration allowed only at the start of the document) ( =5)"),
             BAD_DOCUMENT + "(XML declaration allowed only at the start of the document)\n"),
            ("C14N", ["<a/>", "//missing"], NOT_WRITTEN_LAST, ""),
            ("c14n_body", ["<a/>", 3, 0], NOT_WRITTEN_LAST, ""),
        ]
        for method, params, last, listed in cases:
            with self.subTest(method=method, params=params):
                self.assertEqual(self.call(method, *params), {})  # no value
                self.assertEqual(self.last_error(), last)
                self.assertEqual(self.error_list(), listed)

    def test_attribute_defaults_are_bounded(self):
        # 24 KB whose internal subset would add 20 MB of defaulted attributes: every form
        # refuses it as a malformed document, at once.
        doc = ('<!DOCTYPE r [<!ATTLIST e a CDATA "' + "v" * 20000 + '">]><r>'
               + "<e/>" * 1000 + "</r>")
        cases = [("C14N", [doc, "//e"])] + [("c14n_body", [doc, mode, 0]) for mode in (0, 1, 2)] + [
            ("TransformSMEV", [doc])]
        for method, params in cases:
            with self.subTest(method=method, params=params[1:]):
                self.assert_refused_because(method, params, BAD_DOCUMENT, EXPANSION)

    def test_many_small_defaults_are_charged_what_they_cost(self):
        # 0.8 MB whose internal subset gives each of 200,000 empty elements 36 one-letter
        # attributes with empty defaults: about 2 GB of tree. Every form refuses it as a
        # malformed document, naming the tree's bound (the text they add is within its own),
        # and the host stays small.
        names = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ"
        doc = ("<!DOCTYPE r [<!ATTLIST e" + "".join(' %s CDATA ""' % c for c in names) + ">]><r>"
               + "<e/>" * 200000 + "</r>")
        for method, params in [("C14N", [doc, "//e"]), ("c14n_body", [doc, 0, 0]), ("TransformSMEV", [doc])]:
            with self.subTest(method=method):
                self.assert_refused_because(method, params, BAD_DOCUMENT, TREE_GROWTH)
        self.assertLess(self.peak_mib(), 200)

    def test_selections_are_bounded(self):
        # 0.17 MB: 300 prefixes in scope on 40,000 empty elements, whose namespace nodes
        # alone would take gigabytes; then 10,000 elements that a predicate counts, or
        # unites with their siblings, again for every one of them. Refused with the layer's
        # XPath error, the host staying small; an honest selection is answered.
        prefixes = "".join(' xmlns:p%d="urn:p%d"' % (i, i) for i in range(300))
        wide = "<r" + prefixes + ">" + "<e/>" * 40000 + "</r>"
        flat = "<r>" + "<e/>" * 10000 + "</r>"
        for doc, expression in [(wide, "//namespace::*"), (flat, "//*[count(//*) > 0]"),
                                (flat, "//e[../* | ../*]")]:
            with self.subTest(expression=expression):
                self.assert_selection_refused(doc, expression, PAST_WORK)
        self.assertEqual(self.call("C14N", wide, "//e[1] | //e[1]/namespace::p7"), "<e></e>")
        self.assertLess(self.peak_mib(), 150)

    def timed_call(self, method, *params):
        """The call's value; it must come within seconds where libxml2's own ways take minutes."""
        start = time.monotonic()
        value = self.call(method, *params)
        self.assertLess(time.monotonic() - start, 20, method)
        return value

    def test_honest_defaults_are_read(self):
        # A 58 KB table whose DTD defaults two attributes of td, its cells written empty, and
        # rows of empty elements with three defaults each: every form applies the defaults.
        cell = '<td colspan="1" rowspan="1"></td>'
        table = ('<!DOCTYPE table [<!ATTLIST td rowspan CDATA "1" colspan CDATA "1">]><table>'
                 + ("<tr>" + "<td/>" * 10 + "</tr>") * 1000 + "</table>")
        rows = ('<!DOCTYPE d [<!ATTLIST c a CDATA "0" b CDATA "x" t CDATA "num">]><d>'
                + ("<r>" + "<c/>" * 8 + "</r>") * 3000 + "</d>")
        record = '<c a="0" b="x" t="num"></c>'
        for method, params, mark, count in [
                ("c14n_body", [table, 0, 0], cell, 10000), ("c14n_body", [table, 1, 0], cell, 10000),
                ("C14N", [table, "(//. | //@*)[ancestor-or-self::td]"], cell, 10000), ("c14n_body", [rows, 2, 0], record, 24000),
                ("C14N", [rows, "(//. | //@*)[ancestor-or-self::r]"], record, 24000)]:
            with self.subTest(method=method, params=params[1:]):
                self.assertEqual(self.timed_call(method, *params).count(mark), count)
        self.assertEqual(self.call("TransformSMEV", table).count('<td colspan="1" rowspan="1">'), 10000)
        self.assertEqual(self.error_list(), "")

    def test_entity_expansions_are_refused(self):
        # Entities whose references would expand a small document a thousandfold, in attributes
        # written or defaulted and in text read through string(/): each document is refused as
        # malformed at once, and the host stays small.
        big = '<!ENTITY a "' + "x" * 100000 + '">'
        nested = '<!ENTITY b "' + "y" * 10000 + '"><!ENTITY c "' + "&b;" * 100 + '">'
        cases = [
            # 0.1 MB: 100 MB of canonical form.
            ("c14n_body", ["<!DOCTYPE d [" + big + "]><d>" + '<e a="&a;"/>' * 1000 + "</d>", 0, 0]),
            # 14 KB of defaults holding references: 1 GB.
            ("c14n_body", ['<!DOCTYPE d [<!ENTITY b "' + "z" * 10000 + '"><!ATTLIST e a CDATA "'
                           + "&b;" * 100 + '">]><d>' + "<e/>" * 1000 + "</d>", 1, 0]),
            # 47 KB of nested references: 3 GB.
            ("C14N", ["<!DOCTYPE d [" + nested + "]><d>" + '<e a="&c;"/>' * 3000 + "</d>", "//e"]),
            # 160 KB of references in text, read through string(/): 1.5 GB.
            ("C14N", ["<!DOCTYPE d [" + big + "]><d>" + "<e>&a;</e>" * 6000 + "</d>", "//e[string(/)]"]),
        ]
        for method, params in cases:
            with self.subTest(method=method, size=len(params[0])):
                start = time.monotonic()
                self.assert_refused_because(method, params, BAD_DOCUMENT, EXPANSION)
                self.assertLess(time.monotonic() - start, 20)
        self.assertLess(self.peak_mib(), 150)

    def test_entity_copies_are_charged_what_they_make(self):
        # 0.08 MB: a 50,000-character default on the element of an entity referenced 10,000
        # times. Each reference copies the element with its default: c14n_body built a 520 MiB
        # tree before its output was refused, and C14N of //* answered. Refused as it is read,
        # the host a few tens of MiB above idle, and the next call is answered; ten copies read as
        # xmllint reads them.
        copies = '<!DOCTYPE r [<!ATTLIST x a CDATA "%s"><!ENTITY e "<x/>">]><r>%s</r>'
        doc = copies % ("A" * 50000, "&e;" * 10000)
        self.assertLess(len(doc), 100000)
        idle = self.peak_mib()
        for method, params in [("c14n_body", [doc, 1, 0]), ("c14n_body", [doc, 0, 0]), ("C14N", [doc, "//*"]),
                               ("TransformSMEV", [doc])]:
            with self.subTest(method=method, params=params[1:]):
                self.assert_refused_because(method, params, BAD_DOCUMENT, EXPANSION)
        self.assertLess(self.peak_mib() - idle, 40)
        few = copies % ("A" * 50, "&e;" * 10)
        for method, params, checker in [("c14n_body", [few, 1, 0], ["--exc-c14n"]),
                                        ("c14n_body", [few, 0, 0], ["--c14n"]),
                                        ("C14N", [few, "(//. | //@*)"], ["--exc-c14n"])]:
            with self.subTest(method=method, params=params[1:], copies=10):
                self.assertEqual(self.call(method, *params), xmllint(checker, few))
        self.assertEqual(self.error_list(), "")

    def test_prefixes_in_an_entity_mean_what_they_mean_where_it_is_referenced(self):
        # libxml2 reads an entity's text apart and leaves a prefix declared only where the entity
        # is referenced in no namespace: xmllint --c14n writes "<Item>" for the element row, and
        # every form here did, while TransformSMEV wrote ns1:Item in urn:pay. Every form now
        # reads each copy as the same text written out there, also a copy outside every
        # declaration of its prefix (the name as written, in no namespace, which TransformSMEV
        # refuses with libxml2's words as it refuses the text written out).
        whole = "(//. | //@* | //namespace::*)"
        for entity, body, written in [
                ("<p:Item>100</p:Item>", '<Body Id="body" xmlns:p="urn:pay">&item;</Body>',
                 '<Body Id="body" xmlns:p="urn:pay"><p:Item>100</p:Item></Body>'),
                ("<Item p:cur='RUB'>100</Item>", '<Body Id="body" xmlns:p="urn:pay">&item;</Body>',
                 '<Body Id="body" xmlns:p="urn:pay"><Item p:cur="RUB">100</Item></Body>')]:
            subset = '<!DOCTYPE Body [<!ENTITY item "%s">]>' % entity
            for method, params in [("c14n_body", [0, 0]), ("c14n_body", [1, 0]), ("c14n_body", [2, 0]),
                                   ("C14N", [whole]), ("TransformSMEV", [])]:
                with self.subTest(entity=entity, method=method, params=params):
                    form = self.call(method, subset + body, *params)
                    self.assertEqual(form, self.call(method, subset + written, *params))
        outside = '<!DOCTYPE r [<!ENTITY item "<p:Item/>">]><r><a xmlns:p="urn:pay">&item;</a><b>&item;</b></r>'
        written = outside.replace("&item;", "<p:Item/>")
        for method, params in [("c14n_body", [0, 0]), ("c14n_body", [1, 0]), ("C14N", [whole])]:
            with self.subTest(method=method, params=params, outside=True):
                form = self.call(method, outside, *params)
                self.assertIn("<b><p:Item></p:Item></b>", form)
                self.assertEqual(form, self.call(method, written, *params))
        self.assertEqual(self.error_list(), "")
        for text in [outside, written]:
            self.assert_refused_because("TransformSMEV", [text], BAD_DOCUMENT, "(Namespace prefix p on Item is not defined")
        self.assertEqual(self.error_list(), "")

    def test_selection_work_is_bounded(self):
        # Work libxml2's operation count does not see: steps from large sets (libxml2 merges
        # them by comparing every pair), string values read again for every element, strings
        # many times the document, and a union beside a variable. Answered or refused within
        # seconds, the host staying small.
        flat = "<r>" + "<e/>" * 35000 + "</r>"  # 0.14 MB
        parents = "<r>" + "<p><c/></p>" * 136000 + "</r>"  # 1.5 MB
        text = "<r>" + "<e>abcdefgh</e>" * 20000 + "</r>"
        self.assertEqual(self.timed_call("C14N", flat, "//e/following::e"), "<e></e>" * 34999)
        self.assertEqual(self.timed_call("C14N", flat, "//e/preceding-sibling::e"), "<e></e>" * 34999)
        self.assertEqual(self.timed_call("C14N", parents, "//c/.."), "<p></p>" * 136000)
        self.assertEqual(self.timed_call("C14N", text, "//e[contains(., 'cde')]").count("<e>"), 20000)
        for doc, expression in [(text, "//e[contains(/, 'zz')]"), (text, "//e[/ = 'zz']"),
                                (text, "concat(" + ", ".join(["/"] * 1000) + ")"),
                                ("<r>" + "<e/>" * 10000 + "</r>", "//e[../* | ../*] or $v")]:
            with self.subTest(expression=expression[:40]):
                start = time.monotonic()
                self.assert_selection_refused(doc, expression, PAST_WORK)
                self.assertLess(time.monotonic() - start, 20)
        self.assertLess(self.peak_mib(), 200)

    def test_selection_spellings_are_bounded(self):
        # Whatever the spelling, a selection on a document under a megabyte is answered or
        # refused with its reason within the processor seconds of its child process (libxml2
        # took a minute to hours on each): numbers with exponents and NULs are no XPath 1.0;
        # string values of a parent read for every element are charged the nodes they walk;
        # ancestors of a large set are walked once each; a reverse axis whose positions libxml2
        # sorts for every node is stopped by the processor limit. The host stays small.
        flat = "<r>" + "<e/>" * 35000 + "</r>"  # 0.14 MB
        parents = "<r>" + "<e/>" * 60000 + "</r>"  # 0.24 MB
        deep = "<a>" * 250 + "<c/>" * 100000 + "</a>" * 250  # 0.4 MB
        siblings = "<r>" + "<c/>" * 20000 + "</r>"
        cases = [
            (flat, "//e/following::e[. != 1e9]", EXPONENT),
            (flat, "//*[. < //* or 1E0 = 0]", EXPONENT),
            (flat, "//e/following::e\0", NUL),
            (parents, "//e[.. = ..]", PAST_WORK),
            (parents, "//e[string-length(..) > 0]", PAST_WORK),
            (siblings, "//c/preceding-sibling::c[position() > 1]", PAST_TIME),
            (deep, "//c/ancestor::*", "<a>" * 250 + "</a>" * 250),
        ]
        for doc, expression, outcome in cases:
            with self.subTest(expression=expression):
                start = self.host_processor_seconds()
                if outcome.startswith("<"):
                    self.assertEqual(self.call("C14N", doc, expression), outcome)
                elif outcome == PAST_TIME:
                    # On a loaded machine the wall-clock deadline may come first: either bound
                    # holds the selection.
                    self.assertEqual(self.call("C14N", doc, expression), {})
                    self.assertIn(self.error_list(), ["%s (%s)\n" % (BAD_XPATH, reason)
                                                      for reason in (PAST_TIME, PAST_DEADLINE)])
                else:
                    self.assert_selection_refused(doc, expression, outcome)
                self.assertLess(self.host_processor_seconds() - start, SELECTION_SECONDS)
        self.assertLess(self.peak_mib(), 200)

    def test_preceding_axes_in_predicates(self):
        # A relative path starting on a preceding axis inside a predicate selects what libxml2
        # selects (it once answered nothing, with nothing in the error list).
        doc = "<r><p><c/></p><p><c/><x/></p><q><e/><zz/><e/></q><e/></r>"
        cases = [
            ("//c/parent::*[preceding-sibling::p]", "<p></p>"),
            ("//e[not(preceding-sibling::zz)]/following::e", "<e></e><e></e>"),
            ("//*[preceding-sibling::*[1][self::p]]", "<p></p><q></q>"),
            ("(//c | //x)[preceding-sibling::c]", "<x></x>"),
        ]
        for expression, expected in cases:
            with self.subTest(expression=expression):
                self.assertEqual(self.call("C14N", doc, expression), expected)
        self.assertEqual(self.error_list(), "")

    def test_namespace_copies_under_an_address_space_cap(self):
        # 0.22 MB: one declaration with a 100,000-character URI over 30,000 empty elements. Its
        # namespace nodes are copies carrying the URI: 6 GB for these selections. Under a 3 GiB
        # address-space cap the host once died in a null slot libxml2 left for a copy it could
        # not make; now each is refused with its reason (the copy that failed, or the child's
        # memory or processor limit, whichever comes first), and the host answers on.
        self.stop_host()
        self.start_host(address_limit=3 << 30)
        doc = '<r xmlns:u="urn:' + "u" * 100000 + '">' + "<e/>" * 30000 + "</r>"
        for expression in ["//e | //e/namespace::*"]:
            with self.subTest(expression=expression):
                self.assertEqual(self.call("C14N", doc, expression), {})
                listed = self.error_list()
                self.assertIn(listed, ["%s (%s)\n" % (BAD_XPATH, reason)
                                       for reason in (COPY_FAILED, PAST_MEMORY, PAST_WORK, PAST_TIME)])
        self.assertEqual(self.call("C14N", doc, "//e[1] | //e[1]/namespace::u"), "<e></e>")

    def test_many_namespaces_in_scope_deep_down(self):
        # 0.46 MB: 250 nested elements, each declaring 70 prefixes of its own: every form in
        # time linear in the document.
        doc = ""
        for d in range(250):
            doc += "<e%d" % d + "".join(' xmlns:p%d_%d="urn:x:%d:%d"' % (d, i, d, i) for i in range(70)) + ">"
        doc += "<f/>" + "".join("</e%d>" % d for d in reversed(range(250)))
        for mode in (0, 1, 2):
            with self.subTest(mode=mode):
                form = self.timed_call("c14n_body", doc, mode, 0)
                self.assertEqual(form.count("xmlns:"), 0 if mode == 1 else 250 * 70)
        self.assertEqual(self.error_list(), "")

    # Honest documents with internal entities, in text, in attributes (white space in their text
    # made spaces there), nested, holding markup, beside defaults, character references and
    # comments. Every canonical form is xmllint's, which substitutes entities; TransformSMEV
    # gives what it gives for the document xmllint expanded.
    ENTITY_DOCUMENTS = [
        '<!DOCTYPE r [<!ENTITY e "x">]><r>a&e;b</r>',
        '<!DOCTYPE html [<!ENTITY nbsp "&#160;"><!ENTITY copy "&#169;">]>'
        '<html xmlns="http://www.w3.org/1999/xhtml"><head><title>A&nbsp;page</title></head>'
        '<body><p class="x&nbsp;y">One&nbsp;two &copy; 2024<br/>three</p><p>&nbsp;</p></body></html>',
        '<!DOCTYPE book [<!ENTITY product "<productname role=\'p\'>Marten</productname>">'
        '<!ENTITY version "1.0"><!ENTITY full "&product; &version;"><!ENTITY ws "a&#9;b\nc">'
        '<!ATTLIST chapter status CDATA "draft">]><book xmlns:d="urn:d"><title>&full;</title>'
        '<chapter id="c1" d:role="v&version;-&ws;"><para>Uses &product; &amp; &lt;more&gt; &#x41;'
        '</para><!--c--><para>&ws;</para></chapter><chapter id="c2">&full;</chapter></book>',
        '<!DOCTYPE r [<!ENTITY a "x&amp;y"><!ENTITY b "[&a;]">]><r v="&b;&b;" w=\'&a;"\'>&b;<e>&a;</e></r>',
        # Namespace declarations whose values are (or hold) references.
        '<!DOCTYPE r [<!ENTITY u "urn:orders"><!ENTITY v "?v=1">]><m:r xmlns:m="&u;" xmlns:n="urn:n&v;">'
        '<n:e m:k="1" n:k="2">x</n:e><e xmlns="&u;&v;"/></m:r>',
        # A return written in an entity, referenced in a value before content, and after it.
        '<!DOCTYPE r [<!ENTITY e "a&#13;b&#13;&#10;c">]><r a="&e;">&e;<x b="&e;">&e;</x></r>',
        '<!DOCTYPE r [<!ENTITY e "a&#13;b&#13;&#10;c">]><r>&e;<x b="&e;">&e;</x></r>',
        # An entity first met where no content reads it (a declaration's value, prefixed or default,
        # a default no element takes, another entity's text), then in content.
        '<!DOCTYPE r [<!ENTITY amt "100"><!ENTITY i "9"><!ENTITY m "<b>&i;</b>"><!ATTLIST zz a CDATA "&amt;">]>'
        '<r><h xmlns:v="urn:v:&amt;" xmlns="urn:&i;"><v:x/></h><d>Pay &amt; &m; &i;</d></r>',
    ]

    def test_entity_documents_canonicalize_as_xmllint(self):
        whole = "(//. | //@* | //namespace::*)[not(self::comment())]"
        for doc in self.ENTITY_DOCUMENTS:
            forms = [("c14n_body", [doc, 0, 1], ["--c14n"]), ("c14n_body", [doc, 1, 1], ["--exc-c14n"]),
                     ("c14n_body", [doc, 2, 1], ["--c14n11"]), ("C14N", [doc, whole], ["--exc-c14n"])]
            for method, params, checker in forms:
                with self.subTest(doc=doc[:40], method=method, params=params[1:]):
                    expected = xmllint(checker, doc)
                    if method == "C14N":
                        expected = expected.replace("<!--c-->", "")
                    self.assertEqual(self.call(method, *params), expected)
                    self.assertEqual(self.error_list(), "")
            with self.subTest(doc=doc[:40], method="c14n_body without comments"):
                self.assertEqual(self.call("c14n_body", doc, 1, 0),
                                 xmllint(["--exc-c14n"], doc).replace("<!--c-->", ""))
            with self.subTest(doc=doc[:40], method="TransformSMEV"):
                expanded = xmllint(["--noent", "--dtdattr", "--dropdtd"], doc).split("\n", 1)[1]
                self.assertNotRegex(expanded, "&(?!amp;|lt;|gt;|quot;|#)")
                self.assertEqual(self.call("TransformSMEV", doc), self.call("TransformSMEV", expanded))
                self.assertEqual(self.error_list(), "")
        # A selection sees the entities' text where xmllint's substitution puts it.
        book = self.ENTITY_DOCUMENTS[2]
        self.assertEqual(self.call("C14N", book, "//chapter[@*[local-name() = 'role'] = 'v1.0-a b c']/@id"),
                         ' id="c1"')
        self.assertEqual(self.call("C14N", book, "//title/productname | //title/productname/@* | //title//text()"),
                         '<productname role="p">Marten</productname> 1.0')

    def test_namespace_values_mean_their_references(self):
        # A namespace URI with an ampersand, written as a reference: the forms and selections
        # read it as xmllint does (before, as "&#38;", and the second document's URI, which
        # reads as no URI with its references kept, made TransformSMEV refuse it).
        orders = ('<s:E xmlns:s="urn:s"><s:Body><m:Order xmlns:m="urn:orders?v=1&amp;x=2" m:n="1">'
                  '<m:Item/></m:Order></s:Body></s:E>')
        twice = '<r xmlns:p="urn:x&#38;y&#38;z" xmlns="urn:d&amp;"><p:e a="1"><e/></p:e></r>'
        whole = "(//. | //@* | //namespace::*)[not(self::comment())]"
        for doc in (orders, twice):
            for method, params, checker in [("c14n_body", [doc, 0, 1], ["--c14n"]),
                                            ("c14n_body", [doc, 1, 1], ["--exc-c14n"]),
                                            ("c14n_body", [doc, 2, 1], ["--c14n11"]),
                                            ("C14N", [doc, whole], ["--exc-c14n"])]:
                with self.subTest(doc=doc[:30], method=method, params=params[1:]):
                    self.assertEqual(self.call(method, *params), xmllint(checker, doc))
        order = '<m:Order xmlns:m="urn:orders?v=1&x=2" m:n="1"><m:Item></m:Item></m:Order>'
        for expression in ("(//. | //@* | //namespace::*)[ancestor-or-self::m:Order]",
                           "(//. | //@* | //namespace::*)[ancestor-or-self::*[namespace-uri()='urn:orders?v=1&x=2']]",
                           "//*[namespace-uri()='urn:orders?v=1&x=2'] | //@*[namespace-uri()='urn:orders?v=1&x=2']"
                           " | //m:Order/namespace::m"):
            with self.subTest(expression=expression):
                self.assertEqual(self.call("C14N", orders, expression), order)
        # TransformSMEV writes an ampersand of a URI as a character reference.
        self.assertEqual(self.call("TransformSMEV", twice),
                         '<ns1:r xmlns:ns1="urn:d&#38;"><ns2:e xmlns:ns2="urn:x&#38;y&#38;z" a="1"><ns1:e></ns1:e>'
                         '</ns2:e></ns1:r>')
        self.assertEqual(self.error_list(), "")

    def test_refusals_tell_why(self):
        # Documents each form refuses, with the reason after the layer's words; before, some
        # answered nothing with an empty list.
        external = '<!DOCTYPE r [<!ENTITY e SYSTEM "file:///etc/hostname">]><r>a&e;b</r>'
        relative = '<r xmlns="relative/uri"/>'
        # An entity declared nowhere, behind an external subset or an external parameter entity
        # (neither read): TransformSMEV dropped its text silently; in the document element's
        # attributes, the canonical forms did; in a declared entity's text they refused the
        # document with no reason.
        undeclared = ['<!DOCTYPE r SYSTEM "x.dtd"><r>a&e;b</r>',
                      '<!DOCTYPE r [<!ENTITY % p SYSTEM "http://192.0.2.1/p.dtd"> %p;]><r>a&e;b</r>',
                      '<!DOCTYPE r SYSTEM "x.dtd"><r v="a&e;b"><x/></r>',
                      '<!DOCTYPE r [<!ENTITY % p SYSTEM "http://192.0.2.1/p.dtd"> %p;]><r v="&e;&f;"/>',
                      '<!DOCTYPE r SYSTEM "x.dtd" [<!ENTITY a "x&b;y">]><r>&a;</r>',
                      '<!DOCTYPE r SYSTEM "x.dtd" [<!ENTITY a "x&b;y">]><r v="&a;"/>']
        for method, params, listed, reason in [
                ("C14N", [relative, "//*"], BAD_C14N, "(the canonicalizer failed: "),
                ("C14N", [relative, "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='r']]"],
                 BAD_C14N, "(the canonicalizer failed: ")] + [
                (method, [doc] + extra, BAD_DOCUMENT, EXTERNAL) for doc in undeclared
                for method, extra in [("TransformSMEV", []), ("c14n_body", [0, 0]), ("C14N", ["//r"])]] + [
                ("c14n_body", [external, 0, 0], BAD_DOCUMENT, EXTERNAL),
                ("C14N", [external, "//r"], BAD_DOCUMENT, EXTERNAL),
                ("TransformSMEV", [external], BAD_DOCUMENT, EXTERNAL),
                ("TransformSMEV", ['<!DOCTYPE r [<!ENTITY e SYSTEM "file:///etc/hostname">]><r a="&e;"/>'],
                 BAD_DOCUMENT, ""),
                # A namespace URI that does not parse: the canonicalizer says so, and TransformSMEV,
                # which refused it with no reason.
                ("TransformSMEV", ['<r xmlns:a="urn:x&lt;y"><a:e/></r>'], BAD_DOCUMENT,
                 "(a namespace declaration's value is not a URI)"),
                ("c14n_body", ['<r xmlns:a="urn:x&lt;y"><a:e/></r>', 1, 0], BAD_C14N, "(the canonicalizer failed: "),
                # One that reads as relative only once its reference is replaced.
                ("c14n_body", ['<!DOCTYPE r [<!ENTITY u "rel">]><r xmlns:m="&u;"/>', 0, 0], BAD_C14N,
                 "(the canonicalizer failed: "),
                ("c14n_body", [relative, 0, 0], BAD_C14N, "(the canonicalizer failed: "),
                ("c14n_body", [relative, 1, 0], BAD_C14N, "(the canonicalizer failed: ")]:
            with self.subTest(method=method, doc=params[0][:50], params=params[1:]):
                self.assert_refused_because(method, params, listed, reason)

    def test_namespace_declarations_mean_what_written_out_means(self):
        # A default declaration whose entity stands for nothing is xmlns="": its elements are in
        # no namespace, and a selection of them finds them (before, it selected nothing).
        whole = "(//. | //@* | //namespace::*)[not(self::comment())]"
        item = "//Item//. | //Item//@* | //Item//namespace::*"
        for doc in ['<!DOCTYPE r [<!ENTITY empty "">]><r xmlns="urn:x"><Item xmlns="&empty;" a="1"><b/></Item></r>',
                    '<r xmlns="urn:x"><Item xmlns="" a="1"><b/></Item></r>']:
            for method, params, checker in [("c14n_body", [doc, 0, 0], ["--c14n"]),
                                            ("c14n_body", [doc, 1, 0], ["--exc-c14n"]),
                                            ("c14n_body", [doc, 2, 0], ["--c14n11"]),
                                            ("C14N", [doc, whole], ["--exc-c14n"])]:
                with self.subTest(doc=doc[:40], method=method, params=params[1:]):
                    self.assertEqual(self.call(method, *params), xmllint(checker, doc))
            with self.subTest(doc=doc[:40], selection=item):
                self.assertEqual(self.call("C14N", doc, item), '<Item a="1"><b></b></Item>')
        self.assertEqual(self.error_list(), "")
        # A prefixed declaration that stands for nothing, and an attribute named twice once the
        # prefixes' references are read: libxml2 passes over the first (p:a stays in urn:x) and
        # complains of the second; every form refuses both with libxml2's words. Before, the first
        # put p:a in no namespace and the second had TransformSMEV write the attribute twice.
        empty = "(xmlns:p: Empty XML namespace is not allowed)"
        twice = "(Namespaced Attribute v in 'urn:x' redefined)"
        for doc, reason in [
                ('<!DOCTYPE r [<!ENTITY empty "">]><r xmlns:p="urn:x"><i xmlns:p="&empty;" p:a="1"/></r>', empty),
                ('<r xmlns:p="urn:x"><i xmlns:p="" p:a="1"/></r>', empty),
                ('<!DOCTYPE r [<!ENTITY u "urn:x">]><r xmlns:a="urn:x" xmlns:b="&u;"><e a:v="1" b:v="2"/></r>', twice),
                ('<!DOCTYPE r [<!ENTITY u "x">]><r xmlns:a="urn:x" xmlns:b="urn:&u;"><e a:v="1" b:v="2"/></r>', twice)]:
            for method, params in [("c14n_body", [0, 0]), ("c14n_body", [1, 0]), ("c14n_body", [2, 0]),
                                   ("C14N", [whole]), ("TransformSMEV", [])]:
                with self.subTest(doc=doc[:50], method=method, params=params):
                    self.assert_refused_because(method, [doc] + params, BAD_DOCUMENT, reason)

    def test_transform_smev_says_what_is_wrong(self):
        # Before, each was refused with the layer's words alone.
        for doc, reason in [('<r><p:e/></r>', "(Namespace prefix p on e is not defined)"),
                            ('<r p:a="1"/>', "(Namespace prefix p for a on r is not defined)"),
                            ('<r><e></r>', "(Opening and ending tag mismatch: e line 1 and r)"),
                            ('<r a="1" a="2"/>', "(Attribute a redefined)")]:
            with self.subTest(doc=doc):
                self.assert_refused_because("TransformSMEV", [doc], BAD_DOCUMENT, reason)

    def test_external_parameter_entities_are_skipped(self):
        # An internal subset that refers to a parameter entity kept outside the document: nothing is
        # fetched or read (the file named exists and would add an attribute), the reference reads
        # as nothing, as `xmllint --nonet` reads one it may not fetch, and the declarations after it
        # count. Before, every form refused the document as malformed, with no reason.
        outside = os.path.join(self.tmp.name, "p.dtd")
        with open(outside, "w") as f:
            f.write('<!ATTLIST r read CDATA "from-the-file">')
        subset = '<!ENTITY e "x"><!ATTLIST r a CDATA "1">'
        body = '<r xmlns:q="urn:q">t&e;<q:c b="2"/><!--c--></r>'
        plain = "<!DOCTYPE r [%s]>%s" % (subset, body)
        whole = "(//. | //@* | //namespace::*)[not(self::comment())]"
        for target in ("http://192.0.2.1/p.dtd", "file://" + outside, outside):
            doc = '<!DOCTYPE r [<!ENTITY %% p SYSTEM "%s"> %%p; %s]>%s' % (target, subset, body)
            for method, params, checker in [("c14n_body", [doc, 0, 1], ["--c14n"]),
                                            ("c14n_body", [doc, 1, 0], ["--exc-c14n"]),
                                            ("c14n_body", [doc, 2, 1], ["--c14n11"]),
                                            ("C14N", [doc, whole], ["--exc-c14n"])]:
                with self.subTest(target=target, method=method, params=params[1:]):
                    expected = xmllint(["--nonet"] + checker, plain)
                    if method == "C14N" or params[2] == 0:
                        expected = expected.replace("<!--c-->", "")
                    self.assertIn(' a="1">tx', expected)
                    self.assertEqual(self.call(method, *params), expected)
                    self.assertEqual(self.error_list(), "")
            with self.subTest(target=target, method="TransformSMEV"):
                self.assertEqual(self.call("TransformSMEV", doc), self.call("TransformSMEV", plain))
                self.assertEqual(self.error_list(), "")
        # xmllint itself, which may not fetch the first, skips it the same way.
        doc = '<!DOCTYPE r [<!ENTITY %% p SYSTEM "http://192.0.2.1/p.dtd"> %%p; %s]>%s' % (subset, body)
        self.assertEqual(self.call("c14n_body", doc, 0, 1), xmllint(["--nonet", "--c14n"], doc))

    def test_outputs_are_bounded_against_inputs(self):
        # 0.19 MB: a 10,000-character namespace URI declared once and used by 30,000 empty
        # elements that do not inherit its use: the exclusive forms and the SMEV normal form
        # would write it again for every element, 300 MB (before: written whole, or the host
        # ended by an allocation that failed). Read by the stream, and by the tree where the
        # document refers to an entity (where a selection's namespace nodes are the selection's
        # business, not tried here). Refused while it is written, under a 2 GiB address-space
        # limit, with the reason; the inclusive forms, which write it once, are answered.
        self.stop_host()
        self.start_host(address_limit=2 * GIB)
        uri = "urn:" + "u" * 10000
        body = '<r xmlns:p="' + uri + '">' + "<p:e/>" * 30000 + "</r>"
        subtree = "(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='r']]"
        for doc in (body, read_by_the_tree(body)):
            for method, params in [("c14n_body", [doc, 1, 0]), ("TransformSMEV", [doc])] + (
                    [("C14N", [doc, subtree])] if doc is body else []):
                with self.subTest(dtd=doc is not body, method=method):
                    listed = BAD_DOCUMENT if method == "TransformSMEV" else BAD_C14N
                    self.assert_refused_because(method, params, listed, OUTPUT)
            for mode in (0, 2):
                with self.subTest(dtd=doc is not body, mode=mode):
                    self.assertEqual(self.call("c14n_body", doc, mode, 0).count(uri), 1)
        self.assertLess(self.peak_mib(), 400)
        # An honest SOAP message whose many elements each declare a long namespace again in
        # the exclusive form comes well inside the bound.
        wsu = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
        soap = ('<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" xmlns:wsu="' + wsu
                + '"><s:Body>' + "".join('<i wsu:Id="i%d"/>' % i for i in range(20000))
                + "</s:Body></s:Envelope>")
        self.assertEqual(self.call("c14n_body", soap, 1, 0).count(wsu), 20000)
        self.assertEqual(self.error_list(), "")

    def test_outputs_stop_at_their_bound_whatever_the_namespaces(self):
        # 0.28 MB whose exclusive form would be 1.4 GB, every byte of it a namespace URI declared
        # again. libxml2 writes those URIs into a buffer of its own even after the output has
        # passed its bound, and never empties it: under this cap c14n_body of the tree (which
        # reads the document when it refers to an entity) grew the host to 560 MiB, and C14N
        # gave no answer. Now nothing is
        # rendered past the bound: each form is refused with its reason within 30 s, the host and
        # its selection children together below 512 MiB (about 50 MiB each); a selection that
        # writes the URIs a few times is answered.
        doc = namespace_envelope()
        dtd = read_by_the_tree(doc)
        children = "//*[local-name()='e'] | //*[local-name()='e']/@*"
        for method, params in [("c14n_body", [dtd, 1, 0]), ("C14N", [doc, children]), ("C14N", [dtd, children])]:
            with self.subTest(method=method, dtd=params[0] is dtd, params=params[1:]):
                self.stop_host()
                peak_file = os.path.join(self.tmp.name, "peak")
                self.start_host(address_limit=GIB, children_peak=peak_file)
                start = time.monotonic()
                self.assert_refused_because(method, params, BAD_C14N, OUTPUT, seconds=30)
                self.assertLess(time.monotonic() - start, 30)
                host = self.peak_mib()
                self.stop_host()
                with open(peak_file) as f:
                    largest = int(f.read()) // 1024
                # The largest of host and children, added to the host's own: at least their sum.
                self.assertLess(host + largest, 512, (host, largest))
                self.start_host()
        self.assertEqual(self.call("C14N", doc, "(%s)[position() < 5]" % children).count("urn:u"), 2)

    def test_inclusive_forms_cost_in_proportion(self):
        # 0.5 MB: a reference to an entity (the tree reads it), 256 prefixes on the root, text
        # between empty children: libxml2's inclusive forms would look up every prefix again
        # from each child, 29 s (before: answered nothing, the list empty). Refused with the
        # reason within seconds of processor time; the exclusive form is answered.
        prefixes = "".join(' xmlns:p%d="urn:p%d"' % (i, i) for i in range(256))
        doc = read_by_the_tree("<r" + prefixes + ">" + "<e/>t" * 100000 + "</r>")
        for mode in (0, 2):
            with self.subTest(mode=mode):
                self.assert_refused_because("c14n_body", [doc, mode, 0], BAD_C14N, LOOKUPS, seconds=10)
        self.assertEqual(self.call("c14n_body", doc, 1, 0).count("<e></e>"), 100000)
        # Honest documents the tree reads, with a dozen namespaces, are answered.
        honest = read_by_the_tree("<r" + "".join(' xmlns:q%d="urn:q%d"' % (i, i) for i in range(12)) + ">"
                                  + "<q1:e a='1'>t</q1:e>" * 20000 + "</r>")
        self.assertEqual(self.call("c14n_body", honest, 0, 0).count("<q1:e a=\"1\">t</q1:e>"), 20000)

    def test_elements_with_too_many_attributes_are_refused_at_once(self):
        # libxml2 compares each attribute of a start tag with those before it: 140,000 of them
        # (0.98 MB) took 30 s, 60,000 namespace declarations on one element answered nothing
        # with an empty list. Refused before parsing, by every form; 2,000 are answered.
        many = "<r" + "".join(' a%d=""' % i for i in range(140000)) + "/>"
        spaces = "<r" + "".join(' xmlns:p%d="urn:p"' % i for i in range(60000)) + "/>"
        for doc in (many, spaces):
            for method, params in [("c14n_body", [doc, 0, 0]), ("c14n_body", [doc, 1, 0]),
                                   ("C14N", [doc, "//*"]), ("TransformSMEV", [doc])]:
                with self.subTest(doc=doc[:20], method=method):
                    self.assert_refused_because(method, params, BAD_DOCUMENT, ATTRIBUTES, seconds=5)
        fine = "<r" + "".join(' a%d="v"' % i for i in range(2000)) + "/>"
        self.assertEqual(self.call("c14n_body", fine, 0, 0).count('="v"'), 2000)

    def test_attribute_order_costs_what_the_bound_allows(self):
        # 0.33 MB: one element with 6,000 prefixed attributes over 26 namespace URIs of 10,000
        # characters that differ at their end, read by the tree (the document refers to an
        # entity). libxml2's canonicalizer put each attribute in place by comparing it with those
        # before it, URI by URI: 41-45 s of processor time in each form. Every form now answers
        # within seconds, with what the stream (which sorts by itself) writes for the same
        # document read without the reference.
        declared = "".join(' xmlns:%s="urn:%s%s"' % (chr(97 + i), "u" * 10000, chr(97 + i)) for i in range(26))
        attributes = "".join(' %s:a%d=""' % (chr(97 + (i * 7) % 26), i) for i in range(6000))
        plain = "<r%s><e%s/></r>" % (declared, attributes)
        doc = read_by_the_tree(plain)
        whole = "(//. | //@* | //namespace::*)[not(self::comment())]"
        for method, params in [("c14n_body", [0, 0]), ("c14n_body", [1, 0]), ("c14n_body", [2, 0]),
                               ("C14N", [whole]), ("C14N", ["//e | //e/@* | //e/namespace::*"]),
                               ("TransformSMEV", [])]:
            with self.subTest(method=method, params=params):
                start = self.host_processor_seconds()
                form = self.call(method, doc, *params)
                self.assertLess(self.host_processor_seconds() - start, 10)
                self.assertEqual(form.count('=""'), 6000)
                self.assertTrue(form == self.call(method, plain, *params))
        self.assertEqual(self.error_list(), "")

    def test_streamed_forms_read_each_namespace_uri_once(self):
        # 7 MB written out, no reference in it (the stream writes every form): eight namespace URIs
        # of 0.48 million characters that differ at their end, each with an attribute on the
        # document element and on each of 48,000 children. Sorting every child's attributes
        # compared the URIs again for each, and the exclusive form read them again to find them
        # rendered above: 17-19 s of processor time in each form.
        length, children = 480000, 48000
        declared = "".join(' xmlns:p%d="urn:%s%d"' % (i, "u" * length, i) for i in range(8))
        attributes = "".join(' p%d:a=""' % i for i in (3, 0, 7, 5, 1, 6, 2, 4))
        doc = "<r%s%s>%s</r>" % (declared, attributes, ("<e%s/>" % attributes) * children)
        ordered = "".join(' p%d:a=""' % i for i in range(8))
        form = "<r%s%s>%s</r>" % (declared, ordered, ("<e%s></e>" % ordered) * children)
        for mode in (0, 1, 2):
            with self.subTest(mode=mode):
                start = self.host_processor_seconds()
                self.assertTrue(self.call("c14n_body", doc, mode, 0) == form)
                # Half a second now: the bound is wide for a loaded machine, and far below 17 s.
                self.assertLess(self.host_processor_seconds() - start, 8)
        # 4.3 MB: a selection by a namespace URI of 0.3 million characters, which the document
        # element and each of its 200,000 children are in: the stream compared the URI with the
        # selection's for every element (3.7 s).
        uri = "urn:" + "u" * 300000
        doc = '<p:r xmlns:p="%s">%s</p:r>' % (uri, "<p:e a='1' p:b='2'/>" * 200000)
        start = self.host_processor_seconds()
        form = self.call("C14N", doc, "(//. | //@* | //namespace::*)[ancestor-or-self::*[namespace-uri()='%s']]" % uri)
        self.assertLess(self.host_processor_seconds() - start, 2.5)
        self.assertTrue(form == '<p:r xmlns:p="%s">%s</p:r>' % (uri, '<p:e a="1" p:b="2"></p:e>' * 200000))
        self.assertEqual(self.error_list(), "")

    def test_enveloped_selection_behind_a_declaration_in_no_use(self):
        # 1 MB: 29 namespaces over 140,000 elements, behind a one-line document type declaration
        # that nothing in the document uses. The enveloped selection was refused past its
        # selection's bounds; it is answered as for the document without the declaration, which
        # is xmllint's exclusive form of the document without its signature.
        declared = "".join(' xmlns:p%d="http://example.com/ns/%d"' % (i, i) for i in range(28))
        signature = '<ds:Signature><ds:SignedInfo/><ds:SignatureValue>B</ds:SignatureValue></ds:Signature>'
        elements = "".join('<p%d:e/>' % (i % 28) for i in range(140000))
        plain = '<r xmlns:ds="http://www.w3.org/2000/09/xmldsig#"%s>%%s%s</r>' % (declared, elements)
        enveloped = "(//. | //@* | //namespace::*)[not(ancestor-or-self::ds:Signature)]"
        start = self.host_processor_seconds()
        form = self.call("C14N", "<!DOCTYPE r>" + plain % signature, enveloped)
        self.assertLess(self.host_processor_seconds() - start, 10)
        self.assertEqual(form, self.call("C14N", plain % signature, enveloped))
        self.assertEqual(form, xmllint(["--exc-c14n"], plain % ""))
        self.assertEqual(self.error_list(), "")


if __name__ == "__main__":
    nm.main(argv=sys.argv[:1], verbosity=2)
