// The transform as first built, kept for tests as the reference the product
// must match byte for byte wherever its text reads back as the input: the
// handlers write through libxml2's writer into a document that libxml2 then
// serialises, and the markers are deleted from its text (and from the
// document's own sections), text goes after the sections of its element,
// and the XML namespace gets an undeclared generated prefix.
#include "smev_reference.h"

#include "smev_transform.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlsave.h>
#include <libxml/xmlwriter.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "utf16.h"
#include "xml_doc_holder.h"
#include "xml_exception.h"

using addon_exception::XMLDocException;

namespace smev_reference {

namespace {

const char* chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }
const xmlChar* xchars(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

const char kMarker[] = "remove";

// The classic locale's white space; the process locale is never consulted.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trim(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && isSpace(s[b])) ++b;
    while (e > b && isSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

struct SmevContext {
    xmlParserCtxtPtr parser = nullptr;
    xmlDocPtr output = nullptr;
    std::string pending;
};

struct SmevAttribute {
    std::string localName;
    std::string uri;
    std::string value;
    std::string prefix;
};

struct SmevTransform {
    struct XMLNamespace {
        std::string uri;
        std::string prefix;
    };
    using NamespaceList = std::vector<XMLNamespace>;

    int counter = 1;
    xmlTextWriterPtr writer = nullptr;
    SmevContext* context = nullptr;
    std::deque<std::shared_ptr<NamespaceList>> stack;
    // Set by a handler that failed; the parse is stopped and the failure
    // raised once libxml2 has returned (never thrown through its C frames).
    bool failed = false;
    // The last thing written inside the current element is a CDATA section.
    bool afterCdata = false;

    const std::string* lookup(const std::string& uri) const {
        for (const auto& list : stack)
            for (const auto& ns : *list)
                if (ns.uri == uri) return &ns.prefix;
        return nullptr;
    }

    // The prefix for uri, generating and recording one on the current
    // element when no open element has one yet.
    std::string prefixFor(const std::string& uri) {
        if (const std::string* p = lookup(uri)) return *p;
        std::string prefix = "ns" + std::to_string(counter++);
        stack.front()->push_back({uri, prefix});
        return prefix;
    }
};

void fail(SmevTransform* t) {
    t->failed = true;
    if (t->context && t->context->parser) xmlStopParser(t->context->parser);
}

bool attributeLess(const SmevAttribute& a, const SmevAttribute& b) {
    bool aNs = !a.uri.empty();
    bool bNs = !b.uri.empty();
    if (aNs != bNs) return aNs;
    if (aNs && a.uri != b.uri) return a.uri < b.uri;
    return a.localName < b.localName;
}

void SmevStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                      const xmlChar* URI, int, const xmlChar**, int nb_attributes, int,
                      const xmlChar** attributes) {
    auto* t = static_cast<SmevTransform*>(ctx);
    if (t->failed) return;
    if (!t->writer) return fail(t);
    t->context->pending.clear();
    t->afterCdata = false;
    t->stack.push_front(std::make_shared<SmevTransform::NamespaceList>());

    std::string name = chars(localname);
    if (URI || prefix) {
        std::string uri = URI ? chars(URI) : "";
        name = t->prefixFor(uri) + ":" + name;
    }
    if (xmlTextWriterStartElement(t->writer, xchars(name.c_str())) < 0) return fail(t);

    std::vector<SmevAttribute> attrs;
    attrs.reserve(static_cast<size_t>(nb_attributes));
    for (int i = 0; i < nb_attributes; ++i) {
        const xmlChar** a = attributes + 5 * i;
        SmevAttribute attr;
        attr.localName = chars(a[0]);
        if (a[2]) attr.uri = chars(a[2]);
        attr.value.assign(chars(a[3]), static_cast<size_t>(a[4] - a[3]));
        // Without entity substitution the parser hands every ampersand of a
        // value over as the reference "&#38;" (and nothing else can start
        // with one); the writer would escape it a second time.
        for (auto pos = attr.value.find("&#38;"); pos != std::string::npos;
             pos = attr.value.find("&#38;", pos + 1))
            attr.value.replace(pos, 5, "&");
        attrs.push_back(std::move(attr));
    }
    std::stable_sort(attrs.begin(), attrs.end(), attributeLess);
    for (auto& attr : attrs)
        if (!attr.uri.empty()) attr.prefix = t->prefixFor(attr.uri);

    for (const auto& ns : *t->stack.front())
        xmlTextWriterWriteAttribute(t->writer, xchars(("xmlns:" + ns.prefix).c_str()),
                                    xchars(ns.uri.c_str()));
    for (const auto& attr : attrs) {
        std::string qname = attr.prefix.empty() ? attr.localName : attr.prefix + ":" + attr.localName;
        xmlTextWriterWriteAttribute(t->writer, xchars(qname.c_str()), xchars(attr.value.c_str()));
    }
}

void SmevEndElement(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* t = static_cast<SmevTransform*>(ctx);
    if (t->failed) return;
    if (!t->writer) return fail(t);
    std::string& pending = t->context->pending;
    if (!trim(pending).empty()) {
        // The writer's document joins adjacent CDATA sections into one, which
        // would swallow the markers around the text; an empty comment keeps
        // them apart and is removed with the opening marker.
        if (t->afterCdata && xmlTextWriterWriteComment(t->writer, xchars("")) < 0) return fail(t);
        std::string wrapped = kMarker + ::escapeSmevText(pending) + kMarker;
        if (xmlTextWriterWriteCDATA(t->writer, xchars(wrapped.c_str())) < 0) return fail(t);
    }
    pending.clear();
    t->afterCdata = false;
    if (xmlTextWriterEndElement(t->writer) < 0) return fail(t);
    if (!t->stack.empty()) t->stack.pop_front();
}

void SmevCharacters(void* ctx, const xmlChar* ch, int len) {
    auto* t = static_cast<SmevTransform*>(ctx);
    if (t->failed) return;
    if (!t->writer) return fail(t);
    t->context->pending.append(chars(ch), static_cast<size_t>(len));
}

void SmevCdataBlock(void* ctx, const xmlChar* value, int len) {
    auto* t = static_cast<SmevTransform*>(ctx);
    if (t->failed) return;
    if (!t->writer) return fail(t);
    std::string content(chars(value), static_cast<size_t>(len));
    if (trim(content).empty()) content.clear();
    xmlTextWriterWriteCDATA(t->writer, xchars(content.c_str()));
    t->afterCdata = true;
}

// Deletes every occurrence of `what`, also those that a deletion brings
// together, in one pass: the kept text is copied down behind the reading
// position and a match is dropped as soon as its last byte is kept. `what`
// never overlaps itself, so the result is the one repeated deletion from the
// start would give, without rescanning the text after each deletion.
void eraseAll(std::string& s, std::string_view what) {
    const size_t m = what.size();
    if (m == 0 || s.size() < m) return;
    const char last = what.back();
    size_t kept = 0;
    for (size_t read = 0; read < s.size(); ++read) {
        char c = s[read];
        s[kept++] = c;
        if (c == last && kept >= m && std::memcmp(s.data() + kept - m, what.data(), m) == 0) kept -= m;
    }
    s.resize(kept);
}

std::u16string SmevRunTransform(SmevContext& context) {
    if (!context.parser) throw XMLDocException(5, 0);
    SmevTransform state;
    state.context = &context;
    state.writer = xmlNewTextWriterDoc(&context.output, 0);
    if (!state.writer) throw XMLDocException(5, 0);

    xmlSAXHandler sax;
    std::fill(reinterpret_cast<char*>(&sax), reinterpret_cast<char*>(&sax) + sizeof(sax), 0);
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = SmevStartElement;
    sax.endElementNs = SmevEndElement;
    sax.characters = SmevCharacters;
    sax.cdataBlock = SmevCdataBlock;
    // Keeps the parser's complaints out of the host's standard error.
    sax.serror = marten_xml::silentStructuredError;

    xmlParserCtxtPtr parser = context.parser;
    xmlSAXHandlerPtr saved = parser->sax;
    parser->sax = &sax;
    parser->userData = &state;
    int rc = xmlParseDocument(parser);
    parser->sax = saved;
    parser->userData = parser;

    if (rc < 0 || state.failed) {
        xmlFreeTextWriter(state.writer);
        throw XMLDocException(5, 0);
    }
    xmlFreeTextWriter(state.writer);
    state.writer = nullptr;
    // Undeclared prefixes leave the input without namespaces to map.
    if (!parser->wellFormed || !parser->nsWellFormed || !context.output)
        throw XMLDocException(5, 0);

    xmlBufferPtr buffer = xmlBufferCreate();
    if (!buffer) return {};
    std::string out;
    bool ok = false;
    if (xmlSaveCtxtPtr save = xmlSaveToBuffer(buffer, "UTF-8", XML_SAVE_NO_DECL | XML_SAVE_NO_EMPTY)) {
        ok = xmlSaveDoc(save, context.output) >= 0;
        ok = (xmlSaveClose(save) >= 0) && ok;
    }
    if (ok) out.assign(chars(xmlBufferContent(buffer)), static_cast<size_t>(xmlBufferLength(buffer)));
    xmlBufferFree(buffer);
    if (!ok) return {};

    out = trim(out);
    eraseAll(out, std::string("<!----><![CDATA[") + kMarker);
    eraseAll(out, std::string("<![CDATA[") + kMarker);
    eraseAll(out, std::string(kMarker) + "]]>");
    return marten_xml::Utf8ToUtf16(out);
}

}  // namespace

std::u16string ReferenceSmevTransform(const std::u16string& text) {
    std::u16string full(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>");
    full += text;
    if (full.size() > static_cast<size_t>(INT_MAX) / 2) throw XMLDocException(5, 0);
    LIBXML_TEST_VERSION
    SmevContext context;
    context.parser = xmlCreateMemoryParserCtxt(reinterpret_cast<const char*>(full.data()),
                                               static_cast<int>(full.size() * 2));
    if (!context.parser) throw XMLDocException(5, 0);
    // Options set on this context only: no entity substitution, no DTD
    // loading, no network. The handler table has no entity or DTD callbacks
    // either, so no entity can be declared, let alone loaded.
    marten_xml::applySafeOptions(context.parser);
    struct Cleanup {
        SmevContext& c;
        ~Cleanup() {
            if (c.output) xmlFreeDoc(c.output);
            if (c.parser) {
                if (c.parser->myDoc) xmlFreeDoc(c.parser->myDoc);
                c.parser->myDoc = nullptr;
                xmlFreeParserCtxt(c.parser);
            }
        }
    } cleanup{context};
    return SmevRunTransform(context);
}

}  // namespace smev_reference
