#include "c14n_stream.h"

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/uri.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <functional>
#include <unordered_map>
#include <vector>

#include "utf16.h"
#include "xml_doc_holder.h"

namespace marten_xml {

namespace {

const char* chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

std::string_view view(const xmlChar* s) { return s ? std::string_view(chars(s)) : std::string_view(); }

const char kXmlNamespace[] = "http://www.w3.org/XML/1998/namespace";

// The parser refuses nesting deeper than 256 elements with a message of its
// own (which hands the document to the tree), so the stream takes every
// depth the tree would: deep documents with many namespaces in scope are
// what the tree's canonicalizer takes time for, with the square of those
// namespaces at every element. The tree builder merges adjacent character
// data into one node that it refuses past ten million bytes; documents
// anywhere near that go to the tree, which decides.
constexpr size_t kMaxDepth = 1024;
constexpr size_t kMaxTextRun = 8u << 20;

// Where the canonicalizer is relative to the document element: top-level
// comments and instructions get a line feed on the side facing it.
enum class Position { Before, Inside, After };

// A namespace binding; a null or empty prefix is the default namespace.
struct Binding {
    std::string_view prefix;
    std::string_view href;
};

struct Attribute {
    std::string_view local;
    std::string_view prefix;
    const xmlChar* uri;
    const xmlChar* value;
    const xmlChar* end;
};

// Which characters each context escapes, and how.
enum Escape : unsigned char { kText = 1, kAttr = 2, kOther = 4 };

struct EscapeTable {
    unsigned char mask[256] = {};
    const char* with[256] = {};
    EscapeTable() {
        set('&', kText | kAttr, "&amp;");
        set('<', kText | kAttr, "&lt;");
        set('>', kText, "&gt;");
        set('"', kAttr, "&quot;");
        set('\t', kAttr, "&#x9;");
        set('\n', kAttr, "&#xA;");
        set('\r', kText | kAttr | kOther, "&#xD;");
    }
    void set(unsigned char c, unsigned char m, const char* w) {
        mask[c] = m;
        with[c] = w;
    }
};

const EscapeTable kEscapes;

class Streamer {
public:
    Streamer(int mode, bool withComments, TextBuffer& out, const SubtreeSelection* selection = nullptr)
        : exclusive_(mode == XML_C14N_EXCLUSIVE_1_0), c14n11_(mode == XML_C14N_1_1),
          comments_(withComments), out_(out), selection_(selection) {
        if (selection_) {
            openMatches_.assign(selection_->conditions.size(), 0);
            for (const auto& condition : selection_->conditions) {
                std::vector<size_t> slots;
                for (const auto& test : condition.tests) slots.push_back(prefixSlot(test.prefix));
                prefixSlots_.push_back(std::move(slots));
            }
        }
        visible_ = !selection_ || visibleWithNoMatch();
        elementsOnly_ = selection_ && selection_->elementsOnly;
    }

    // Sure of the output only when the document element was closed and
    // nothing went astray.
    bool complete() const {
        if (unsure_ || !closed_) return false;
        // A prefix no element uses is no namespace to the tree, which says so.
        for (const auto& p : prefixes_)
            if (!p.seen) return false;
        return true;
    }

    void install(xmlSAXHandler* sax) {
        sax->startDocument = nullptr;
        sax->endDocument = nullptr;
        sax->setDocumentLocator = nullptr;
        sax->startElementNs = &Streamer::onStart;
        sax->endElementNs = &Streamer::onEnd;
        sax->startElement = nullptr;
        sax->endElement = nullptr;
        sax->characters = &Streamer::onText;
        sax->ignorableWhitespace = &Streamer::onText;
        sax->cdataBlock = &Streamer::onText;
        sax->comment = &Streamer::onComment;
        sax->processingInstruction = &Streamer::onInstruction;
        // Entities other than the predefined ones are the tree's business.
        // A document type declaration changes nothing the stream writes
        // unless the document uses it: a reference to one of its entities
        // in content reaches onUnsure, one in a value or a namespace
        // declaration is handed over as written and refused where the value
        // is read (attributeValue, NamespaceMeanings), and an element that
        // its attribute defaults apply to is left to the tree as it starts.
        // Nothing outside the text is read.
        sax->reference = &Streamer::onUnsure;
        sax->internalSubset = &Streamer::onSubset;
        sax->externalSubset = &Streamer::onSubset;
        sax->entityDecl = nullptr;
        sax->attributeDecl = nullptr;
        sax->elementDecl = nullptr;
        sax->notationDecl = nullptr;
        sax->unparsedEntityDecl = nullptr;
        sax->serror = &Streamer::onMessage;
    }

    // The stream the parser on this thread feeds; callbacks find it here
    // rather than trusting the context pointer every message channel passes.
    static thread_local Streamer* active;
    xmlParserCtxtPtr ctxt = nullptr;

private:
    static Streamer* of(void*) { return active; }

    static void giveUp(void*) {
        if (!active) return;
        active->unsure_ = true;
        if (active->ctxt) xmlStopParser(active->ctxt);
    }

    // Runs a handler's work: nothing is thrown through libxml2's frames (an
    // exception is kept and raised once the parser has returned), and an
    // output past its limit stops the parser.
    template <typename F>
    static void guarded(void* ctx, F&& work) {
        Streamer* s = of(ctx);
        if (!s || s->unsure_) return;
        try {
            work(s);
        } catch (...) {
            if (!s->error) s->error = std::current_exception();
            giveUp(ctx);
            return;
        }
        if (s->out_.overLimit()) giveUp(ctx);
    }

public:
    std::exception_ptr error;

private:

    static void onUnsure(void* ctx, const xmlChar*) { giveUp(ctx); }
    static void onSubset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
    // Comments and instructions of the document type declaration belong to
    // it, and the canonical form leaves it out.
    static bool inSubset() { return active && active->ctxt && active->ctxt->inSubset != 0; }
    static void onMessage(void* ctx, xmlErrorPtr) { giveUp(ctx); }

    static void onStart(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri,
                        int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                        const xmlChar** attributes) {
        guarded(ctx, [&](Streamer* s) {
            if (!s->startElement(local, prefix, uri, nbNamespaces, namespaces, nbAttributes, nbDefaulted,
                                 attributes))
                giveUp(ctx);
        });
    }

    static void onEnd(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar*) {
        guarded(ctx, [&](Streamer* s) { s->endElement(local, prefix); });
    }

    static void onText(void* ctx, const xmlChar* ch, int len) {
        if (len <= 0) return;
        guarded(ctx, [&](Streamer* s) {
            s->textRun_ += static_cast<size_t>(len);
            if (s->textRun_ > kMaxTextRun) return giveUp(ctx);
            if (!s->visible_ || s->elementsOnly_) return;
            s->escaped(std::string_view(chars(ch), static_cast<size_t>(len)), kText);
        });
    }

    static void onComment(void* ctx, const xmlChar* value) {
        if (inSubset()) return;
        guarded(ctx, [&](Streamer* s) {
            s->textRun_ = 0;
            if (!s->comments_ || !s->visible_ || s->elementsOnly_) return;
            s->beforeNode();
            s->out_ += "<!--";
            s->escaped(view(value), kOther);
            s->out_ += "-->";
            s->afterNode();
        });
    }

    static void onInstruction(void* ctx, const xmlChar* target, const xmlChar* data) {
        if (inSubset()) return;
        guarded(ctx, [&](Streamer* s) {
            s->textRun_ = 0;
            if (!s->visible_ || s->elementsOnly_) return;
            s->beforeNode();
            s->out_ += "<?";
            s->out_ += view(target);
            if (data && *data) {
                s->out_ += ' ';
                s->escaped(view(data), kOther);
            }
            s->out_ += "?>";
            s->afterNode();
        });
    }

    // Comments and instructions outside the document element get a line
    // feed on the side facing it.
    void beforeNode() {
        if (pos_ == Position::After) out_ += '\n';
    }
    void afterNode() {
        if (pos_ == Position::Before) out_ += '\n';
    }

    void escaped(std::string_view text, unsigned char context) {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        size_t n = text.size();
        size_t start = 0;
        for (size_t i = 0; i < n; ++i) {
            if (!(kEscapes.mask[p[i]] & context)) continue;
            out_.append(text.data() + start, i - start);
            out_ += kEscapes.with[p[i]];
            start = i + 1;
        }
        out_.append(text.data() + start, n - start);
    }

    void qualifiedName(std::string_view prefix, std::string_view local) {
        if (!prefix.empty()) {
            out_ += prefix;
            out_ += ':';
        }
        out_ += local;
    }

    void declaration(const Binding& b) {
        if (b.prefix.empty()) {
            out_ += " xmlns=";
        } else {
            out_ += " xmlns:";
            out_ += b.prefix;
            out_ += '=';
        }
        // A URI that passed absoluteUri holds no double quote.
        out_ += '"';
        out_ += b.href;
        out_ += '"';
    }

    // The canonicalizer fails on a namespace URI that does not parse or has
    // no scheme.
    static bool absoluteUri(std::string_view href) {
        if (href.empty()) return true;
        xmlURIPtr u = xmlParseURI(href.data());
        bool ok = u && u->scheme && *u->scheme;
        if (u) xmlFreeURI(u);
        return ok;
    }

    // A stack of bindings that finds the latest one of a prefix at once:
    // a deep document can have thousands of declarations in scope.
    class Bindings {
    public:
        size_t size() const { return all_.size(); }
        const Binding& operator[](size_t i) const { return all_[i]; }
        void push(const Binding& b) {
            byPrefix_[b.prefix].push_back(all_.size());
            all_.push_back(b);
        }
        void resize(size_t n) {
            while (all_.size() > n) {
                auto it = byPrefix_.find(all_.back().prefix);
                it->second.pop_back();
                if (it->second.empty()) byPrefix_.erase(it);
                all_.pop_back();
            }
        }
        // The latest binding of the prefix among the first `limit`; null when none.
        const Binding* latest(std::string_view prefix, size_t limit) const {
            auto it = byPrefix_.find(prefix);
            if (it == byPrefix_.end()) return nullptr;
            for (size_t k = it->second.size(); k-- > 0;)
                if (it->second[k] < limit) return &all_[it->second[k]];
            return nullptr;
        }

    private:
        std::vector<Binding> all_;
        std::unordered_map<std::string_view, std::vector<size_t>> byPrefix_;
    };

    // The binding of a prefix in scope below the first `limit` entries of
    // the scope stack; null when there is none.
    const Binding* inScope(std::string_view prefix, size_t limit) const { return scope_.latest(prefix, limit); }

    // The parser hands every use of one namespace URI over as the same text
    // (and so does NamespaceMeanings): the same text is the same URI without
    // reading it again, which a long URI in use on every element would cost.
    static bool sameUri(std::string_view x, std::string_view y) {
        return x.data() == y.data() ? x.size() == y.size() : x == y;
    }

    // Whether an ancestor already rendered this binding (exclusive form):
    // the nearest rendered binding of the prefix decides; without one, only
    // the empty default counts as rendered.
    bool renderedAbove(const Binding& b) const {
        if (const Binding* u = used_.latest(b.prefix, used_.size())) return sameUri(u->href, b.href);
        return b.prefix.empty() && b.href.empty();
    }

    bool startElement(const xmlChar* local, const xmlChar* prefix, const xmlChar* uri, int nbNamespaces,
                      const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                      const xmlChar** attributes) {
        // A prefix without a namespace has already drawn a message; defaulted
        // attributes (and namespace declarations, which are not counted as
        // defaulted) come from a document type declaration.
        if ((prefix && !uri) || nbDefaulted > 0 || (ctxt && ctxt->attsDefault)) return false;
        // What the declarations mean comes first: the element and its
        // attributes may be in the namespaces they declare.
        hrefs_.clear();
        for (int i = 0; i < nbNamespaces; ++i) {
            const xmlChar* href = nullptr;
            if (!meanings_.meaning(namespaces[2 * i + 1], href)) return false;
            hrefs_.push_back(href);
        }
        uri = meanings_.of(uri);
        if (++depth_ > kMaxDepth) return false;
        textRun_ = 0;
        if (selection_ && !(notePrefix(prefix, uri) && enterSelection(local, prefix, uri, nbAttributes, attributes)))
            return false;
        // The canonicalizer places top-level comments and instructions by
        // the elements it renders: with the document element left out, those
        // after it are written as if they came before it.
        if (visible_) pos_ = Position::Inside;

        size_t scopeStart = scope_.size();
        scopeStarts_.push_back(scopeStart);
        usedStarts_.push_back(used_.size());
        render_.clear();
        for (int i = 0; i < nbNamespaces; ++i) {
            Binding b{view(namespaces[2 * i]), view(hrefs_[static_cast<size_t>(i)])};
            if (!absoluteUri(b.href)) return false;
            if (!exclusive_ && visible_) {
                // Rendered unless the parent has it in scope the same way; no
                // default in scope reads as the empty one.
                const Binding* above = inScope(b.prefix, scopeStart);
                bool same = above ? sameUri(above->href, b.href) : (b.prefix.empty() && b.href.empty());
                if (!same) render_.push_back(b);
            }
            scope_.push(b);
        }

        attributes_.clear();
        for (int i = 0; i < nbAttributes; ++i) {
            const xmlChar** a = attributes + 5 * i;
            if (a[1] && !a[2]) return false;
            if (!visible_) continue;
            Attribute attr{view(a[0]), view(a[1]), meanings_.of(a[2]), a[3], a[4]};
            // Canonical XML 1.1 as libxml2 writes it drops an empty xml:base.
            if (c14n11_ && attr.prefix == "xml" && attr.local == "base" && attr.value == attr.end) continue;
            attributes_.push_back(attr);
        }

        // What an element outside the selection declares stays in scope for
        // those inside it; nothing of it is written or counts as rendered.
        if (!visible_) return true;
        std::string_view elementPrefix = view(prefix);
        out_ += '<';
        qualifiedName(elementPrefix, view(local));
        // The canonicalizer renders a namespace or attribute node only when
        // the selection holds it; an element alone is its bare name.
        if (elementsOnly_) {
            out_ += '>';
            return true;
        }

        if (exclusive_) {
            Binding own;
            bool haveOwn = true;
            if (uri) {
                own = Binding{elementPrefix, uriView(uri)};
            } else {
                // Only an undeclared default (xmlns="") can be in scope here;
                // without one, no ancestor uses a default namespace either.
                const Binding* d = inScope({}, scope_.size());
                if (d) own = *d;
                else haveOwn = false;
            }
            if (haveOwn && !(own.prefix == "xml" && own.href == kXmlNamespace)) {
                if (!renderedAbove(own)) render_.push_back(own);
                used_.push(own);
            }
            for (const Attribute& attr : attributes_) {
                if (!attr.uri || attr.prefix == "xml") continue;
                Binding b{attr.prefix, uriView(attr.uri)};
                bool already = renderedAbove(b);
                used_.push(b);
                if (!already) render_.push_back(b);
            }
        }
        std::stable_sort(render_.begin(), render_.end(),
                         [](const Binding& x, const Binding& y) { return x.prefix < y.prefix; });
        for (const Binding& b : render_) declaration(b);

        // Attributes in no namespace first, then by namespace URI and local name.
        std::sort(attributes_.begin(), attributes_.end(), [this](const Attribute& x, const Attribute& y) {
            if ((x.uri != nullptr) != (y.uri != nullptr)) return x.uri == nullptr;
            if (x.uri) {
                int c = uriOrder(x.uri, y.uri);
                if (c != 0) return c < 0;
            }
            return x.local < y.local;
        });
        if (sortedBytes_ > kSortedBytesAllowed) return false;
        for (const Attribute& attr : attributes_) {
            out_ += ' ';
            qualifiedName(attr.prefix, attr.local);
            out_ += "=\"";
            if (!attributeValue(attr)) return false;
            out_ += '"';
        }
        out_ += '>';
        return true;
    }

    // A namespace URI as the parser hands it over, measured once: a long one
    // in use on every element would be measured again for each.
    std::string_view uriView(const xmlChar* uri) const {
        if (!uri) return {};
        auto known = uriViews_.find(uri);
        if (known == uriViews_.end()) known = uriViews_.emplace(uri, view(uri)).first;
        return known->second;
    }

    // Whether a namespace URI is a selection's text (which stays as it is
    // once a test reads it), compared once for each URI and text.
    bool uriIs(const xmlChar* uri, const std::string& text) const {
        const auto key = std::make_pair(static_cast<const void*>(uri), static_cast<const void*>(&text));
        auto known = uriIs_.find(key);
        if (known == uriIs_.end()) known = uriIs_.emplace(key, uriView(uri) == text).first;
        return known->second;
    }

    // How two namespace URIs compare. Long URIs that agree up to their end
    // cost their length at every comparison, and a page can put attributes
    // in them on every element: each pair of URIs is read once (the parser
    // hands every use of one URI over as the same text), and what the reads
    // add up to is bounded as the tree's sort is.
    int uriOrder(const xmlChar* x, const xmlChar* y) {
        if (x == y) return 0;
        const bool swapped = std::less<const xmlChar*>()(y, x);
        if (swapped) std::swap(x, y);
        auto known = uriOrders_.find({x, y});
        int order;
        if (known != uriOrders_.end()) {
            order = known->second;
        } else {
            size_t same = 0;
            while (x[same] && x[same] == y[same]) ++same;
            sortedBytes_ += same + 1;
            order = x[same] < y[same] ? -1 : x[same] > y[same] ? 1 : 0;
            uriOrders_.emplace(std::make_pair(x, y), order);
        }
        return swapped ? -order : order;
    }

    // With entity substitution off the parser hands over a literal ampersand
    // as the reference "&#38;", which the tree builder turns back into one;
    // any other reference is not ours to resolve.
    bool attributeValue(const Attribute& attr) {
        const xmlChar* p = attr.value;
        const size_t n = static_cast<size_t>(attr.end - attr.value);
        size_t start = 0;
        for (size_t i = 0; i < n; ++i) {
            const unsigned char c = p[i];
            if (!(kEscapes.mask[c] & kAttr)) continue;
            out_.append(chars(p) + start, i - start);
            if (c == '&') {
                if (n - i < 5 || std::memcmp(p + i, "&#38;", 5) != 0) return false;
                i += 4;
            }
            out_ += kEscapes.with[c];
            start = i + 1;
        }
        out_.append(chars(p) + start, n - start);
        return true;
    }

    void endElement(const xmlChar* local, const xmlChar* prefix) {
        textRun_ = 0;
        if (visible_) {
            out_ += "</";
            qualifiedName(view(prefix), view(local));
            out_ += '>';
        }
        if (selection_) leaveSelection();
        scope_.resize(scopeStarts_.back());
        scopeStarts_.pop_back();
        used_.resize(usedStarts_.back());
        usedStarts_.pop_back();
        if (--depth_ == 0) {
            closed_ = true;
            if (pos_ == Position::Inside) pos_ = Position::After;
        }
    }

    // The selection's verdict on an element that starts: which conditions
    // it passes itself (kept for its end), and whether everything from it
    // down belongs to the selection. False when an attribute value holds a
    // reference the stream does not resolve.
    bool enterSelection(const xmlChar* local, const xmlChar* prefix, const xmlChar* uri, int nbAttributes,
                        const xmlChar** attributes) {
        const auto& conditions = selection_->conditions;
        for (size_t c = 0; c < conditions.size(); ++c) {
            bool passes = true;
            for (size_t k = 0; k < conditions[c].tests.size(); ++k) {
                int verdict = passesTest(conditions[c].tests[k], namespaceOf(prefixSlots_[c][k]), local, prefix, uri,
                                         nbAttributes, attributes);
                if (verdict < 0) return false;
                if (!verdict) {
                    passes = false;
                    break;
                }
            }
            passed_.push_back(passes);
            if (passes) ++openMatches_[c];
        }
        visible_ = visibleWithMatches();
        return true;
    }

    void leaveSelection() {
        for (size_t c = openMatches_.size(); c-- > 0;) {
            if (passed_.back()) --openMatches_[c];
            passed_.pop_back();
        }
        visible_ = visibleWithMatches();
    }

    // Whether a node below the open elements belongs to the selection: each
    // condition passed by one of them, each negated one by none.
    bool visibleWithMatches() const {
        const auto& conditions = selection_->conditions;
        for (size_t c = 0; c < conditions.size(); ++c)
            if ((openMatches_[c] > 0) == conditions[c].negated) return false;
        return true;
    }
    bool visibleWithNoMatch() const {
        for (const auto& condition : selection_->conditions)
            if (!condition.negated) return false;
        return true;
    }

    // The prefixes the tests name, each with the namespace the document's
    // elements bind it to. The tree reads a prefix as the namespace of the
    // last element that binds it; the stream takes the first, and leaves the
    // document to the tree when an element binds it otherwise.
    struct PrefixUse {
        std::string prefix;
        std::string href;
        const xmlChar* uri = nullptr;  // the text the parser handed it over as
        bool seen = false;
    };
    static constexpr size_t kNoPrefix = SIZE_MAX;

    size_t prefixSlot(const std::string& prefix) {
        if (prefix.empty()) return kNoPrefix;
        for (size_t i = 0; i < prefixes_.size(); ++i)
            if (prefixes_[i].prefix == prefix) return i;
        prefixes_.push_back(PrefixUse{prefix, {}, nullptr, false});
        return prefixes_.size() - 1;
    }

    bool notePrefix(const xmlChar* prefix, const xmlChar* uri) {
        if (!prefix) return true;
        const std::string_view p = view(prefix);
        for (auto& use : prefixes_) {
            if (use.prefix != p) continue;
            if (!use.seen) {
                use.href = uriView(uri);
                use.uri = uri;
                use.seen = true;
            }
            return use.uri == uri || use.href == uriView(uri);
        }
        return true;
    }

    // What a test's prefix stands for: null for a test without one, "" for
    // one no element has bound yet.
    const std::string* namespaceOf(size_t slot) const {
        static const std::string kUnbound;
        if (slot == kNoPrefix) return nullptr;
        return prefixes_[slot].seen ? &prefixes_[slot].href : &kUnbound;
    }

    // 1 passes, 0 fails, -1 cannot tell. `ns` is what the test's prefix
    // stands for (see namespaceOf).
    int passesTest(const SubtreeSelection::Test& test, const std::string* ns, const xmlChar* local,
                   const xmlChar* prefix, const xmlChar* uri, int nbAttributes, const xmlChar** attributes) const {
        using Test = SubtreeSelection::Test;
        // A namespace no element has bound yet cannot be told from another.
        const bool unbound = ns && ns->empty();
        switch (test.kind) {
            case Test::Element:
                if (view(local) != test.name) return 0;
                if (!ns) return uri ? 0 : 1;
                if (!uri) return 0;
                if (unbound) return -1;
                return uriIs(uri, *ns) ? 1 : 0;
            case Test::LocalName:
                return view(local) == test.value ? 1 : 0;
            case Test::Name: {
                std::string_view p = view(prefix), l = view(local), v = test.value;
                if (p.empty()) return l == v ? 1 : 0;
                return v.size() == p.size() + 1 + l.size() && v.substr(0, p.size()) == p && v[p.size()] == ':' &&
                               v.substr(p.size() + 1) == l
                           ? 1
                           : 0;
            }
            case Test::NamespaceUri:
                return uriIs(uri, test.value) ? 1 : 0;
            case Test::Attribute:
            case Test::AnyAttribute:
                for (int i = 0; i < nbAttributes; ++i) {
                    const xmlChar** a = attributes + 5 * i;
                    if (view(a[0]) != test.name) continue;
                    if (test.kind == Test::Attribute) {
                        if (!ns && a[2]) continue;
                        if (ns) {
                            if (!a[2]) continue;
                            if (unbound) return -1;
                            if (!uriIs(meanings_.of(a[2]), *ns)) continue;
                        }
                    }
                    int same = attributeValueIs(a[3], a[4], test.value);
                    if (same != 0) return same;
                }
                return 0;
        }
        return -1;
    }

    // An attribute's value against a text, the parser's "&#38;" read as the
    // ampersand it stands for; -1 for any other reference.
    static int attributeValueIs(const xmlChar* begin, const xmlChar* end, std::string_view text) {
        size_t t = 0;
        for (const xmlChar* p = begin; p < end; ++p) {
            char c = static_cast<char>(*p);
            if (c == '&') {
                if (end - p < 5 || std::memcmp(p, "&#38;", 5) != 0) return -1;
                p += 4;
            }
            if (t >= text.size() || text[t] != c) return 0;
            ++t;
        }
        return t == text.size() ? 1 : 0;
    }

    bool exclusive_;
    bool c14n11_;
    bool comments_;
    TextBuffer& out_;
    const SubtreeSelection* selection_;
    // Whether the node being read belongs to the selection; always without one.
    bool visible_ = true;
    bool elementsOnly_ = false;
    std::vector<size_t> openMatches_;  // per condition: open elements passing it
    std::vector<std::vector<size_t>> prefixSlots_;  // per condition and test: its prefix in prefixes_
    std::vector<PrefixUse> prefixes_;
    std::vector<bool> passed_;         // per open element and condition
    bool unsure_ = false;
    Position pos_ = Position::Before;
    bool closed_ = false;  // the document element has ended
    size_t depth_ = 0;
    size_t textRun_ = 0;
    // Declarations in scope, and where each open element's own begin.
    Bindings scope_;
    std::vector<size_t> scopeStarts_;
    // Exclusive form: the namespaces open elements visibly utilise.
    Bindings used_;
    std::vector<size_t> usedStarts_;
    std::vector<Binding> render_;
    std::vector<Attribute> attributes_;
    NamespaceMeanings meanings_;
    struct PairHash {
        template <typename X, typename Y>
        size_t operator()(const std::pair<X, Y>& p) const {
            return std::hash<const void*>()(p.first) * 31 + std::hash<const void*>()(p.second);
        }
    };
    std::unordered_map<std::pair<const xmlChar*, const xmlChar*>, int, PairHash> uriOrders_;
    uint64_t sortedBytes_ = 0;  // what comparing URIs read
    mutable std::unordered_map<const xmlChar*, std::string_view> uriViews_;
    mutable std::unordered_map<std::pair<const void*, const void*>, bool, PairHash> uriIs_;
    std::vector<const xmlChar*> hrefs_;  // the meanings of the start tag's declarations
};

thread_local Streamer* Streamer::active = nullptr;

}  // namespace

namespace {

bool streamWith(std::u16string_view body, int mode, bool withComments, const SubtreeSelection* selection,
                TextBuffer& out) {
    if (mode != XML_C14N_1_0 && mode != XML_C14N_EXCLUSIVE_1_0 && mode != XML_C14N_1_1) return false;
    if (body.size() > static_cast<size_t>(INT_MAX) / 2) return false;
    // Refused by the tree with its reason, before libxml2 spends its time.
    std::string why;
    if (!MarkupWithinBounds(body, why)) return false;
    LIBXML_TEST_VERSION
    xmlParserCtxtPtr ctxt = newSafeParserCtxt();
    if (!ctxt) return false;
    Streamer streamer(mode, withComments, out, selection);
    streamer.install(ctxt->sax);
    streamer.ctxt = ctxt;
    Streamer* outer = Streamer::active;
    Streamer::active = &streamer;
    Utf8Pieces pieces{"<?xml version=\"1.0\"?>", body};
    xmlDocPtr doc = xmlCtxtReadIO(ctxt, &Utf8Pieces::read, nullptr, &pieces, nullptr, nullptr, kSafeParseOptions);
    Streamer::active = outer;
    bool ok = streamer.complete() && !pieces.invalid && pieces.body.empty() && ctxt->wellFormed && !doc &&
              !out.overLimit();
    if (doc) xmlFreeDoc(doc);
    xmlFreeParserCtxt(ctxt);
    if (streamer.error) std::rethrow_exception(streamer.error);
    return ok;
}

}  // namespace

bool StreamCanonicalize(std::u16string_view body, int mode, bool withComments, TextBuffer& out) {
    return streamWith(body, mode, withComments, nullptr, out);
}

bool StreamCanonicalizeSubtrees(std::u16string_view body, const SubtreeSelection& selection, TextBuffer& out) {
    return streamWith(body, XML_C14N_EXCLUSIVE_1_0, false, &selection, out);
}

}  // namespace marten_xml
