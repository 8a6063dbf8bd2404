#include "canonicalize.h"

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <libxml/globals.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <new>
#include <memory>
#include <optional>
#include <vector>
#include <unordered_map>
#include <unordered_set>

#include "c14n_stream.h"
#include "tree_walk.h"
#include "utf16.h"
#include "xml_exception.h"
#include "xpath_selection.h"

using addon_exception::XMLDocException;

namespace {

const xmlChar* xchars(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

const char16_t kUtf16Declaration[] = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
const wchar_t kWideDeclaration[] = L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>";

struct XPathContextDeleter {
    void operator()(xmlXPathContextPtr p) const { xmlXPathFreeContext(p); }
};
using XPathContext = std::unique_ptr<xmlXPathContext, XPathContextDeleter>;

// An XPath context in which the prefix of every namespace an element of the
// document is in can be used. Default namespaces have no prefix and are
// refused by the library.
XPathContext namespaceContext(xmlDocPtr doc) {
    XPathContext ctx(xmlXPathNewContext(doc));
    if (!ctx) return ctx;
    ctx->error = marten_xml::silentStructuredError;
    // Registered in document order, so that a prefix bound to several URIs
    // means the same URI on every call: the one whose element comes last.
    std::set<xmlNsPtr> seen;
    xmlwalk::walkTree(
        doc->children,
        [&](xmlNodePtr cur) {
            if (cur->type == XML_ELEMENT_NODE && cur->ns && cur->ns->prefix && seen.insert(cur->ns).second)
                xmlXPathRegisterNs(ctx.get(), cur->ns->prefix, cur->ns->href);
            return true;
        },
        [] {});
    return ctx;
}

// Where the canonicalizer's output goes: the buffer, and what went wrong
// there. Nothing is thrown through libxml2's frames: a failed write stops
// the canonicalizer's output, and the failure is raised once it returns.
struct C14NSink {
    marten_xml::TextBuffer& out;
    std::exception_ptr error;
    std::string message;  // the canonicalizer's own complaint, if any
    // The caller's node set; null for every node.
    xmlC14NIsVisibleCallback visible = nullptr;
    void* data = nullptr;

    // Whether nothing more may be rendered: the output passed its bound, or
    // a write failed.
    bool stopped() const { return error || out.overLimit(); }
};

// Asked by the canonicalizer about every node before it renders it. Once the
// output is stopped no node is visible any more: libxml2 goes on walking the
// tree (it has no way to be told to end), and writes each namespace URI
// straight into its own buffer, past the write that failed, where it is kept
// until the end. Answering no keeps that to the declarations of the element
// being rendered when the bound was passed, which are the document's own
// text, instead of one copy for every element still to come.
int visibleWithinBound(void* context, xmlNodePtr node, xmlNodePtr parent) {
    auto* sink = static_cast<C14NSink*>(context);
    if (sink->stopped()) return 0;
    return sink->visible ? sink->visible(sink->data, node, parent) : 1;
}

int appendOutput(void* context, const char* data, int len) {
    auto* sink = static_cast<C14NSink*>(context);
    if (len <= 0) return len;
    try {
        sink->out.append(data, static_cast<size_t>(len));
    } catch (...) {
        if (!sink->error) sink->error = std::current_exception();
        return -1;
    }
    return sink->out.overLimit() ? -1 : len;
}

// Keeps the first complaint libxml2 raises while canonicalizing.
void keepMessage(void* context, xmlErrorPtr error) {
    auto* sink = static_cast<C14NSink*>(context);
    if (!error || !error->message || !sink->message.empty()) return;
    sink->message = error->message;
    while (!sink->message.empty() && (sink->message.back() == '\n' || sink->message.back() == ' '))
        sink->message.pop_back();
}

// libxml2's canonicalizer puts each attribute of an element into a list it
// keeps in order, searching from the front for its place: time with the
// square of the attributes, each comparison of two namespaces a comparison
// of their URIs, however long. Handed the attributes in descending order,
// it finds every place at the front, with one comparison. The attributes of
// every element with two or more, one of them in a namespace, are put in
// that order while the canonicalizer runs (their namespaces ranked once for
// the whole document, so that no URI is compared again for each element),
// and back in their own order after it.
//
// The one comparison left for each attribute still reads two different URIs
// up to where they differ, and references can make a short document's URIs
// millions of characters long: what those comparisons read is added up
// before the canonicalizer runs, and a document past kSortedBytesAllowed is
// refused (the stream's own sort is bounded alike).
using marten_xml::kSortedBytesAllowed;

class AttributeOrder {
public:
    explicit AttributeOrder(xmlDocPtr doc) {
        std::unordered_map<xmlNsPtr, uint32_t> ranks;
        xmlwalk::walkTree(
            doc ? doc->children : nullptr,
            [&](xmlNodePtr cur) {
                if (cur->type != XML_ELEMENT_NODE) return true;
                size_t n = 0;
                bool named = false;
                for (xmlAttrPtr a = cur->properties; a; a = a->next) {
                    ++n;
                    named = named || (a->ns && a->ns->prefix);
                }
                if (n < 2 || !named) return true;
                elements_.push_back({cur, saved_.size()});
                for (xmlAttrPtr a = cur->properties; a; a = a->next) {
                    saved_.push_back(a);
                    if (a->ns) ranks.emplace(a->ns, 0);
                }
                return true;
            },
            [] {});
        if (elements_.empty()) return;
        std::vector<xmlNsPtr> byUri;
        byUri.reserve(ranks.size());
        for (const auto& r : ranks) byUri.push_back(r.first);
        auto uri = [](xmlNsPtr ns) { return ns->href ? reinterpret_cast<const char*>(ns->href) : ""; };
        std::sort(byUri.begin(), byUri.end(),
                  [&](xmlNsPtr x, xmlNsPtr y) { return std::strcmp(uri(x), uri(y)) < 0; });
        // Ranks of different URIs, and how far each URI agrees with the next.
        std::vector<uint64_t> common;   // by rank
        std::vector<uint64_t> lengths;  // by rank
        uint32_t rank = 0;
        for (size_t i = 0; i < byUri.size(); ++i) {
            const char* here = uri(byUri[i]);
            if (i == 0) {
                lengths.push_back(std::strlen(here));
            } else {
                const char* before = uri(byUri[i - 1]);
                size_t same = 0;
                while (before[same] && before[same] == here[same]) ++same;
                if (before[same] != here[same]) {
                    ++rank;
                    common.push_back(same);
                    lengths.push_back(std::strlen(here));
                }
            }
            ranks[byUri[i]] = rank;
        }
        const AgreementTable agreement(common);
        // The canonicalizer's own order: attributes in no namespace first
        // (and, of those in one, any whose namespace has no prefix), then by
        // namespace URI and local name.
        auto key = [&](xmlAttrPtr a) {
            const uint32_t group = !a->ns ? 0 : !a->ns->prefix ? 1 : 2;
            return std::make_pair(group, a->ns ? ranks[a->ns] : 0);
        };
        std::vector<xmlAttrPtr> attrs;
        for (size_t e = 0; e < elements_.size(); ++e) {
            const size_t end = e + 1 < elements_.size() ? elements_[e + 1].first : saved_.size();
            attrs.assign(saved_.begin() + static_cast<std::ptrdiff_t>(elements_[e].first),
                         saved_.begin() + static_cast<std::ptrdiff_t>(end));
            // Descending, equal ones in their own order: the canonicalizer
            // puts each before those equal to it, as it would have anyway.
            std::stable_sort(attrs.begin(), attrs.end(), [&](xmlAttrPtr x, xmlAttrPtr y) {
                const auto kx = key(x), ky = key(y);
                if (kx != ky) return kx > ky;
                return xmlStrcmp(x->name, y->name) > 0;
            });
            // Each attribute is compared with the one before it; with fewer
            // of them visible, with one before that, which reads no more.
            for (size_t i = 1; i < attrs.size() && sorted_ <= kSortedBytesAllowed; ++i) {
                const xmlAttrPtr x = attrs[i - 1], y = attrs[i];
                if (!x->ns || !y->ns || x->ns == y->ns || !x->ns->prefix || !y->ns->prefix ||
                    x->ns->href == y->ns->href)
                    continue;
                const uint32_t rx = ranks[x->ns], ry = ranks[y->ns];
                sorted_ += 1 + (rx == ry ? lengths[rx] : agreement.least(ry, rx));
            }
            link(elements_[e].element, attrs.data(), attrs.size());
        }
    }

    // False when sorting the attributes would read more than the bound.
    bool affordable(std::string& why) const {
        if (sorted_ <= kSortedBytesAllowed) return true;
        why = "sorting the attributes of this document would read more than " + std::to_string(kSortedBytesAllowed) +
              " bytes of their namespace URIs";
        return false;
    }

    ~AttributeOrder() {
        for (size_t e = 0; e < elements_.size(); ++e) {
            const size_t end = e + 1 < elements_.size() ? elements_[e + 1].first : saved_.size();
            link(elements_[e].element, saved_.data() + elements_[e].first, end - elements_[e].first);
        }
    }

    AttributeOrder(const AttributeOrder&) = delete;
    AttributeOrder& operator=(const AttributeOrder&) = delete;

private:
    static void link(xmlNodePtr element, xmlAttrPtr const* attrs, size_t n) {
        element->properties = attrs[0];
        for (size_t i = 0; i < n; ++i) {
            attrs[i]->prev = i > 0 ? attrs[i - 1] : nullptr;
            attrs[i]->next = i + 1 < n ? attrs[i + 1] : nullptr;
        }
    }

    struct Element {
        xmlNodePtr element;
        size_t first;  // its attributes' place in saved_
    };
    // The least of a run of the agreements between neighbouring URIs, which
    // is how far the first and last of the run agree.
    class AgreementTable {
    public:
        explicit AgreementTable(const std::vector<uint64_t>& common) {
            levels_.push_back(common);
            for (size_t width = 1; 2 * width <= common.size(); width *= 2) {
                const std::vector<uint64_t>& below = levels_.back();
                std::vector<uint64_t> level(below.size() - width);
                for (size_t i = 0; i < level.size(); ++i) level[i] = std::min(below[i], below[i + width]);
                levels_.push_back(std::move(level));
            }
        }
        // How far the URIs of ranks low < high agree.
        uint64_t least(uint32_t low, uint32_t high) const {
            const size_t count = high - low;  // agreements from low to high - 1
            size_t level = 0;
            while ((size_t(2) << level) <= count) ++level;
            const std::vector<uint64_t>& row = levels_[level];
            return std::min(row[low], row[high - (size_t(1) << level)]);
        }

    private:
        std::vector<std::vector<uint64_t>> levels_;
    };

    std::vector<Element> elements_;
    std::vector<xmlAttrPtr> saved_;  // every element's attributes, in their own order
    uint64_t sorted_ = 0;            // what the canonicalizer's comparisons read
};

// Runs libxml2's canonicalizer over the nodes `visible` accepts (all of them
// when it is null), collecting its output straight into `out`. False on
// failure, with the canonicalizer's complaint in `why` when it made one; an
// output past the buffer's limit raises XMLDocException 4 with its reason.
bool runC14N(xmlDocPtr doc, xmlC14NIsVisibleCallback visible, void* data, int mode, int withComments,
             marten_xml::TextBuffer& out, std::string* why = nullptr) {
    C14NSink sink{out, nullptr, {}, visible, data};
    const AttributeOrder order(doc);
    std::string refusal;
    if (!order.affordable(refusal)) {
        if (why) *why = refusal;
        return false;
    }
    xmlOutputBufferPtr buf = xmlOutputBufferCreateIO(&appendOutput, nullptr, &sink, nullptr);
    if (!buf) throw std::bad_alloc();
    // The canonicalizer reports through the thread's handler, set here for
    // this call alone.
    void* savedContext = xmlStructuredErrorContext;
    xmlStructuredErrorFunc savedHandler = xmlStructuredError;
    xmlSetStructuredErrorFunc(&sink, keepMessage);
    int rc = xmlC14NExecute(doc, &visibleWithinBound, &sink, mode, nullptr, withComments, buf);
    if (rc >= 0 && xmlOutputBufferFlush(buf) < 0) rc = -1;
    xmlOutputBufferClose(buf);
    xmlSetStructuredErrorFunc(savedContext, savedHandler);
    if (sink.error) std::rethrow_exception(sink.error);
    if (out.overLimit()) throw XMLDocException(4, 0, marten_xml::OutputRefusal(out.limit()));
    if (rc < 0 && why) *why = sink.message.empty() ? "the canonicalizer failed" : "the canonicalizer failed: " + sink.message;
    return rc >= 0;
}

std::optional<std::string> runC14N(xmlDocPtr doc, xmlC14NIsVisibleCallback visible, void* data, int mode,
                                   int withComments, size_t limit, std::string* why = nullptr) {
    marten_xml::TextBuffer out;
    out.setLimit(limit);
    if (!runC14N(doc, visible, data, mode, withComments, out, why)) return std::nullopt;
    return std::string(out.view());
}

// What a form made of a held document may write: the document's text bounds
// it; documents built here are not bounded.
size_t outputLimitOf(const XMLDocHolder& holder) {
    return holder.units() ? marten_xml::OutputLimit(holder.units()) : SIZE_MAX;
}

// The canonicalizer asks about every node whether the selection holds it,
// and expects the answer libxml2's own node-set test would give (namespace
// nodes by element and prefix). For the million nodes of a large
// selection, marks in the nodes' application field (_private, which this
// library does not otherwise use) answer faster than a table; a document
// whose nodes already carry application data gets the table.
class NodeSetIndex {
public:
    explicit NodeSetIndex(xmlNodeSetPtr set) : set_(set) {
        bool free = true;
        for (int i = 0; set && i < set->nodeNr && free; ++i) {
            void** slot = slotOf(set->nodeTab[i]);
            free = slot && !*slot;
        }
        useMarks_ = free;
        for (int i = 0; set && i < set->nodeNr; ++i) {
            xmlNodePtr n = set->nodeTab[i];
            if (!n) continue;
            if (!useMarks_) {
                keys_.insert(n);
            } else if (n->type == XML_ELEMENT_NODE) {
                elementMark(n)->member = true;
            } else if (n->type == XML_NAMESPACE_DECL) {
                auto* ns = reinterpret_cast<xmlNsPtr>(n);
                ElementMark* m = elementMark(reinterpret_cast<xmlNodePtr>(ns->next));
                uint32_t id = prefixes_.idOf(ns->prefix, true);
                if (id < 64) m->prefixBits |= uint64_t(1) << id;
                else m->morePrefixes.push_back(id);
            } else {
                n->_private = &kMember;
            }
        }
    }

    ~NodeSetIndex() {
        if (!useMarks_) return;
        for (int i = 0; set_ && i < set_->nodeNr; ++i)
            if (void** slot = slotOf(set_->nodeTab[i])) *slot = nullptr;
    }

    NodeSetIndex(const NodeSetIndex&) = delete;
    NodeSetIndex& operator=(const NodeSetIndex&) = delete;

    // Called by libxml2's canonicalizer: what the lookup throws is kept
    // (raised by rethrowError once the canonicalizer has returned), the node
    // taken as not selected.
    static int isVisible(void* data, xmlNodePtr node, xmlNodePtr parent) {
        auto* self = static_cast<NodeSetIndex*>(data);
        try {
            return self->visible(node, parent);
        } catch (...) {
            if (!self->error_) self->error_ = std::current_exception();
            return 0;
        }
    }

    void rethrowError() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    int visible(xmlNodePtr node, xmlNodePtr parent) {
        NodeSetIndex* self = this;
        if (!node) return 1;
        if (node->type != XML_NAMESPACE_DECL) {
            if (!self->useMarks_) return self->keys_.contains(node) ? 1 : 0;
            if (node->type == XML_ELEMENT_NODE)
                return node->_private && static_cast<ElementMark*>(node->_private)->member ? 1 : 0;
            return node->_private == &kMember ? 1 : 0;
        }
        // A declaration in the tree stands for the namespace node of the
        // element it is in scope on.
        xmlNodePtr owner = parent;
        if (parent && parent->type == XML_ATTRIBUTE_NODE) owner = parent->parent;
        if (!owner) return 0;
        const xmlChar* prefix = reinterpret_cast<xmlNsPtr>(node)->prefix;
        if (!self->useMarks_) return self->keys_.containsNamespace(owner, prefix) ? 1 : 0;
        if (owner->type != XML_ELEMENT_NODE || !owner->_private) return 0;
        auto* m = static_cast<ElementMark*>(owner->_private);
        uint32_t id = self->prefixes_.idOf(prefix, false);
        if (!id) return 0;
        if (id < 64) return (m->prefixBits >> id) & 1 ? 1 : 0;
        return std::find(m->morePrefixes.begin(), m->morePrefixes.end(), id) != m->morePrefixes.end() ? 1 : 0;
    }

    struct ElementMark {
        bool member = false;
        uint64_t prefixBits = 0;  // namespace nodes held, by prefix id
        std::vector<uint32_t> morePrefixes;
    };

    // The application field a node of the set is marked in: the node's own,
    // or for a namespace node its element's.
    static void** slotOf(xmlNodePtr n) {
        if (!n) return nullptr;
        if (n->type == XML_NAMESPACE_DECL) {
            auto* owner = reinterpret_cast<xmlNodePtr>(reinterpret_cast<xmlNsPtr>(n)->next);
            return owner && owner->type == XML_ELEMENT_NODE ? &owner->_private : nullptr;
        }
        return &n->_private;
    }

    ElementMark* elementMark(xmlNodePtr element) {
        if (!element->_private) {
            marks_.emplace_back();
            element->_private = &marks_.back();
        }
        return static_cast<ElementMark*>(element->_private);
    }

    static char kMember;

    xmlNodeSetPtr set_;
    bool useMarks_ = false;
    NodeKeySet keys_;
    PrefixIds prefixes_;
    std::deque<ElementMark> marks_;
    std::exception_ptr error_;
};

char NodeSetIndex::kMember = 0;

// The elements that are, or lie inside, an element of the given local name.
class SubtreeIndex {
public:
    SubtreeIndex(xmlDocPtr doc, const char* name) {
        const xmlChar* wanted = xchars(name);
        // Iterative walk keeping how many matching elements are open above.
        size_t openMatches = 0;
        xmlwalk::walkTree(
            doc->children,
            [&](xmlNodePtr cur) {
                if (cur->type != XML_ELEMENT_NODE) return true;
                const bool match = xmlStrEqual(cur->name, wanted);
                if (match) {
                    ++openMatches;
                    found_ = true;
                }
                if (openMatches) inside_.insert(cur);
                if (match && !cur->children) --openMatches;
                return true;
            },
            [&](xmlNodePtr element) {
                if (xmlStrEqual(element->name, wanted)) --openMatches;
            });
    }

    bool found() const { return found_; }

    static int isVisible(void* data, xmlNodePtr node, xmlNodePtr parent) {
        auto* self = static_cast<SubtreeIndex*>(data);
        if (!node) return 0;
        xmlNodePtr owner;
        if (node->type == XML_NAMESPACE_DECL) {
            owner = parent;
            if (owner && owner->type == XML_ATTRIBUTE_NODE) owner = owner->parent;
        } else if (node->type == XML_ELEMENT_NODE) {
            owner = node;
        } else {
            owner = node->parent;
        }
        return owner && self->inside_.count(owner) ? 1 : 0;
    }

private:
    std::unordered_set<xmlNodePtr> inside_;
    bool found_ = false;
};

}  // namespace

namespace {
// libxml2's inclusive forms, for every element, walk up its ancestors and
// look each namespace declared on them up again from the element (a walk up
// the tree past the declarations before it), then insert those in scope into
// a sorted list and a stack searched from its end: work with the square of the
// namespaces in scope and with their number times the depth. The stream,
// which does none of that, takes every document it can; what it leaves to
// the tree (a document type declaration, say) is charged that work and may
// spend kNamespaceLookupsPerUnit per UTF-16 unit of the document, plus
// kNamespaceLookupsRoom: a few seconds for a megabyte, where honest documents
// with dozens of namespaces spend a small part of it.
constexpr uint64_t kNamespaceLookupsPerUnit = 1024;
constexpr uint64_t kNamespaceLookupsRoom = uint64_t(1) << 28;

bool inclusiveFormAffordable(xmlDocPtr doc, size_t units, std::string& why) {
    const uint64_t allowed = kNamespaceLookupsPerUnit * units + kNamespaceLookupsRoom;
    uint64_t lookups = 0;
    std::vector<uint64_t> inScope;  // per open element
    const bool affordable = xmlwalk::walkTree(
        doc->children,
        [&](xmlNodePtr cur) {
            ++lookups;
            if (cur->type != XML_ELEMENT_NODE) return true;
            const uint64_t depth = inScope.size();
            uint64_t count = inScope.empty() ? 0 : inScope.back();
            for (xmlNsPtr ns = cur->nsDef; ns; ns = ns->next) ++count;
            uint64_t attributes = 0;  // inserted into a sorted list one by one
            for (xmlAttrPtr a = cur->properties; a; a = a->next) ++attributes;
            lookups += count * (count + depth) + attributes * attributes + depth;
            if (lookups > allowed) return false;
            if (cur->children) inScope.push_back(count);
            return true;
        },
        [&] { inScope.pop_back(); });
    if (!affordable)
        why = "the inclusive form of this document would take more than " + std::to_string(allowed) +
              " namespace lookups (" + std::to_string(kNamespaceLookupsPerUnit) + " for each character of the document and " +
              std::to_string(kNamespaceLookupsRoom) + " more): too many namespaces in scope on too many elements";
    return affordable;
}
}  // namespace

void collectElementNamespaces(xmlNodePtr node, std::set<xmlNsPtr>& set) {
    // Same order of visits as a recursive walk, without the recursion.
    if (!node) return;
    xmlwalk::walkFrom(
        node, node->parent,
        [&](xmlNodePtr cur) {
            if (cur->type == XML_ELEMENT_NODE && cur->ns) set.insert(cur->ns);
            return true;
        },
        [] {});
}

void CanonicalizeDocumentInto(std::u16string_view text, int mode, int withComments, marten_xml::TextBuffer& out) {
    if (text.empty()) throw XMLDocException(5, 0);
    // Most canonical forms are about as long as the text.
    out.clear();
    out.setLimit(marten_xml::OutputLimit(text.size()));
    out.reserve(text.size() + 64);
    if (marten_xml::StreamCanonicalize(text, mode, withComments != 0, out)) return;
    // The stream writes the tree's bytes: the tree's form would not fit either.
    if (out.overLimit()) throw XMLDocException(4, 0, marten_xml::OutputRefusal(out.limit()));
    out.clear();
    XMLDocHolder holder;
    if (!holder.parseUtf16Document(text)) throw XMLDocException(5, 0, holder.refusal());
    // An unknown mode gives an empty text.
    if (mode != XML_C14N_1_0 && mode != XML_C14N_EXCLUSIVE_1_0 && mode != XML_C14N_1_1) return;
    std::string why;
    if (mode != XML_C14N_EXCLUSIVE_1_0 && !inclusiveFormAffordable(holder.doc(), holder.units(), why))
        throw XMLDocException(4, 0, why);
    out.reserve(text.size() + 64);
    if (!runC14N(holder.doc(), nullptr, nullptr, mode, withComments, out, &why)) throw XMLDocException(4, 0, why);
}

std::string CanonicalizeDocumentUtf8(std::u16string_view text, int mode, int withComments) {
    marten_xml::TextBuffer out;
    CanonicalizeDocumentInto(text, mode, withComments, out);
    return std::string(out.view());
}

std::u16string CanonicalizeDocument(std::u16string_view text, int mode, int withComments) {
    marten_xml::TextBuffer out;
    CanonicalizeDocumentInto(text, mode, withComments, out);
    return marten_xml::Utf8ToUtf16(out.data(), out.size());
}

std::string CanonicalizeNodeSet(const XMLDocHolder& holder, const std::string& expression) {
    xmlDocPtr doc = holder.doc();
    if (!doc) return {};
    XPathContext ctx = namespaceContext(doc);
    if (!ctx) return {};
    if (xmlXPathContextSetCache(ctx.get(), 1, 10000, 0) != 0 || !ctx->cache) return {};
    // The canonicalizer asks about nodes one by one: their order is of no use.
    XPathObject result = EvaluateSelection(ctx.get(), expression, false);
    if (!result) return {};
    std::optional<std::string> out;
    std::string why;
    if (result->type != XPATH_NODESET && result->type != XPATH_XSLT_TREE) {
        // A number, string or boolean selects no nodes: the whole document.
        out = runC14N(doc, nullptr, nullptr, XML_C14N_EXCLUSIVE_1_0, 0, outputLimitOf(holder), &why);
    } else if (result->nodesetval && result->nodesetval->nodeNr > 0) {
        NodeSetIndex index(result->nodesetval);
        out = runC14N(doc, &NodeSetIndex::isVisible, &index, XML_C14N_EXCLUSIVE_1_0, 0, outputLimitOf(holder), &why);
        index.rethrowError();
    } else {
        // Nothing selected: an empty form.
        return {};
    }
    // What the canonicalizer refuses (a relative namespace URI, say) is
    // said, not answered as an empty form.
    if (!out) throw XMLDocException(4, 0, why);
    auto nul = out->find('\0');
    if (nul != std::string::npos) out->resize(nul);
    return *out;
}

void CanonicalizeElementInto(std::u16string_view text, const std::u16string& expression,
                             marten_xml::TextBuffer& out) {
    out.clear();
    bool ok = true;
    std::string expr = marten_xml::Utf16ToUtf8(expression, &ok);
    // The selections pages make of an element and its content are written
    // while the text is parsed: a tree costs many times the document.
    marten_xml::SubtreeSelection selection;
    if (ok && ReadSubtreeSelection(expr, selection)) {
        out.setLimit(marten_xml::OutputLimit(text.size()));
        out.reserve(text.size() / 2 + 64);
        if (marten_xml::StreamCanonicalizeSubtrees(text, selection, out)) return;
        if (out.overLimit()) throw XMLDocException(4, 0, marten_xml::OutputRefusal(out.limit()));
        out.clear();
    }
    XMLDocHolder holder;
    if (!holder.parseUtf16Document(text)) throw XMLDocException(5, 0, holder.refusal());
    if (!ok) return;
    std::string form = CanonicalizeNodeSet(holder, expr);
    size_t skip = form.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    out.append(form.data() + skip, form.size() - skip);
}

std::u16string CanonicalizeElement(std::u16string_view text, const std::u16string& expression) {
    marten_xml::TextBuffer out;
    CanonicalizeElementInto(text, expression, out);
    return marten_xml::Utf8ToUtf16(out.data(), out.size());
}

std::string CanonicalizeElementByName(const XMLDocHolder& holder, const char* name) {
    // Without a name nothing can match.
    if (!holder.doc() || !name) throw XMLDocException(4, 0);
    SubtreeIndex index(holder.doc(), name);
    if (!index.found()) throw XMLDocException(4, 0);
    std::string why;
    auto out = runC14N(holder.doc(), &SubtreeIndex::isVisible, &index, XML_C14N_EXCLUSIVE_1_0, 0,
                       outputLimitOf(holder), &why);
    if (!out) throw XMLDocException(4, 0, why);
    if (out->empty()) throw XMLDocException(4, 0);
    return *out;
}

std::string ExclusiveCanonicalForm(xmlDocPtr doc, xmlC14NIsVisibleCallback visible, void* data, size_t limit) {
    std::string why;
    auto out = runC14N(doc, visible, data, XML_C14N_EXCLUSIVE_1_0, 0, limit, &why);
    if (!out) throw XMLDocException(4, 0, why);
    return *out;
}

std::pair<int, bool> SelectC14nMode(xmlDocPtr doc) {
    const std::pair<int, bool> fallback{XML_C14N_EXCLUSIVE_1_0, false};
    if (!doc) return fallback;
    // The first element of that local name in document order.
    xmlNodePtr found = nullptr;
    xmlwalk::walkTree(
        doc->children,
        [&](xmlNodePtr cur) {
            if (cur->type == XML_ELEMENT_NODE && xmlStrEqual(cur->name, xchars("CanonicalizationMethod")))
                found = cur;
            return !found;
        },
        [] {});
    if (!found) return fallback;
    xmlChar* value = xmlGetNoNsProp(found, xchars("Algorithm"));
    if (!value) return fallback;
    std::string algorithm(reinterpret_cast<const char*>(value));
    xmlFree(value);
    static const struct {
        const char* uri;
        int mode;
        bool comments;
    } kModes[] = {
        {"http://www.w3.org/TR/2001/REC-xml-c14n-20010315", XML_C14N_1_0, false},
        {"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments", XML_C14N_1_0, true},
        {"http://www.w3.org/2006/12/xml-c14n11", XML_C14N_1_1, false},
        {"http://www.w3.org/2006/12/xml-c14n11#WithComments", XML_C14N_1_1, true},
        {"http://www.w3.org/2001/10/xml-exc-c14n#WithComments", XML_C14N_EXCLUSIVE_1_0, true},
    };
    for (const auto& m : kModes)
        if (algorithm == m.uri) return {m.mode, m.comments};
    return fallback;
}

std::wstring CanonicalizeElementWide(const std::wstring& text, const std::wstring& expression) {
    XMLDocHolder holder;
    std::wstring full(kWideDeclaration);
    full += text;
    if (!holder.parseWide(full.c_str())) throw XMLDocException(5, 0, holder.refusal());
    bool ok = true;
    std::string expr = marten_xml::WideToUtf8(expression, &ok);
    if (!ok) return {};
    return marten_xml::Utf8ToWide(CanonicalizeNodeSet(holder, expr));
}
