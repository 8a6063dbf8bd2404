#include "smev_transform.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/uri.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "utf16.h"
#include "xml_doc_holder.h"
#include "xml_exception.h"

using addon_exception::XMLDocException;

namespace {

const char* chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

const char kUnparsableNamespaceRefusal[] = "a namespace declaration's value is not a URI";

// The classic locale's white space; the process locale is never consulted.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isBlank(std::string_view s) {
    for (char c : s)
        if (!isSpace(c)) return false;
    return true;
}

bool endsWith(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// One piece of the text escaping rule, appended to `out`; positions count
// from the piece's own start.
void appendEscapedPiece(std::string& out, std::string_view piece, bool longRule) {
    const size_t base = out.size();
    size_t start = 0;
    for (size_t i = 0; i < piece.size(); ++i) {
        const char c = piece[i];
        if (c != '<' && c != '&' && c != '>') continue;
        out.append(piece.data() + start, i - start);
        start = i + 1;
        if (c == '<') {
            out += "&lt;";
        } else if (c == '&') {
            out += "&amp;";
        } else {
            const size_t p = out.size() - base;
            bool escape = i == 0 || piece[i - 1] == ']';
            if (!escape && longRule)
                escape = (p >= 5 && (endsWith(out, "&gt;") || endsWith(out, "&lt;"))) ||
                         (p >= 6 && endsWith(out, "&amp;"));
            out += escape ? "&gt;" : ">";
        }
    }
    out.append(piece.data() + start, piece.size() - start);
}

void appendEscapedSmevText(std::string& out, std::string_view text) {
    if (text.size() <= 12) return appendEscapedPiece(out, text, false);
    for (size_t pos = 0; pos < text.size(); pos += 512) appendEscapedPiece(out, text.substr(pos, 512), true);
}

// The normal form as text, written in its final form as the handlers go:
// tags, declarations, attributes and sections as libxml2's serialiser (no
// declaration, no empty-element tags, UTF-8) writes them, element text
// escaped by the transform's own rule. Building a document for that
// serialiser took time quadratic in the size of large documents, and
// finishing its text by erasing working words erased the document's own.
class SmevOutput {
public:
    // What an element holds before a child starts: its sections are written
    // where they stand, its character data is lost.
    void startTag(const std::string& name) {
        writeContent(false);
        text_ += '<';
        text_ += name;
    }

    // A declaration as the serialiser quotes it: in double quotes, in single
    // ones when the URI holds a double quote, with &quot; when it holds both.
    // An ampersand of the URI is written as the character reference "&#38;",
    // as the parser without entity substitution handed it over before.
    void declaration(const std::string& prefix, const std::string& uri) {
        text_ += " xmlns:";
        text_ += prefix;
        text_ += '=';
        const bool doubleQuote = uri.find('"') == std::string::npos || uri.find('\'') != std::string::npos;
        const char quote = doubleQuote ? '"' : '\'';
        text_ += quote;
        for (char c : uri) {
            if (c == '&') text_ += "&#38;";
            else if (c == '"' && doubleQuote) text_ += "&quot;";
            else text_ += c;
        }
        text_ += quote;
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

    // The element's text is written, in document order with its sections,
    // unless all of it is white space.
    void endTag(const std::string& name) {
        writeContent(!blank_);
        text_ += "</";
        text_ += name;
        text_ += '>';
    }

    void characters(const char* data, size_t len) {
        if (len == 0) return;
        if (pieces_.empty() || pieces_.back().cdata) pieces_.push_back({false, content_.size(), 0});
        if (blank_) blank_ = isBlank(std::string_view(data, len));
        content_.append(data, len);
        pieces_.back().end = content_.size();
    }

    // A section of white space only is kept empty. Sections with nothing
    // written between them are one.
    void cdata(const char* data, size_t len) {
        if (isBlank(std::string_view(data, len))) len = 0;
        if (pieces_.empty() || !pieces_.back().cdata) pieces_.push_back({true, content_.size(), 0});
        content_.append(data, len);
        pieces_.back().end = content_.size();
    }

    std::string& text() { return text_; }

private:
    struct Piece {
        bool cdata;
        size_t begin;
        size_t end;
    };

    std::string_view of(const Piece& p) const { return std::string_view(content_).substr(p.begin, p.end - p.begin); }

    // Writes the content gathered since the last tag; without its text, the
    // sections meet and are one.
    void writeContent(bool withText) {
        if (pieces_.empty()) return;
        if (withText) {
            for (const Piece& p : pieces_) {
                if (p.cdata) writeCdata(of(p));
                else appendEscapedSmevText(text_, of(p));
            }
        } else {
            const Piece* first = nullptr;
            std::string joined;
            size_t sections = 0;
            for (const Piece& p : pieces_) {
                if (!p.cdata) continue;
                if (++sections == 1) {
                    first = &p;
                    continue;
                }
                if (sections == 2) joined.assign(of(*first));
                joined.append(of(p));
            }
            if (sections == 1) writeCdata(of(*first));
            else if (sections > 1) writeCdata(joined);
        }
        pieces_.clear();
        content_.clear();
        blank_ = true;
    }

    // The serialiser splits a section where its content holds "]]>".
    void writeCdata(std::string_view content) {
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
    // Character data and section contents since the last tag, in order.
    std::string content_;
    std::vector<Piece> pieces_;
    bool blank_ = true;  // the character data among them is all white space
};

struct SmevContext {
    xmlParserCtxtPtr parser = nullptr;
    // The input's length in UTF-16 units, which bounds its attribute defaults,
    // its entities and the normal form's length.
    size_t units = 0;
    SmevOutput output;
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

    explicit SmevTransform(SmevContext& c) : context(&c), budget(c.units) {}

    int counter = 1;
    SmevContext* context = nullptr;
    std::deque<std::shared_ptr<NamespaceList>> stack;
    // Names of the open elements as written.
    std::vector<std::string> names;
    // The namespace declarations each open element makes, and all of them:
    // what libxml2 holds in scope, and copies into the context of each
    // entity text it reads.
    std::vector<int> declaredBy;
    uint64_t declaredInScope = 0;
    marten_xml::ExpansionBudget budget;
    // The parser's first namespace error (a declaration's value that is no
    // URI is a warning of its, judged by the handlers), and its first other
    // error: the reasons a document is refused with.
    std::string namespaceError;
    std::string firstError;
    // An entity a default names before the parser knows it.
    std::string namedEarly;
    // Set by a handler that failed; the parse is stopped and the failure
    // raised once libxml2 has returned (never thrown through its C frames),
    // with its reason when it has one, or the exception a handler caught.
    bool failed = false;
    std::string reason;
    std::exception_ptr error;

    const std::string* lookup(const std::string& uri) const {
        for (const auto& list : stack)
            for (const auto& ns : *list)
                if (ns.uri == uri) return &ns.prefix;
        return nullptr;
    }

    // The prefix for uri, generating and recording one on the current
    // element when no open element has one yet. The XML namespace keeps its
    // reserved prefix, which is never declared and may not be bound to
    // another.
    std::string prefixFor(const std::string& uri) {
        if (uri == chars(XML_XML_NAMESPACE)) return "xml";
        if (const std::string* p = lookup(uri)) return *p;
        std::string prefix = "ns" + std::to_string(counter++);
        stack.front()->push_back({uri, prefix});
        return prefix;
    }
};

void fail(SmevTransform* t, std::string reason = {}) {
    if (!t->failed && t->reason.empty()) t->reason = std::move(reason);
    t->failed = true;
    if (t->context && t->context->parser) xmlStopParser(t->context->parser);
}

// Runs a handler's work: an exception is kept and the parser stopped, never
// thrown through libxml2's frames; a normal form past its bound stops it too.
template <typename F>
void guarded(void* ctx, F&& work) {
    auto* t = static_cast<SmevTransform*>(ctx);
    if (t->failed) return;
    try {
        work(t);
    } catch (...) {
        if (!t->error) t->error = std::current_exception();
        return fail(t);
    }
    const size_t limit = marten_xml::OutputLimit(t->context->units);
    if (!t->failed && t->context->output.text().size() > limit) fail(t, marten_xml::OutputRefusal(limit));
}

bool attributeLess(const SmevAttribute& a, const SmevAttribute& b) {
    bool aNs = !a.uri.empty();
    bool bNs = !b.uri.empty();
    if (aNs != bNs) return aNs;
    if (aNs && a.uri != b.uri) return a.uri < b.uri;
    return a.localName < b.localName;
}

void startElement(SmevTransform* t, const xmlChar* localname, const xmlChar* prefix, const xmlChar* URI,
                  int nb_namespaces, const xmlChar** namespaces, int nb_attributes, int nb_defaulted,
                  const xmlChar** attributes) {
    xmlParserCtxtPtr parser = t->context->parser;
    if (!t->budget.charge(parser, nb_namespaces, namespaces, nb_attributes, nb_defaulted, attributes))
        return fail(t, t->budget.refusal());
    t->declaredBy.push_back(std::max(nb_namespaces, 0));
    t->declaredInScope += t->declaredBy.back();
    // A start tag of an entity's text, read where a reference stands: its
    // names are looked up among every declaration in scope.
    if (parser->depth > 0 &&
        !t->budget.chargeNamespaceWork(marten_xml::NamespaceLookups(t->declaredInScope, nb_attributes, attributes)))
        return fail(t, t->budget.refusal());
    for (int i = 0; i < nb_namespaces; ++i) {
        const xmlChar* value = namespaces[2 * i + 1];
        if (!value || !*value) continue;
        xmlURIPtr parsed = xmlParseURI(chars(value));
        if (!parsed) return fail(t, kUnparsableNamespaceRefusal);
        xmlFreeURI(parsed);
    }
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

void SmevStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* URI,
                      int nb_namespaces, const xmlChar** namespaces, int nb_attributes, int nb_defaulted,
                      const xmlChar** attributes) {
    guarded(ctx, [&](SmevTransform* t) {
        startElement(t, localname, prefix, URI, nb_namespaces, namespaces, nb_attributes, nb_defaulted, attributes);
    });
}

void SmevEndElement(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    guarded(ctx, [&](SmevTransform* t) {
        if (t->names.empty()) return fail(t);
        t->context->output.endTag(t->names.back());
        t->names.pop_back();
        if (!t->declaredBy.empty()) {
            t->declaredInScope -= t->declaredBy.back();
            t->declaredBy.pop_back();
        }
        if (!t->stack.empty()) t->stack.pop_front();
    });
}

void SmevCharacters(void* ctx, const xmlChar* ch, int len) {
    if (len <= 0) return;
    guarded(ctx, [&](SmevTransform* t) {
        if (!t->budget.chargeText(static_cast<size_t>(len))) return fail(t, t->budget.refusal());
        t->context->output.characters(chars(ch), static_cast<size_t>(len));
    });
}

void SmevCdataBlock(void* ctx, const xmlChar* value, int len) {
    if (len < 0) return;
    guarded(ctx, [&](SmevTransform* t) { t->context->output.cdata(chars(value), static_cast<size_t>(len)); });
}

// The document type declaration is read as the tree builder reads it, into
// the parser's document, so that references to the document's internal
// entities stand for their text; the parser then reads an entity's text at
// each reference, through the handlers above.
void SmevStartDocument(void* ctx) {
    guarded(ctx, [&](SmevTransform* t) { xmlSAX2StartDocument(t->context->parser); });
}

void SmevInternalSubset(void* ctx, const xmlChar* name, const xmlChar* externalId, const xmlChar* systemId) {
    guarded(ctx, [&](SmevTransform* t) { xmlSAX2InternalSubset(t->context->parser, name, externalId, systemId); });
}

void SmevEntityDecl(void* ctx, const xmlChar* name, int type, const xmlChar* publicId, const xmlChar* systemId,
                    xmlChar* content) {
    guarded(ctx, [&](SmevTransform* t) {
        t->budget.declare(t->context->parser, name, type, publicId, systemId, content);
    });
}

// Only the document's own internal entities: an external one is never
// loaded, and a reference to it, or to one declared nowhere (which libxml2
// lets pass behind an external subset, its text dropped), is refused rather
// than dropped. Each reference the document makes is charged what it expands
// to; those inside an entity's text (read while the parser's depth counts
// it) are part of that.
xmlEntityPtr SmevGetEntity(void* ctx, const xmlChar* name) {
    xmlEntityPtr found = nullptr;
    guarded(ctx, [&](SmevTransform* t) {
        xmlParserCtxtPtr parser = t->context->parser;
        if (xmlEntityPtr predefined = xmlGetPredefinedEntity(name)) {
            found = predefined;
            return;
        }
        xmlEntityPtr entity = parser->myDoc ? xmlGetDocEntity(parser->myDoc, name) : nullptr;
        // A default may name one the internal subset declares later: the
        // parser's complaint (SmevMessage) decides.
        if (!entity && parser->inSubset != 0) return;
        if (!entity || entity->etype != XML_INTERNAL_GENERAL_ENTITY)
            return fail(t, marten_xml::kExternalEntityRefusal);
        // A reference in a default's value is read where it is declared.
        if (parser->depth == 0 && !(parser->inSubset == 0 ? t->budget.chargeReference(parser, name)
                                                          : t->budget.chargeSubsetReference(parser, entity)))
            return fail(t, t->budget.refusal());
        // Every reference in content is read (no handler here keeps what a
        // reading makes), through a parser context of its own into which
        // libxml2 copies every namespace declaration in scope. One in an
        // entity's text read there is taken for one in content.
        if (parser->inSubset == 0 && parser->instate != XML_PARSER_ATTRIBUTE_VALUE &&
            !t->budget.chargeNamespaceWork(t->declaredInScope))
            return fail(t, t->budget.refusal());
        found = entity;
    });
    return found;
}

// The transform the parser on this thread runs: messages may come with the
// context of a parser reading an entity's text rather than the transform.
thread_local SmevTransform* activeTransform = nullptr;

// The parser's messages are not shown; the first errors it found are kept
// as reasons (see SmevTransform::namespaceError).
void SmevMessage(void*, xmlErrorPtr error) {
    SmevTransform* t = activeTransform;
    if (!t || !error) return;
    if (error->code == XML_ERR_ENTITY_LOOP)
        return fail(t, marten_xml::PastEntityDepth(error) ? marten_xml::kEntityDepthRefusal
                                                          : marten_xml::kParserAmplificationRefusal);
    // Dropped from a value behind an external subset: refused, not dropped.
    if (error->code == XML_WAR_UNDECLARED_ENTITY) {
        // Named in a default: it may be one the internal subset declares
        // later, which the parser is let read before the document is refused.
        if (t->context->parser->inSubset != 0 && error->str1) {
            if (t->namedEarly.empty()) t->namedEarly = error->str1;
            return;
        }
        return fail(t, marten_xml::kExternalEntityRefusal);
    }
    if (error->level == XML_ERR_WARNING) return;
    std::string& kept = error->domain == XML_FROM_NAMESPACE ? t->namespaceError : t->firstError;
    if (kept.empty()) kept = marten_xml::ParserMessage(error);
    if (kept.empty()) kept = "the parser reported error " + std::to_string(error->code);
}

xmlEntityPtr SmevGetParameterEntity(void* ctx, const xmlChar* name) {
    xmlEntityPtr found = nullptr;
    guarded(ctx, [&](SmevTransform* t) {
        found = marten_xml::SubsetParameterEntity(t->context->parser, name);
        // Its text is read again, as declarations, at each reference.
        if (found && !t->budget.chargeParameterReference(t->context->parser, found)) {
            found = nullptr;
            fail(t, t->budget.refusal());
        }
    });
    return found;
}

std::u16string SmevRunTransform(SmevContext& context) {
    if (!context.parser) throw XMLDocException(5, 0);
    SmevTransform state(context);

    xmlSAXHandler sax;
    std::fill(reinterpret_cast<char*>(&sax), reinterpret_cast<char*>(&sax) + sizeof(sax), 0);
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = SmevStartElement;
    sax.endElementNs = SmevEndElement;
    sax.characters = SmevCharacters;
    // The parser would hand white space it guesses to be ignorable (as it
    // guesses in an entity's text before a comment or instruction) to a
    // handler of its own: it is character data like any other, judged with
    // the rest of its element's text.
    sax.ignorableWhitespace = SmevCharacters;
    sax.cdataBlock = SmevCdataBlock;
    sax.startDocument = SmevStartDocument;
    sax.internalSubset = SmevInternalSubset;
    sax.entityDecl = SmevEntityDecl;
    sax.getEntity = SmevGetEntity;
    sax.getParameterEntity = SmevGetParameterEntity;
    // Keeps the parser's complaints out of the host's standard error.
    sax.serror = SmevMessage;

    xmlParserCtxtPtr parser = context.parser;
    xmlSAXHandlerPtr saved = parser->sax;
    parser->sax = &sax;
    parser->userData = &state;
    SmevTransform* outer = activeTransform;
    activeTransform = &state;
    int rc = xmlParseDocument(parser);
    activeTransform = outer;
    parser->sax = saved;
    parser->userData = parser;

    if (state.error) std::rethrow_exception(state.error);
    if (!state.namedEarly.empty())
        throw XMLDocException(5, 0, marten_xml::DeclaredLater(parser->myDoc, state.namedEarly)
                                        ? marten_xml::kEntityBeforeDeclarationRefusal
                                        : marten_xml::kExternalEntityRefusal);
    if (state.failed && !state.reason.empty()) throw XMLDocException(5, 0, state.reason);
    // Undeclared prefixes leave the input without namespaces to map.
    if (!state.namespaceError.empty()) throw XMLDocException(5, 0, state.namespaceError);
    if (rc < 0 || state.failed || !parser->wellFormed || !state.names.empty()) {
        if (!state.firstError.empty()) throw XMLDocException(5, 0, state.firstError);
        throw XMLDocException(5, 0);
    }

    return marten_xml::Utf8ToUtf16(context.output.text());
}

}  // namespace

std::string escapeSmevText(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    appendEscapedSmevText(out, text);
    return out;
}

namespace {

// The transform over a parser context made for it, which it frees.
std::u16string transformWith(xmlParserCtxtPtr parser, size_t units) {
    if (!parser) throw XMLDocException(5, 0);
    SmevContext context;
    context.parser = parser;
    context.units = units;
    // Options set on this context only: no DTD loading, no network. Each
    // reference to one of the document's internal entities is replaced as it
    // is read (values, namespace declarations and content alike), as the tree
    // is read; the handlers never load an external one.
    marten_xml::applySafeOptions(context.parser);
    context.parser->replaceEntities = 1;
    context.parser->options |= XML_PARSE_NOENT;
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
    std::string why;
    if (!marten_xml::MarkupWithinBounds(text, why)) throw XMLDocException(5, 0, why);
    // Read behind a declaration of its own, as UTF-8 converted a piece at a
    // time (a text with a declaration of its own still fails to parse).
    marten_xml::Utf8Pieces pieces{"<?xml version=\"1.0\"?>", text};
    try {
        std::u16string out = transformWith(xmlCreateIOParserCtxt(nullptr, nullptr, &marten_xml::Utf8Pieces::read,
                                                                 nullptr, &pieces, XML_CHAR_ENCODING_NONE),
                                         text.size());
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
                                                   static_cast<int>(full.size() * 2)),
                         full.size());
}
