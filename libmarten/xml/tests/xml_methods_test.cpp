// The component's XML methods through the add-in interface of the real
// libmarten.so: results as WSTR, failures in the last error and ErrorList.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "addin/tests/host_fixture.h"

namespace {
// Allocations past this many bytes fail while it is not zero: memory that
// runs out in the middle of a method, as it does under a host's cap.
std::atomic<size_t> gLargestAllocation{0};
}  // namespace

// Memory comes from malloc, as the library's own operator new takes it, and
// goes back through the library's operator delete (free).
void* operator new(size_t n) {
    const size_t largest = gLargestAllocation.load();
    if (largest && n > largest) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

namespace {

const std::u16string kBadDocumentText = u"Ошибка в формате XML документа ";
const std::u16string kBadDocumentLastError = u"XML документ : Ошибка в формате XML документа  ( =5).";
const std::u16string kByName =
    u"(//. | //@* | //namespace::*)[ancestor-or-self::*[local-name()='Body']]";

class XmlMethods : public ComponentTest {
protected:
    // Calls a method; checks the call reports success, as every body does.
    _tVariant run(const char16_t* name, std::vector<_tVariant> params) {
        _tVariant result = VariantHolder::empty();
        EXPECT_TRUE(call(name, params, result)) << Utf8(name);
        return result;
    }
};

}  // namespace

TEST_F(XmlMethods, C14NGivesTheExclusiveFormOfTheSelection) {
    const std::u16string doc =
        u"<s:Envelope xmlns:s=\"urn:s\" xmlns:u=\"urn:unused\"><s:Body b=\"2\" a=\"1\">"
        u"<t>Данные \U0001F600</t><e/><!--c--></s:Body></s:Envelope>";
    _tVariant r = run(u"C14N", {vh.wstr(doc), vh.wstr(kByName)});
    ASSERT_EQ(r.vt, VTYPE_PWSTR);
    EXPECT_EQ(Utf8(TextOf(r)),
              Utf8(u"<s:Body xmlns:s=\"urn:s\" a=\"1\" b=\"2\"><t>Данные \U0001F600</t><e></e></s:Body>"));
    // UTF-8 text parameters are accepted as well.
    r = run(u"C14N", {vh.str(Utf8(doc)), vh.str(Utf8(kByName))});
    ASSERT_EQ(r.vt, VTYPE_PWSTR);
    EXPECT_EQ(Utf8(TextOf(r)),
              Utf8(u"<s:Body xmlns:s=\"urn:s\" a=\"1\" b=\"2\"><t>Данные \U0001F600</t><e></e></s:Body>"));
    // Elements alone, streamed, and a selection only the tree evaluates.
    r = run(u"C14N", {vh.wstr(doc), vh.wstr(u"//*")});
    ASSERT_EQ(r.vt, VTYPE_PWSTR);
    EXPECT_EQ(Utf8(TextOf(r)), "<s:Envelope><s:Body><t></t><e></e></s:Body></s:Envelope>");
    r = run(u"C14N", {vh.wstr(doc), vh.wstr(u"//t | //t/text()")});
    ASSERT_EQ(r.vt, VTYPE_PWSTR);
    EXPECT_EQ(Utf8(TextOf(r)), Utf8(u"<t>Данные \U0001F600</t>"));
    EXPECT_TRUE(errorList().empty());
}

TEST_F(XmlMethods, DocumentFailuresAreRecorded) {
    struct Case {
        const char16_t* method;
        std::vector<_tVariant> params;
        std::u16string reason;  // TransformSMEV names what the parser found wrong
    };
    std::vector<Case> cases = {
        {u"C14N", {vh.wstr(u""), vh.wstr(u"//*")}, u""},
        {u"C14N", {vh.wstr(u"<a><b></a>"), vh.wstr(u"//*")}, u""},
        {u"c14n_body", {vh.wstr(u""), VariantHolder::i4(0), VariantHolder::i4(0)}, u""},
        {u"c14n_body", {vh.wstr(u"<?xml version=\"1.0\"?><a/>"), VariantHolder::i4(1), VariantHolder::i4(0)}, u""},
        {u"TransformSMEV", {vh.wstr(u"")}, u"(Start tag expected, '<' not found)"},
        {u"TransformSMEV", {vh.wstr(u"<a>")}, u"(Premature end of data in tag a line 1)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(Utf8(c.method));
        _tVariant r = run(c.method, c.params);
        EXPECT_EQ(r.vt, VTYPE_EMPTY);
        std::u16string last = kBadDocumentLastError;
        if (!c.reason.empty()) last.insert(last.rfind(u" ( =5)"), c.reason);
        EXPECT_EQ(Utf8(lastError()), Utf8(last));
        // Reading ErrorList hands over what gathered since the last read.
        std::u16string listed = kBadDocumentText;
        if (!c.reason.empty()) listed = listed.substr(0, listed.size() - 1) + u" " + c.reason;
        EXPECT_EQ(Utf8(errorList()), Utf8(listed + u"\n"));
    }
}

TEST_F(XmlMethods, EmptyResultsAreInternalError3WithoutErrorList) {
    const std::u16string doc = u"<r><a/></r>";
    struct Case {
        const char16_t* method;
        std::vector<_tVariant> params;
    };
    std::vector<Case> cases = {
        {u"C14N", {vh.wstr(doc), vh.wstr(u"//missing")}},
        {u"C14N", {vh.wstr(doc), vh.wstr(u"a")}},
        {u"C14N", {vh.wstr(doc), vh.wstr(u"//[")}},
        {u"c14n_body", {vh.wstr(doc), VariantHolder::i4(3), VariantHolder::i4(0)}},
        {u"c14n_body", {vh.wstr(doc), VariantHolder::i4(-1), VariantHolder::i4(1)}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(Utf8(c.method));
        _tVariant r = run(c.method, c.params);
        EXPECT_EQ(r.vt, VTYPE_EMPTY);
        EXPECT_EQ(Utf8(lastError()), Utf8(kResultNotWritten));
    }
    EXPECT_TRUE(errorList().empty());
}

TEST_F(XmlMethods, C14nBodyModes) {
    const std::u16string doc = u"<r xmlns:u=\"urn:unused\"><e/><!--c--></r>";
    struct Case {
        int mode;
        int comments;
        std::u16string expected;
    } cases[] = {
        {0, 0, u"<r xmlns:u=\"urn:unused\"><e></e></r>"},
        {1, 0, u"<r><e></e></r>"},
        {2, 1, u"<r xmlns:u=\"urn:unused\"><e></e><!--c--></r>"},
    };
    for (const auto& c : cases) {
        _tVariant r = run(u"c14n_body", {vh.wstr(doc), VariantHolder::i4(c.mode), VariantHolder::i4(c.comments)});
        ASSERT_EQ(r.vt, VTYPE_PWSTR) << c.mode;
        EXPECT_EQ(Utf8(TextOf(r)), Utf8(c.expected)) << c.mode;
    }
}

TEST_F(XmlMethods, C14nBodyOfSeveralMegabytes) {
    // Already canonical, so the result is the text itself: two- and
    // four-byte characters at every offset, so that some straddle each
    // megabyte the result is written in; given as UTF-16 and as UTF-8.
    std::u16string doc = u"<r xmlns=\"urn:r\">";
    for (int i = 0; doc.size() < (3u << 20); ++i)
        doc += u"<e n=\"ж\">" + std::u16string(static_cast<size_t>(i % 7), u'x') + u"ж\U0001F600</e>";
    doc += u"</r>";
    for (_tVariant text : {vh.wstr(doc), vh.str(Utf8(doc))}) {
        _tVariant r = run(u"c14n_body", {text, VariantHolder::i4(0), VariantHolder::i4(0)});
        ASSERT_EQ(r.vt, VTYPE_PWSTR);
        EXPECT_TRUE(TextOf(r) == doc);
    }
}

TEST_F(XmlMethods, TransformSMEV) {
    _tVariant r = run(u"TransformSMEV",
                      {vh.wstr(u"<x:r xmlns:x=\"urn:x\" b=\"2\" a=\"1\"><x:c>  </x:c><d>т&gt;\U0001F600</d></x:r>\n")});
    ASSERT_EQ(r.vt, VTYPE_PWSTR);
    EXPECT_EQ(Utf8(TextOf(r)),
              Utf8(u"<ns1:r xmlns:ns1=\"urn:x\" a=\"1\" b=\"2\"><ns1:c></ns1:c><d>т>\U0001F600</d></ns1:r>"));
}

TEST_F(XmlMethods, SignedInfo) {
    const std::u16string digest = u"q5LYcvJvKZzDvXmxVLc2Kzm4ybn+2sNENNHuqqNmhX8=";
    _tVariant r = run(u"SignedInfo", {vh.wstr(digest)});
    ASSERT_EQ(r.vt, VTYPE_PWSTR);
    const std::u16string text = TextOf(r);
    EXPECT_EQ(text.rfind(u"<SignedInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\">", 0), 0u);
    EXPECT_NE(text.find(u"<DigestValue>" + digest + u"</DigestValue></Reference></SignedInfo>"),
              std::u16string::npos);
    EXPECT_EQ(text.find(u'\n'), std::u16string::npos);
}

TEST_F(XmlMethods, WrongParameterTypesAreConversionFailures) {
    struct Case {
        const char16_t* method;
        std::vector<_tVariant> params;
    };
    std::vector<Case> cases = {
        {u"C14N", {VariantHolder::i4(1), vh.wstr(u"//*")}},
        {u"C14N", {vh.wstr(u"<a/>")}},  // a parameter short
        {u"c14n_body", {vh.wstr(u"<a/>"), vh.wstr(u"x"), VariantHolder::i4(0)}},
        {u"TransformSMEV", {VariantHolder::boolean(true)}},
        {u"SignedInfo", {vh.blob("abc")}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(Utf8(c.method));
        _tVariant r = run(c.method, c.params);
        EXPECT_EQ(r.vt, VTYPE_EMPTY);
        EXPECT_EQ(Utf8(lastError()), Utf8(kWrongTypeLastError));
        EXPECT_EQ(Utf8(errorList()), Utf8(kWrongTypeText + u"\n"));
    }
}

// Memory that runs out while a method works is no error of the component's
// (it was recorded as a cryptographic one): it reaches the host, which
// answers that request so and goes on. The component answers the next call.
TEST_F(XmlMethods, MemoryThatRunsOutReachesTheHost) {
    const std::u16string big(1 << 20, u' ');
    struct Case {
        const char16_t* method;
        std::vector<_tVariant> params;
    };
    std::vector<Case> cases = {
        {u"TransformSMEV", {vh.wstr(u"<r>" + big + u"</r>")}},
        {u"C14N", {vh.wstr(u"<r/>"), vh.wstr(big + u"//*")}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(Utf8(c.method));
        _tVariant result = VariantHolder::empty();
        bool thrown = false;
        gLargestAllocation = 256 << 10;
        try {
            call(c.method, c.params, result);
        } catch (const std::bad_alloc&) {
            thrown = true;
        }
        gLargestAllocation = 0;
        EXPECT_TRUE(thrown);
        EXPECT_TRUE(errorList().empty()) << Utf8(errorList());
    }
    _tVariant r = run(u"TransformSMEV", {vh.wstr(u"<r><a/></r>")});
    ASSERT_EQ(r.vt, VTYPE_PWSTR);
    EXPECT_EQ(Utf8(TextOf(r)), "<r><a></a></r>");
}
