#include "smev_transform.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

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

namespace {

const char* chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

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

// The normal form as text, written as the handlers go: the bytes libxml2's
// serialiser (no declaration, no empty-element tags, UTF-8) writes for the
// document its writer would build from the same calls. That document was
// how the form used to be made; it keeps every generated prefix in a
// dictionary that stops growing, which made large documents take time
// quadratic in their size.
class SmevOutput {
public:
    void startTag(const std::string& name) {
        flushCdata();
        text_ += '<';
        text_ += name;
    }

    // A declaration as the serialiser quotes it: in double quotes, in single
    // ones when the URI holds a double quote, with &quot; when it holds both.
    // The reader of the writer's text refuses to bind a prefix to the XML
    // namespace and drops such a declaration.
    void declaration(const std::string& prefix, const std::string& uri) {
        if (uri == reinterpret_cast<const char*>(XML_XML_NAMESPACE)) return;
        text_ += " xmlns:";
        text_ += prefix;
        text_ += '=';
        if (uri.find('"') == std::string::npos) {
            text_ += '"';
            text_ += uri;
            text_ += '"';
        } else if (uri.find('\'') == std::string::npos) {
            text_ += '\'';
            text_ += uri;
            text_ += '\'';
        } else {
            text_ += '"';
            for (char c : uri) {
                if (c == '"') text_ += "&quot;";
                else text_ += c;
            }
            text_ += '"';
        }
    }

    void attribute(const std::string& name, const std::string& value) {
        text_ += ' ';
        text_ += name;
        text_ += "=\"";
        for (char c : value) {
            switch (c) {
                case '\n': text_ += "&#10;"; break;
                case '\r': text_ += "&#13;"; break;
                case '\t': text_ += "&#9;"; break;
                case '"': text_ += "&quot;"; break;
                case '<': text_ += "&lt;"; break;
                case '>': text_ += "&gt;"; break;
                case '&': text_ += "&amp;"; break;
                default: text_ += c;
            }
        }
        text_ += '"';
    }

    void endStartTag() { text_ += '>'; }

    void endTag(const std::string& name) {
        flushCdata();
        text_ += "</";
        text_ += name;
        text_ += '>';
    }

    // Sections one after another become one node of the built document,
    // written once their run ends.
    void cdata(const char* data, size_t len) {
        run_.append(data, len);
        inRun_ = true;
    }

    // A section of its own, after an empty comment when a section went just
    // before it.
    void separateCdata(const std::string& content) {
        if (inRun_) {
            flushCdata();
            text_ += "<!---->";
        }
        writeCdata(content);
    }

    std::string& text() { return text_; }

private:
    void flushCdata() {
        if (!inRun_) return;
        writeCdata(run_);
        run_.clear();
        inRun_ = false;
    }

    // The serialiser splits a section where its content holds "]]>".
    void writeCdata(const std::string& content) {
        if (content.empty()) {
            text_ += "<![CDATA[]]>";
            return;
        }
        size_t start = 0;
        for (size_t end = 0; end < content.size(); ++end) {
            if (content.compare(end, 3, "]]>") == 0) {
                end += 2;
                text_ += "<![CDATA[";
                text_.append(content, start, end - start);
                text_ += "]]>";
                start = end;
            }
        }
        if (start != content.size()) {
            text_ += "<![CDATA[";
            text_.append(content, start, std::string::npos);
            text_ += "]]>";
        }
    }

    std::string text_;
    std::string run_;
    bool inRun_ = false;
};

struct SmevContext {
    xmlParserCtxtPtr parser = nullptr;
    SmevOutput output;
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
    SmevContext* context = nullptr;
    std::deque<std::shared_ptr<NamespaceList>> stack;
    // Names of the open elements as written.
    std::vector<std::string> names;
    // Set by a handler that failed; the parse is stopped and the failure
    // raised once libxml2 has returned (never thrown through its C frames).
    bool failed = false;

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
    t->context->pending.clear();
    t->stack.push_front(std::make_shared<SmevTransform::NamespaceList>());

    std::string name = chars(localname);
    if (URI || prefix) {
        std::string uri = URI ? chars(URI) : "";
        name = t->prefixFor(uri) + ":" + name;
    }
    SmevOutput& out = t->context->output;
    out.startTag(name);
    t->names.push_back(std::move(name));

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
        // with one).
        for (auto pos = attr.value.find("&#38;"); pos != std::string::npos;
             pos = attr.value.find("&#38;", pos + 1))
            attr.value.replace(pos, 5, "&");
        attrs.push_back(std::move(attr));
    }
    std::stable_sort(attrs.begin(), attrs.end(), attributeLess);
    for (auto& attr : attrs)
        if (!attr.uri.empty()) attr.prefix = t->prefixFor(attr.uri);

    for (const auto& ns : *t->stack.front()) out.declaration(ns.prefix, ns.uri);
    for (const auto& attr : attrs)
        out.attribute(attr.prefix.empty() ? attr.localName : attr.prefix + ":" + attr.localName, attr.value);
    out.endStartTag();
}

void SmevEndElement(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* t = static_cast<SmevTransform*>(ctx);
    if (t->failed) return;
    if (t->names.empty()) return fail(t);
    std::string& pending = t->context->pending;
    SmevOutput& out = t->context->output;
    // The text goes into a section between markers, deleted at the end; an
    // empty comment keeps it apart from a section just before it (the built
    // document would join the two) and goes with the opening marker.
    if (!trim(pending).empty()) out.separateCdata(kMarker + escapeSmevText(pending) + kMarker);
    pending.clear();
    out.endTag(t->names.back());
    t->names.pop_back();
    if (!t->stack.empty()) t->stack.pop_front();
}

void SmevCharacters(void* ctx, const xmlChar* ch, int len) {
    auto* t = static_cast<SmevTransform*>(ctx);
    if (t->failed) return;
    t->context->pending.append(chars(ch), static_cast<size_t>(len));
}

void SmevCdataBlock(void* ctx, const xmlChar* value, int len) {
    auto* t = static_cast<SmevTransform*>(ctx);
    if (t->failed) return;
    std::string content(chars(value), static_cast<size_t>(len));
    if (trim(content).empty()) content.clear();
    t->context->output.cdata(content.data(), content.size());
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

    if (rc < 0 || state.failed) throw XMLDocException(5, 0);
    // Undeclared prefixes leave the input without namespaces to map.
    if (!parser->wellFormed || !parser->nsWellFormed || !state.names.empty()) throw XMLDocException(5, 0);

    std::string& out = context.output.text();
    // Each marker deleted as repeated deletions from the start would, in one
    // linear pass each.
    eraseAll(out, std::string("<!----><![CDATA[") + kMarker);
    eraseAll(out, std::string("<![CDATA[") + kMarker);
    eraseAll(out, std::string(kMarker) + "]]>");
    std::u16string result = marten_xml::Utf8ToUtf16(out);
    return result;
}

}  // namespace

std::string escapeSmevText(const std::string& text) {
    auto escapePiece = [](const std::string& piece, bool longRule) {
        std::string out;
        out.reserve(piece.size() + 16);
        for (size_t i = 0; i < piece.size(); ++i) {
            char c = piece[i];
            if (c == '<') {
                out += "&lt;";
            } else if (c == '&') {
                out += "&amp;";
            } else if (c == '>') {
                size_t p = out.size();
                bool escape = i == 0 || piece[i - 1] == ']';
                if (!escape && longRule) {
                    escape = (p >= 5 && (out.compare(p - 4, 4, "&gt;") == 0 ||
                                         out.compare(p - 4, 4, "&lt;") == 0)) ||
                             (p >= 6 && out.compare(p - 5, 5, "&amp;") == 0);
                }
                out += escape ? "&gt;" : ">";
            } else {
                out += c;
            }
        }
        return out;
    };
    if (text.size() <= 12) return escapePiece(text, false);
    std::string out;
    for (size_t pos = 0; pos < text.size(); pos += 512)
        out += escapePiece(text.substr(pos, 512), true);
    return out;
}

namespace {

// The transform over a parser context made for it, which it frees.
std::u16string transformWith(xmlParserCtxtPtr parser) {
    if (!parser) throw XMLDocException(5, 0);
    SmevContext context;
    context.parser = parser;
    // Options set on this context only: no entity substitution, no DTD
    // loading, no network. The handler table has no entity or DTD callbacks
    // either, so no entity can be declared, let alone loaded.
    marten_xml::applySafeOptions(context.parser);
    struct Cleanup {
        SmevContext& c;
        ~Cleanup() {
            if (c.parser->myDoc) xmlFreeDoc(c.parser->myDoc);
            c.parser->myDoc = nullptr;
            xmlFreeParserCtxt(c.parser);
        }
    } cleanup{context};
    return SmevRunTransform(context);
}

}  // namespace

std::u16string ApplySmevTransform(const std::u16string& text) {
    LIBXML_TEST_VERSION
    // Read behind a declaration of its own, as UTF-8 converted a piece at a
    // time (a text with a declaration of its own still fails to parse).
    marten_xml::Utf8Pieces pieces{"<?xml version=\"1.0\"?>", text};
    try {
        std::u16string out = transformWith(xmlCreateIOParserCtxt(nullptr, nullptr, &marten_xml::Utf8Pieces::read,
                                                                 nullptr, &pieces, XML_CHAR_ENCODING_NONE));
        if (!pieces.invalid && pieces.body.empty()) return out;
    } catch (const XMLDocException&) {
        if (!pieces.invalid) throw;
    }
    // A lone surrogate ended the conversion: libxml2's own UTF-16 decoder
    // judges such a text, as it always did (it lets one pass at the very end).
    std::u16string full(u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>");
    full += text;
    if (full.size() > static_cast<size_t>(INT_MAX) / 2) throw XMLDocException(5, 0);
    return transformWith(xmlCreateMemoryParserCtxt(reinterpret_cast<const char*>(full.data()),
                                                   static_cast<int>(full.size() * 2)));
}
