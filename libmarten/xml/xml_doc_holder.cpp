#include "xml_doc_holder.h"

#include <libxml/parser.h>
#include <libxml/SAX2.h>
#include <libxml/hash.h>
#include <libxml/parserInternals.h>
#include <libxml/valid.h>
#include <libxml/xmlsave.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "tree_walk.h"
#include "utf16.h"
#include "xml_exception.h"

namespace marten_xml {

void silentStructuredError(void*, xmlErrorPtr) {}

std::string ParserMessage(const xmlError* error) {
    std::string message = error && error->message ? error->message : "";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    // A message quotes names and URIs, which may be as long as the document.
    constexpr size_t kLongest = 240;
    if (message.size() > kLongest) {
        size_t cut = kLongest;
        while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
        message.resize(cut);
        message += "...";
    }
    return message;
}

xmlEntityPtr SubsetParameterEntity(xmlParserCtxtPtr ctxt, const xmlChar* name) {
    xmlEntityPtr e = xmlSAX2GetParameterEntity(ctxt, name);
    if (!e || e->etype == XML_INTERNAL_PARAMETER_ENTITY) return e;
    // Declared, but outside the text: it reads as nothing, as a parser that
    // may not fetch it skips it. Handing libxml2 none instead makes the first
    // such reference undeclared, which fails the document.
    static thread_local xmlChar nothing[1] = {0};
    static thread_local xmlEntity skipped;
    skipped = xmlEntity{};
    skipped.type = XML_ENTITY_DECL;
    skipped.name = e->name;
    skipped.etype = XML_INTERNAL_PARAMETER_ENTITY;
    skipped.content = nothing;
    skipped.length = 0;
    return &skipped;
}

namespace {
// libxml2 reads external parameter entities of the internal subset even
// with every loading option off; only the document's own (internal) ones
// are read.
xmlEntityPtr internalParameterEntity(void* ctx, const xmlChar* name) {
    return SubsetParameterEntity(static_cast<xmlParserCtxtPtr>(ctx), name);
}
}  // namespace

void applySafeOptions(xmlParserCtxtPtr ctxt) {
    xmlCtxtUseOptions(ctxt, kSafeParseOptions);
    // A new context copies these from process-wide defaults that the host
    // program may have changed, and the options above only ever switch
    // them on: entity substitution, DTD loading, validation, dropped blanks.
    ctxt->replaceEntities = 0;
    // Defaults of the internal subset only: with no external-subset handler
    // below, this reads nothing from outside the text.
    ctxt->loadsubset = XML_COMPLETE_ATTRS;
    ctxt->validate = 0;
    ctxt->pedantic = 0;
    ctxt->keepBlanks = 1;
    if (ctxt->sax) {
        ctxt->sax->ignorableWhitespace = ctxt->sax->characters;
        ctxt->sax->getParameterEntity = internalParameterEntity;
        ctxt->sax->externalSubset = nullptr;
        ctxt->sax->resolveEntity = nullptr;
    }
}

}  // namespace marten_xml

using addon_exception::XMLDocException;

namespace {

const char* chars(const xmlChar* s) { return reinterpret_cast<const char*>(s); }
const xmlChar* xchars(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

const char16_t kUtf16Declaration[] = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>";

}  // namespace

namespace marten_xml {

xmlParserCtxtPtr newSafeParserCtxt() {
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) return nullptr;
    ctxt->sax->serror = silentStructuredError;
    applySafeOptions(ctxt);
    return ctxt;
}

namespace {
// Hands libxml2 the text a piece at a time, straight from the caller's
// memory: the head, then the body, as UTF-16 bytes in host order.
struct Utf16Pieces {
    std::u16string_view parts[2];
    size_t part = 0;
    size_t offset = 0;  // in bytes, within parts[part]

    static int read(void* context, char* buffer, int len) {
        auto* self = static_cast<Utf16Pieces*>(context);
        size_t want = len > 0 ? static_cast<size_t>(len) : 0;
        size_t given = 0;
        while (given < want && self->part < 2) {
            const std::u16string_view& p = self->parts[self->part];
            size_t bytes = p.size() * sizeof(char16_t);
            if (self->offset >= bytes) {
                ++self->part;
                self->offset = 0;
                continue;
            }
            size_t n = std::min(want - given, bytes - self->offset);
            std::memcpy(buffer + given, reinterpret_cast<const char*>(p.data()) + self->offset, n);
            given += n;
            self->offset += n;
        }
        return static_cast<int>(given);
    }
};
}  // namespace

int Utf8Pieces::read(void* context, char* buffer, int len) {
    auto* self = static_cast<Utf8Pieces*>(context);
    if (len <= 0 || self->invalid) return 0;
    size_t capacity = static_cast<size_t>(len);
    size_t given = std::min(capacity, self->head.size());
    std::memcpy(buffer, self->head.data(), given);
    self->head.remove_prefix(given);
    size_t consumed = 0;
    given += Utf16ToUtf8Some(self->body.data(), self->body.size(), consumed, buffer + given, capacity - given,
                             self->invalid);
    self->body.remove_prefix(consumed);
    return static_cast<int>(given);
}

bool ExpansionBudget::grow(xmlParserCtxtPtr ctxt, uint64_t treeBytes, uint64_t textBytes) {
    if (exhausted_) return false;
    grown_ += treeBytes;
    uint64_t read = 0;
    if (ctxt && ctxt->input && ctxt->input->cur && ctxt->input->base)
        read = static_cast<uint64_t>(ctxt->input->consumed) +
               static_cast<uint64_t>(ctxt->input->cur - ctxt->input->base);
    const uint64_t allowed = kTreeGrowthRoom + kTreeGrowthPerTreeByte * written_ + kTreeGrowthPerByteRead * read;
    if (grown_ > allowed || textBytes > textLeft_) {
        exhausted_ = true;
        treePassed_ = grown_ > allowed;
        return false;
    }
    textLeft_ -= textBytes;
    return true;
}

bool ExpansionBudget::chargeText(size_t bytes) {
    written_ += kWrittenTextCost + bytes;
    return !exhausted_;
}

namespace {
uint64_t saturatedAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t saturatedMultiply(uint64_t a, uint64_t b) { return b && a > UINT64_MAX / b ? UINT64_MAX : a * b; }
}  // namespace

ExpansionBudget::Measure ExpansionBudget::measure(xmlParserCtxtPtr ctxt, xmlEntityPtr entity, int depth) {
    Measure m;
    if (!entity || !entity->content) return m;
    if (entity->etype == XML_INTERNAL_PREDEFINED_ENTITY) {
        m.length = 1;
        return m;
    }
    auto known = measures_.find(entity);
    if (known != measures_.end()) return known->second;
    // libxml2 refuses entities nested forty deep; a loop never ends.
    if (depth > 64) {
        m.deep = true;
        return m;
    }
    // While it is being measured: a reference to it is a loop.
    measures_[entity] = {UINT64_MAX, UINT64_MAX, true, false};
    const xmlChar* p = entity->content;
    m.readings = 1;
    while (*p && m.length != UINT64_MAX) {
        const xmlChar* amp = xmlStrchr(p, '&');
        if (!amp) {
            m.length += std::strlen(chars(p));
            break;
        }
        m.length += static_cast<uint64_t>(amp - p);
        const xmlChar* semi = xmlStrchr(amp, ';');
        if (!semi) {
            m.length += std::strlen(chars(amp));
            break;
        }
        if (amp[1] == '#') {
            m.length += 1;
        } else {
            std::string name(chars(amp + 1), static_cast<size_t>(semi - amp - 1));
            const Measure inner = measure(ctxt, xmlGetDocEntity(ctxt->myDoc, xchars(name.c_str())), depth + 1);
            m.length = saturatedAdd(m.length, inner.length);
            m.readings = saturatedAdd(m.readings, inner.readings);
            m.loop = m.loop || inner.loop;
            m.deep = m.deep || inner.deep;
        }
        p = semi + 1;
    }
    measures_[entity] = m;
    return m;
}

bool ExpansionBudget::chargeMeasured(xmlParserCtxtPtr ctxt, xmlEntityPtr entity, uint64_t* length) {
    if (exhausted_) return false;
    // What an entity costs changes while the internal subset declares more.
    const xmlDtdPtr subset = ctxt->myDoc ? ctxt->myDoc->intSubset : nullptr;
    const int declared = subset && subset->entities ? xmlHashSize(static_cast<xmlHashTablePtr>(subset->entities)) : 0;
    if (declared != measuredWith_) {
        measures_.clear();
        measuredWith_ = declared;
    }
    const Measure m = measure(ctxt, entity, 0);
    if (length) *length = m.length;
    if (m.loop || m.deep) {
        exhausted_ = true;
        looped_ = m.loop;
        deep_ = !m.loop;
        return false;
    }
    // An entity's text is read at each reference, and so is every text its
    // references name: each reading costs its own work, whatever it makes.
    return grow(ctxt, 0, m.length) && chargeReadingWork(saturatedMultiply(kEntityReadingCost, m.readings));
}

uint64_t NamespaceLookups(uint64_t inScope, int nbAttributes, const xmlChar** attributes) {
    uint64_t names = 1;
    for (int i = 0; i < nbAttributes; ++i)
        if (attributes[5 * i + 1]) ++names;
    return saturatedMultiply(names, inScope);
}

bool ExpansionBudget::chargeNamespaceWork(uint64_t declarations) {
    declarationsOwed_ = saturatedAdd(declarationsOwed_, declarations);
    const uint64_t units = declarationsOwed_ / kDeclarationsPerReadingUnit;
    declarationsOwed_ %= kDeclarationsPerReadingUnit;
    return chargeReadingWork(units);
}

bool ExpansionBudget::chargeReadingWork(uint64_t work) {
    if (exhausted_) return false;
    if (work > readingsLeft_) {
        exhausted_ = true;
        readingsPassed_ = true;
        return false;
    }
    readingsLeft_ -= work;
    return true;
}

bool ExpansionBudget::chargeReference(xmlParserCtxtPtr ctxt, const xmlChar* name) {
    written_ += kWrittenTextCost;
    if (!ctxt->myDoc) return !exhausted_;
    uint64_t length = 0;
    const bool within = chargeMeasured(ctxt, xmlGetDocEntity(ctxt->myDoc, name), &length);
    expandedSinceTag_ = saturatedAdd(expandedSinceTag_, length);
    return within;
}

namespace {
xmlEntityPtr internalGeneralEntity(xmlParserCtxtPtr ctxt, const xmlChar* name) {
    const xmlDtdPtr subset = ctxt && ctxt->myDoc ? ctxt->myDoc->intSubset : nullptr;
    if (!subset || !subset->entities || !name) return nullptr;
    return static_cast<xmlEntityPtr>(xmlHashLookup(static_cast<xmlHashTablePtr>(subset->entities), name));
}
}  // namespace

void ExpansionBudget::declare(xmlParserCtxtPtr ctxt, const xmlChar* name, int type, const xmlChar* publicId,
                              const xmlChar* systemId, xmlChar* content) {
    justDeclared_ = nullptr;
    const bool general = type == XML_INTERNAL_GENERAL_ENTITY;
    const bool known = general && internalGeneralEntity(ctxt, name) != nullptr;
    xmlSAX2EntityDecl(ctxt, name, type, publicId, systemId, content);
    if (general && !known) justDeclared_ = internalGeneralEntity(ctxt, name);
}

bool ExpansionBudget::chargeSubsetReference(xmlParserCtxtPtr ctxt, xmlEntityPtr entity) {
    // The parser looks up the entity its declaration has just added, right
    // after reading its value, to keep the text as written: no reading. Any
    // other reference in the subset (a default's value) is read.
    const bool lookUp = entity && entity == justDeclared_ && ctxt->instate == XML_PARSER_ENTITY_VALUE;
    justDeclared_ = nullptr;
    if (lookUp || !entity) return !exhausted_;
    return chargeMeasured(ctxt, entity, nullptr);
}

bool ExpansionBudget::chargeParameterReference(xmlParserCtxtPtr ctxt, xmlEntityPtr entity) {
    if (!entity) return !exhausted_;
    // Its text was made whole where it was declared: each reference reads it
    // all again, as declarations.
    const uint64_t length = entity->content ? std::strlen(chars(entity->content)) : 0;
    return grow(ctxt, 0, length) && chargeReadingWork(kEntityReadingCost);
}

bool ExpansionBudget::chargeCopy(xmlParserCtxtPtr ctxt, xmlEntityPtr entity, uint64_t treeBytes,
                                 uint64_t textBytes) {
    if (exhausted_) return false;
    // The reference paid for the entity's text already.
    const uint64_t paid = expandedLength(ctxt, entity);
    return grow(ctxt, treeBytes, textBytes - std::min(textBytes, paid));
}

bool ExpansionBudget::charge(xmlParserCtxtPtr ctxt, int nbNamespaces, const xmlChar** namespaces, int nbAttributes,
                             int nbDefaulted, const xmlChar** attributes) {
    if (exhausted_) return false;
    // The internal subset comes before the first start tag: a document that
    // declares neither defaults nor entities has nothing to pay for.
    const bool defaults = ctxt->attsDefault != nullptr;
    const bool entities = ctxt->myDoc && ctxt->myDoc->intSubset && ctxt->myDoc->intSubset->entities;
    if (!defaults && !entities) return true;
    written_ += kWrittenElementCost;
    uint64_t tree = 0, text = 0;
    for (int i = 0; i < nbNamespaces; ++i) {
        if (defaults) {
            uint64_t bytes = 0;
            for (int k = 0; k < 2; ++k)
                if (namespaces[2 * i + k]) bytes += std::strlen(chars(namespaces[2 * i + k]));
            tree += kDefaultedNamespaceCost + bytes;
            text += bytes;
        }
    }
    // The parser puts the defaulted attributes last.
    const int firstDefaulted = nbAttributes - nbDefaulted;
    uint64_t written = 0;
    for (int i = 0; i < nbAttributes; ++i) {
        const xmlChar** a = attributes + 5 * i;
        uint64_t bytes = std::strlen(chars(a[0])) + static_cast<uint64_t>(a[4] - a[3]);
        if (a[1]) bytes += std::strlen(chars(a[1]));
        if (i >= firstDefaulted) {
            tree += kDefaultedAttributeCost + bytes;
            text += bytes;
        } else {
            written += kDefaultedAttributeCost + bytes;
        }
    }
    // Values arrive with their references replaced, already charged as
    // text: what they expanded to is not what the document wrote.
    written_ += written - std::min(written, expandedSinceTag_);
    expandedSinceTag_ = 0;
    return grow(ctxt, tree, text);
}

bool ExpansionBudget::chargeCopiedTag(xmlParserCtxtPtr ctxt, int nbNamespaces, const xmlChar** namespaces,
                                      int nbAttributes, int nbDefaulted, const xmlChar** attributes) {
    if (exhausted_) return false;
    const bool defaults = ctxt->attsDefault != nullptr;
    uint64_t tree = 0, text = 0;
    for (int i = 0; i < nbNamespaces; ++i) {
        uint64_t bytes = 0;
        for (int k = 0; k < 2; ++k)
            if (namespaces[2 * i + k]) bytes += std::strlen(chars(namespaces[2 * i + k]));
        tree += kDefaultedNamespaceCost + bytes;
        // One the entity's text writes was paid for with it; a defaulted one
        // cannot be told from it.
        if (defaults) text += bytes;
    }
    const int firstDefaulted = nbAttributes - nbDefaulted;
    for (int i = 0; i < nbAttributes; ++i) {
        const xmlChar** a = attributes + 5 * i;
        uint64_t bytes = std::strlen(chars(a[0])) + static_cast<uint64_t>(a[4] - a[3]);
        if (a[1]) bytes += std::strlen(chars(a[1]));
        tree += kDefaultedAttributeCost + bytes;
        if (i >= firstDefaulted) text += bytes;
    }
    return grow(ctxt, tree, text);
}

namespace {
// What one copy of an entity's tree makes: its nodes, and what the tree
// spends on the attributes (those the entity's text writes, those its
// element declarations default, with their values' references replaced) and
// the namespace declarations of its elements, charged as the budget charges
// defaulted ones; and the characters of its values, declarations and text.
// From the entity's first node to its last (the parser links the first
// reading of an entity into the document, where siblings of the reference
// follow it).
struct CopyCost {
    uint64_t nodes = 0;
    uint64_t tree = 0;
    uint64_t text = 0;
};

uint64_t lengthOf(const xmlChar* s) { return s ? std::strlen(chars(s)) : 0; }

CopyCost costOf(xmlEntityPtr entity) {
    CopyCost cost;
    auto count = [&](xmlNodePtr n) {
        ++cost.nodes;
        if (n->type == XML_ELEMENT_NODE) {
            for (xmlNsPtr ns = n->nsDef; ns; ns = ns->next) {
                const uint64_t bytes = lengthOf(ns->prefix) + lengthOf(ns->href);
                cost.tree += kDefaultedNamespaceCost + bytes;
                cost.text += bytes;
            }
            for (xmlAttrPtr a = n->properties; a; a = a->next) {
                uint64_t bytes = lengthOf(a->name) + (a->ns ? lengthOf(a->ns->prefix) : 0);
                for (xmlNodePtr v = a->children; v; v = v->next) bytes += lengthOf(v->content);
                cost.tree += kDefaultedAttributeCost + bytes;
                cost.text += bytes;
            }
        } else {
            cost.text += lengthOf(n->content);
        }
    };
    for (xmlNodePtr c = entity->children; c; c = c->next) {
        count(c);
        xmlwalk::walkBelow(
            c,
            [&](xmlNodePtr n) {
                count(n);
                return true;
            },
            [] {});
        if (c == entity->last) break;
    }
    return cost;
}

// What the tree builder's handlers below share through the reading context's
// private data: the budget, and an exception a handler caught. Nothing is
// thrown through libxml2's own frames: the handler stops the parser, and the
// exception is raised again once libxml2 has returned.
struct BudgetedRead {
    BudgetedRead(xmlParserCtxtPtr reading, size_t units)
        : main(reading), budget(units), copiesLeft(kExpandedNodesPerUnit * units + kExpandedNodesRoom) {}
    // The document's own context: an entity's text is read through contexts
    // of its own, whose references the one that named the entity paid for.
    xmlParserCtxtPtr main;
    ExpansionBudget budget;
    // Nodes the tree builder may still make for references, and what one
    // copy of each entity whose text is copied rather than read again makes.
    uint64_t copiesLeft;
    std::unordered_map<xmlEntityPtr, CopyCost> copies;
    // Where in the text the last reference paid for stands.
    bool charged = false;
    uint64_t chargedUpTo = 0;
    std::exception_ptr error;
    // Why the document is refused, when a handler refused it for a reason.
    std::string refusal;
    // Whether an entity's nodes are bound to a namespace declared where it
    // is referenced, and libxml2's words when it could not find one there.
    bool placeholders = false;
    std::string namespaceWarning;
    // An entity a default names where the parser knows it not (yet).
    std::string namedEarly;
    // Whether a reference outside the subset was replaced, and whether the
    // parser stopped at its depth limit for entities.
    bool replaced = false;
    bool tooDeep = false;

    // Takes `n` nodes a reference makes from what the document allows.
    bool copyNodes(uint64_t n) {
        if (n <= copiesLeft) {
            copiesLeft -= n;
            return true;
        }
        copiesLeft = 0;
        if (refusal.empty()) refusal = kCopiedNodesRefusal;
        return false;
    }
};

void stopReading(xmlParserCtxtPtr ctxt) {
    ctxt->wellFormed = 0;
    xmlStopParser(ctxt);
}

// Runs one handler's work for the read `ctxt` belongs to (entity contents are
// read through contexts of their own that share its private data).
template <typename F>
void budgeted(void* ctx, F&& work) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    auto* read = static_cast<BudgetedRead*>(ctxt->_private);
    if (read && read->error) return stopReading(ctxt);
    try {
        if (!work(read)) stopReading(ctxt);
    } catch (...) {
        if (read && !read->error) read->error = std::current_exception();
        stopReading(ctxt);
    }
}

// Whether a handler's event comes from an entity's text, read where a
// reference stands, rather than from the document's own.
bool inEntityText(void* ctx, const BudgetedRead* read) { return read && static_cast<xmlParserCtxtPtr>(ctx) != read->main; }

// What an entity's element or attribute is bound to when its prefix (or the
// default namespace) is declared around the reference, not in the entity's
// text: libxml2 reads the text at each reference with the namespaces in scope
// there (so the names it reports mean what they mean there), but builds its
// nodes apart from the document, where such a declaration cannot be found.
// It is a namespace name no document can write (U+FFFE is no XML character),
// bound once the tree is whole to the declaration in scope where the node
// stands.
const xmlChar kBoundWhereReferenced[] = "\xEF\xBF\xBE";

bool boundWhereReferenced(const xmlNs* ns) { return ns && ns->href && xmlStrEqual(ns->href, kBoundWhereReferenced); }

// The element's own declaration standing for `prefix` where the entity is
// referenced: the one libxml2 left without a name when it could not find the
// prefix, or a new one.
xmlNsPtr placeholderFor(xmlNodePtr element, const xmlChar* prefix) {
    for (xmlNsPtr ns = element->nsDef; ns; ns = ns->next) {
        if (!xmlStrEqual(ns->prefix, prefix)) continue;
        if (!ns->href) ns->href = xmlStrdup(kBoundWhereReferenced);
        if (!ns->href) throw std::bad_alloc();
        return boundWhereReferenced(ns) ? ns : nullptr;
    }
    xmlNsPtr ns = xmlNewNs(element, kBoundWhereReferenced, prefix);
    if (!ns) throw std::bad_alloc();
    return ns;
}

// Marks the nodes of an element just built from an entity's text whose
// names the parser found in a namespace that the tree builder, building the
// text apart, could not find: the element itself, and its attributes (built
// in the order the parser gives them). A name the parser found in no
// namespace (its prefix bound nowhere there) stays as libxml2 built it.
bool markBoundWhereReferenced(BudgetedRead* read, xmlNodePtr element, const xmlChar* prefix, const xmlChar* uri,
                              int nbAttributes, const xmlChar** attributes) {
    if (uri && (!element->ns || !element->ns->href)) {
        xmlNsPtr ns = placeholderFor(element, prefix);
        if (!ns) return false;
        element->ns = ns;
        read->placeholders = true;
    }
    xmlAttrPtr a = element->properties;
    for (int i = 0; i < nbAttributes && a; ++i, a = a->next) {
        const xmlChar** given = attributes + 5 * i;
        if (!given[1] || !given[2] || (a->ns && a->ns->href)) continue;
        if (!xmlStrEqual(a->name, given[0])) return false;
        a->ns = placeholderFor(element, given[1]);
        if (!a->ns) return false;
        read->placeholders = true;
    }
    return true;
}

void budgetedStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                          int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                          const xmlChar** attributes) {
    budgeted(ctx, [&](BudgetedRead* read) {
        auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
        const bool copied = inEntityText(ctx, read);
        if (read && !copied && !read->budget.charge(ctxt, nbNamespaces, namespaces, nbAttributes, nbDefaulted, attributes))
            return false;
        if (copied && (!read->copyNodes(1) ||
                       !read->budget.chargeNamespaceWork(
                           NamespaceLookups(static_cast<uint64_t>(std::max(ctxt->nsNr, 0)) / 2, nbAttributes, attributes)) ||
                       !read->budget.chargeCopiedTag(read->main, nbNamespaces, namespaces, nbAttributes, nbDefaulted,
                                                     attributes)))
            return false;
        const xmlNodePtr parent = ctxt->node;
        xmlSAX2StartElementNs(ctx, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes, nbDefaulted,
                              attributes);
        // The document's own elements find every prefix in the tree.
        if (!copied || ctxt->node == parent || !ctxt->node) return true;
        if (!markBoundWhereReferenced(read, ctxt->node, prefix, uri, nbAttributes, attributes)) {
            read->refusal = read->namespaceWarning.empty() ? "Namespace prefix not found" : read->namespaceWarning;
            return false;
        }
        return true;
    });
}

void budgetedCharacters(void* ctx, const xmlChar* ch, int len) {
    budgeted(ctx, [&](BudgetedRead* read) {
        // An entity's characters were paid for by the reference; the node
        // that holds them is one more copied.
        if (inEntityText(ctx, read) ? !read->copyNodes(1)
                                    : read && !read->budget.chargeText(len > 0 ? static_cast<size_t>(len) : 0))
            return false;
        xmlSAX2Characters(ctx, ch, len);
        return true;
    });
}

// Comments, instructions and sections of an entity's text: a node each.
void budgetedComment(void* ctx, const xmlChar* value) {
    budgeted(ctx, [&](BudgetedRead* read) {
        if (inEntityText(ctx, read) && !read->copyNodes(1)) return false;
        xmlSAX2Comment(ctx, value);
        return true;
    });
}

void budgetedInstruction(void* ctx, const xmlChar* target, const xmlChar* data) {
    budgeted(ctx, [&](BudgetedRead* read) {
        if (inEntityText(ctx, read) && !read->copyNodes(1)) return false;
        xmlSAX2ProcessingInstruction(ctx, target, data);
        return true;
    });
}

void budgetedCdata(void* ctx, const xmlChar* value, int len) {
    budgeted(ctx, [&](BudgetedRead* read) {
        if (inEntityText(ctx, read) && !read->copyNodes(1)) return false;
        xmlSAX2CDataBlock(ctx, value, len);
        return true;
    });
}

// The parser reports here a reference to an entity declared nowhere (it lets
// one pass behind an external subset or parameter entity, and would drop it),
// wherever it stands.
void budgetedReference(void* ctx, const xmlChar*) {
    budgeted(ctx, [&](BudgetedRead* read) {
        if (read) read->refusal = kExternalEntityRefusal;
        return false;
    });
}

// Whether an entity's text is read again at each reference in content: any
// that holds markup or a reference, whose names mean what the declarations
// around each reference (and the defaults they take there) make them. Plain
// text means the same everywhere and is copied.
bool readAtEachReference(xmlEntityPtr entity) {
    if (!entity->content) return false;
    for (const xmlChar* p = entity->content; *p; ++p)
        if (*p == '<' || *p == '&') return true;
    return false;
}

// Finds the entity a reference names for the parser, which replaces the
// reference by it. Only the document's own internal entities: an external one
// is never loaded. Each reference the document makes (in content, in a
// value or in a default's value) is charged the text it expands to and each
// reading of an entity's text it takes; references inside an entity's text
// are part of that. The text of an entity that holds markup is read
// again at each reference in content, with the namespaces in scope there, as
// it would be read written out there: libxml2 reads it again when the entity
// holds no nodes of an earlier reading, and its handlers charge what each
// reading makes. An entity of plain text is copied, each copy charged what it
// makes before it is made. The declarations of the internal subset replace
// nothing.
xmlEntityPtr budgetedGetEntity(void* ctx, const xmlChar* name) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    xmlEntityPtr found = nullptr;
    budgeted(ctx, [&](BudgetedRead* read) {
        if (ctxt->inSubset == 0) found = xmlGetPredefinedEntity(name);
        if (found) return true;
        found = ctxt->myDoc ? xmlGetDocEntity(ctxt->myDoc, name) : nullptr;
        if (!found || found->etype == XML_INTERNAL_PREDEFINED_ENTITY) return true;
        if (ctxt->inSubset != 0) {
            // An attribute default's value, read where it is declared.
            if (!read || found->etype != XML_INTERNAL_GENERAL_ENTITY || ctxt != read->main || ctxt->depth != 0)
                return true;
            if (read->budget.chargeSubsetReference(ctxt, found)) return true;
            found = nullptr;
            return false;
        }
        if (found->etype != XML_INTERNAL_GENERAL_ENTITY) {
            found = nullptr;
            if (read) read->refusal = kExternalEntityRefusal;
            return false;
        }
        if (!read) return true;
        read->replaced = true;
        if (ctxt == read->main) {
            if (ctxt->depth != 0 || !ctxt->input || !ctxt->input->base) return true;
            // The parser reads a start tag's attributes again when its input
            // moved meanwhile: a reference is paid for once, where it stands.
            const uint64_t at = static_cast<uint64_t>(ctxt->input->consumed) +
                                static_cast<uint64_t>(ctxt->input->cur - ctxt->input->base);
            if (read->charged && at <= read->chargedUpTo) return true;
            read->charged = true;
            read->chargedUpTo = at;
            if (!read->budget.chargeReference(ctxt, name)) {
                found = nullptr;
                return false;
            }
        }
        // A reference in content whose text is read (not copied) starts a
        // parser context of its own, into which libxml2 copies every
        // namespace declaration in scope where the reference stands.
        const bool reads = !found->children || readAtEachReference(found);
        if (reads && ctxt->instate != XML_PARSER_ATTRIBUTE_VALUE &&
            !read->budget.chargeNamespaceWork(static_cast<uint64_t>(std::max(ctxt->nsNr, 0)) / 2)) {
            found = nullptr;
            return false;
        }
        if (!found->children) return true;
        if (readAtEachReference(found)) {
            // The nodes of the last reading are a copy the entity keeps for
            // itself; none of the document's nodes is among them.
            xmlNodePtr kept = found->children;
            found->children = nullptr;
            found->last = nullptr;
            xmlFreeNodeList(kept);
            return true;
        }
        auto known = read->copies.find(found);
        if (known == read->copies.end()) known = read->copies.emplace(found, costOf(found)).first;
        const CopyCost& copy = known->second;
        if (!read->copyNodes(copy.nodes) || !read->budget.chargeCopy(read->main, found, copy.tree, copy.text)) {
            found = nullptr;
            return false;
        }
        return true;
    });
    return found;
}

// Complaints of the parser's after which the tree would not hold what the
// document says, though the parser goes on: a namespace declaration it
// passes over (a prefix bound to nothing or to a name no declaration may
// bind), an attribute given twice once its prefixes are read (refused with
// the parser's own message), and a reference to an entity declared nowhere,
// which it drops from a value behind an external subset. A prefix declared
// nowhere in scope is read as libxml2 reads it: the name as written, in no
// namespace.
void keepParserRefusal(void* ctx, xmlErrorPtr error) {
    if (!ctx || !error) return;
    auto* read = static_cast<BudgetedRead*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
    if (!read) return;
    if (PastEntityDepth(error)) read->tooDeep = true;
    if (!read->refusal.empty()) return;
    if (error->code == XML_WAR_UNDECLARED_ENTITY) {
        read->refusal = kExternalEntityRefusal;
        // Named in a default: it may be one the internal subset declares later.
        if (static_cast<xmlParserCtxtPtr>(ctx)->inSubset != 0 && error->str1) read->namedEarly = error->str1;
    }
    // As a warning, a prefix the tree builder could not find for an entity's
    // text built apart (bound once the tree is whole).
    else if (error->domain == XML_FROM_NAMESPACE && error->code == XML_NS_ERR_UNDEFINED_NAMESPACE &&
             error->level == XML_ERR_WARNING) {
        if (read->namespaceWarning.empty()) read->namespaceWarning = ParserMessage(error);
    } else if (error->domain == XML_FROM_NAMESPACE &&
               (error->code == XML_NS_ERR_XML_NAMESPACE || error->code == XML_NS_ERR_ATTRIBUTE_REDEFINED))
        read->refusal = ParserMessage(error);
}

// What each prefix means where a walk of the tree stands: the declarations
// of the open elements, kept as the walk goes down and comes back up, so
// that finding one costs its prefix's length whatever the declarations
// around it.
class NamespaceScope {
public:
    // Takes in the declarations the element makes.
    void enter(xmlNodePtr element) {
        frames_.push_back(pushed_.size());
        for (xmlNsPtr ns = element->nsDef; ns; ns = ns->next) {
            if (!ns->href) continue;
            std::vector<xmlNsPtr>& list = bound_[key(ns->prefix)];
            list.push_back(ns);
            pushed_.push_back(&list);
        }
    }
    // Lets go of what the last element entered declared.
    void leave() {
        if (frames_.empty()) return;
        for (size_t i = frames_.back(); i < pushed_.size(); ++i) pushed_[i]->pop_back();
        pushed_.resize(frames_.back());
        frames_.pop_back();
    }
    // The declaration in scope for `prefix` (null: the default namespace);
    // null when there is none.
    xmlNsPtr find(const xmlChar* prefix) const {
        auto found = bound_.find(key(prefix));
        return found == bound_.end() || found->second.empty() ? nullptr : found->second.back();
    }

private:
    // No prefix is empty: the default namespace goes by the empty key.
    static std::string_view key(const xmlChar* prefix) { return prefix ? std::string_view(chars(prefix)) : std::string_view(); }

    std::unordered_map<std::string_view, std::vector<xmlNsPtr>> bound_;
    std::vector<std::vector<xmlNsPtr>*> pushed_;
    std::vector<size_t> frames_;
};

// Binds each node an entity's text put in a namespace declared around the
// reference to the declaration in scope where that node stands, as it is
// bound written out there, and drops the placeholders: one walk of the tree.
// False, with libxml2's words as the reason, where none is in scope (which
// the parser, reading the text there, would have found).
bool bindWhereReferenced(xmlDocPtr doc, std::string& why) {
    std::vector<xmlNsPtr> dropped;
    struct Dropped {
        std::vector<xmlNsPtr>& list;
        ~Dropped() {
            for (xmlNsPtr ns : list) xmlFreeNs(ns);
        }
    } owner{dropped};
    NamespaceScope scope;
    // What `prefix` means at `element`; false for a prefix bound nowhere.
    auto meaning = [&](xmlNodePtr element, const xmlChar* prefix, xmlNsPtr& out) {
        if (prefix && xmlStrEqual(prefix, xchars("xml"))) {
            out = xmlSearchNs(doc, element, prefix);
            return out != nullptr;
        }
        out = scope.find(prefix);
        // xmlns="": no default namespace from there on.
        if (!prefix && out && !*out->href) out = nullptr;
        return out != nullptr || !prefix;
    };
    bool bound = true;
    auto refuse = [&](const xmlChar* prefix) {
        xmlError error{};
        std::string message = std::string("Namespace prefix ") + chars(prefix) + " was not found";
        error.message = const_cast<char*>(message.c_str());
        why = ParserMessage(&error);
        bound = false;
        return false;
    };
    xmlwalk::walkTree(
        doc->children,
        [&](xmlNodePtr cur) {
            if (cur->type != XML_ELEMENT_NODE) return true;
            for (xmlNsPtr* link = &cur->nsDef; *link;) {
                xmlNsPtr ns = *link;
                if (!boundWhereReferenced(ns)) {
                    link = &ns->next;
                    continue;
                }
                *link = ns->next;
                ns->next = nullptr;
                dropped.push_back(ns);
            }
            scope.enter(cur);
            if (boundWhereReferenced(cur->ns)) {
                const xmlChar* prefix = cur->ns->prefix;
                if (!meaning(cur, prefix, cur->ns)) return refuse(prefix);
            }
            for (xmlAttrPtr a = cur->properties; a; a = a->next) {
                if (!boundWhereReferenced(a->ns)) continue;
                const xmlChar* prefix = a->ns->prefix;
                if (!meaning(cur, prefix, a->ns) || !a->ns) return refuse(prefix);
            }
            // An element the walk does not go into lets go of its own at once.
            if (!cur->children) scope.leave();
            return true;
        },
        [&] { scope.leave(); });
    return bound;
}

// An entity declaration of the internal subset, as the tree builder makes it.
void budgetedEntityDecl(void* ctx, const xmlChar* name, int type, const xmlChar* publicId, const xmlChar* systemId,
                        xmlChar* content) {
    budgeted(ctx, [&](BudgetedRead* read) {
        if (read) read->budget.declare(static_cast<xmlParserCtxtPtr>(ctx), name, type, publicId, systemId, content);
        else xmlSAX2EntityDecl(ctx, name, type, publicId, systemId, content);
        return true;
    });
}

// A parameter entity's reference in the internal subset: its text is read
// again, as declarations, at each one.
xmlEntityPtr budgetedGetParameterEntity(void* ctx, const xmlChar* name) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    xmlEntityPtr found = nullptr;
    budgeted(ctx, [&](BudgetedRead* read) {
        found = SubsetParameterEntity(ctxt, name);
        if (!read || !found || read->budget.chargeParameterReference(read->main, found)) return true;
        found = nullptr;
        return false;
    });
    return found;
}

// Lets go of the nodes libxml2 keeps in an entity's declaration, a copy of
// what its last reference made: they stand outside the document's tree.
void dropKeptCopies(xmlDocPtr doc) {
    xmlHashTablePtr entities = doc->intSubset ? static_cast<xmlHashTablePtr>(doc->intSubset->entities) : nullptr;
    if (!entities) return;
    xmlHashScan(
        entities,
        [](void* payload, void*, const xmlChar*) {
            auto* entity = static_cast<xmlEntityPtr>(payload);
            if (!entity->children || entity->children->parent != reinterpret_cast<xmlNodePtr>(entity)) return;
            xmlNodePtr kept = entity->children;
            entity->children = nullptr;
            entity->last = nullptr;
            xmlFreeNodeList(kept);
        },
        nullptr);
}

// Joins each run of adjacent text nodes, and each of adjacent CDATA
// sections, into its first, as the parser joins them in a document written
// out: neighbouring references leave them apart. Each character is copied
// once; an element's children are joined before the walk goes into them.
bool joinAdjacentText(xmlDocPtr doc) {
    std::string joined;
    bool ok = true;
    auto joinChildren = [&](xmlNodePtr parent) {
        for (xmlNodePtr first = parent->children; first; first = first->next) {
            if (first->type != XML_TEXT_NODE && first->type != XML_CDATA_SECTION_NODE) continue;
            if (!first->next || first->next->type != first->type) continue;
            joined.assign(first->content ? chars(first->content) : "");
            while (first->next && first->next->type == first->type) {
                xmlNodePtr next = first->next;
                if (next->content) joined += chars(next->content);
                xmlUnlinkNode(next);
                xmlFreeNode(next);
            }
            if (joined.size() > static_cast<size_t>(INT_MAX)) ok = false;
            xmlNodeSetContentLen(first, xchars(joined.c_str()), static_cast<int>(joined.size()));
            if (!first->content) ok = false;
        }
    };
    xmlwalk::walkTree(
        doc->children,
        [&](xmlNodePtr cur) {
            if (cur->type == XML_ELEMENT_NODE) joinChildren(cur);
            return ok;
        },
        [] {});
    return ok;
}

// The IDs of the tree as the parser registers those of a document written
// out: each element's ID attributes (declared ID by the internal subset, or
// xml:id) in document order, the first of a value winning. Nodes an entity's
// text made were registered as they were read, copies kept apart included.
void registerIds(xmlDocPtr doc) {
    if (doc->ids) xmlFreeIDTable(static_cast<xmlIDTablePtr>(doc->ids));
    doc->ids = nullptr;
    xmlwalk::walkTree(
        doc->children,
        [&](xmlNodePtr cur) {
            if (cur->type != XML_ELEMENT_NODE) return true;
            for (xmlAttrPtr a = cur->properties; a; a = a->next) {
                if (a->atype == XML_ATTRIBUTE_ID) a->atype = static_cast<xmlAttributeType>(0);
                if (!xmlIsID(doc, cur, a)) continue;
                // The parser registers a value held in one text node.
                if (!a->children || a->children->type != XML_TEXT_NODE || a->children->next) continue;
                const xmlChar* value = a->children->content;
                if (value && *value) xmlAddID(nullptr, doc, value, a);
            }
            return true;
        },
        [] {});
}

}  // namespace

const char kExternalEntityRefusal[] =
    "the document refers to an entity that is not declared in its internal subset; external entities are never "
    "loaded";

const char kEntityBeforeDeclarationRefusal[] =
    "an attribute default of the document refers to an entity before its declaration";

bool DeclaredLater(xmlDocPtr doc, const std::string& name) {
    xmlEntityPtr e = doc ? xmlGetDocEntity(doc, xchars(name.c_str())) : nullptr;
    return e && e->etype == XML_INTERNAL_GENERAL_ENTITY;
}

const char kExpansionRefusal[] =
    "the document's attribute defaults or entity references expand it past its bound (16 characters for each of "
    "its own)";

const char kReadingsRefusal[] =
    "the document's attribute defaults or entity references expand it past its bound for reading entity texts (16 "
    "for each of its characters; each reading, an empty one included, costs 16 and one more for each 256 "
    "namespace declarations in scope)";

static_assert(kExpansionPerUnit == 16 && kTreeGrowthPerTreeByte == 8 && kTreeGrowthPerByteRead == 16 &&
                  kTreeGrowthRoom == uint64_t(1) << 20 && kExpandedNodesPerUnit == 1 && kExpandedNodesRoom == 65536 &&
                  kEntityReadingCost == 16 && kReadingsPerUnit == 16 && kDeclarationsPerReadingUnit == 256 &&
                  kParserEntityDepth == 40,
              "the reasons below name the bounds");

const char kEntityLoopRefusal[] = "an entity of the document refers to itself, directly or through others";

const char kEntityDepthRefusal[] =
    "the document's entity references nest deeper than the parser reads them (40 levels: two for each reference "
    "in content, one for each in a value)";

const char kParserAmplificationRefusal[] =
    "the document's entity references are read more often than the parser's own measure allows for a document of "
    "its size";

bool PastEntityDepth(const xmlError* error) {
    if (!error || error->code != XML_ERR_ENTITY_LOOP || !error->ctxt) return false;
    return static_cast<const xmlParserCtxt*>(error->ctxt)->depth >= kParserEntityDepth;
}

const char kTreeGrowthRefusal[] =
    "the document's attribute defaults or entity references grow its tree past its bound (8 bytes for each byte "
    "of what it writes, 16 for each byte read, and 1 MiB more)";

const char kCopiedNodesRefusal[] =
    "the document's attribute defaults or entity references copy more nodes than its bound allows (one for each "
    "of its characters, and 65536 more)";

bool NamespaceMeanings::meaning(const xmlChar* value, const xmlChar*& out) {
    out = value;
    if (!value || !xmlStrchr(value, '&')) return true;
    auto known = expanded_.find(value);
    if (known == expanded_.end()) {
        std::string text;
        for (const xmlChar* p = value; *p; ++p) {
            if (*p != '&') {
                text += static_cast<char>(*p);
                continue;
            }
            if (xmlStrncmp(p, xchars("&#38;"), 5) != 0) return false;
            text += '&';
            p += 4;
        }
        known = expanded_.emplace(value, std::move(text)).first;
    }
    out = xchars(known->second.c_str());
    return true;
}

const xmlChar* NamespaceMeanings::of(const xmlChar* value) const {
    if (!value || expanded_.empty()) return value;
    auto known = expanded_.find(value);
    return known == expanded_.end() ? value : xchars(known->second.c_str());
}

bool MarkupWithinBounds(std::u16string_view body, std::string& why) {
    const size_t n = body.size();
    auto past = [&](std::u16string_view what, size_t from) {
        size_t at = body.find(what, from);
        return at == std::u16string_view::npos ? n : at + what.size();
    };
    auto refuse = [&](const char* where) {
        why = std::string(where) + " more than " + std::to_string(kMaxAttributesPerElement) +
              " attributes and namespace declarations";
        return false;
    };
    size_t i = 0;
    while (i < n) {
        size_t lt = body.find(u'<', i);
        if (lt == std::u16string_view::npos) break;
        i = lt + 1;
        if (i >= n) break;
        const char16_t c = body[i];
        if (c == u'?') {
            i = past(u"?>", i + 1);
        } else if (c == u'/') {
            i = past(u">", i + 1);
        } else if (body.compare(i, 3, u"!--") == 0) {
            i = past(u"-->", i + 3);
        } else if (body.compare(i, 8, u"![CDATA[") == 0) {
            i = past(u"]]>", i + 8);
        } else if (c == u'!') {
            // A document type declaration: its literals, comments and
            // instructions passed over, its internal subset in brackets.
            int depth = 0;
            ++i;
            while (i < n) {
                const char16_t d = body[i];
                if (d == u'"' || d == u'\'') {
                    size_t close = body.find(d, i + 1);
                    if (close == std::u16string_view::npos) close = n;
                    // An element in an entity's text has an equals sign (or a
                    // character reference for one) per attribute.
                    size_t signs = 0;
                    for (size_t k = i + 1; k < close; ++k)
                        if (body[k] == u'=' || (body[k] == u'&' && k + 1 < close && body[k + 1] == u'#')) ++signs;
                    if (signs > kMaxAttributesPerElement) return refuse("a literal of the document type declaration holds");
                    i = close + 1;
                } else if (body.compare(i, 4, u"<!--") == 0) {
                    i = past(u"-->", i + 4);
                } else if (body.compare(i, 2, u"<?") == 0) {
                    i = past(u"?>", i + 2);
                } else {
                    ++i;
                    if (d == u'[') ++depth;
                    else if (d == u']') --depth;
                    else if (d == u'>' && depth <= 0) break;
                }
            }
        } else {
            size_t values = 0;
            while (i < n) {
                const char16_t d = body[i];
                if (d == u'"' || d == u'\'') {
                    ++values;
                    size_t close = body.find(d, i + 1);
                    i = close == std::u16string_view::npos ? n : close + 1;
                } else if (d == u'>' || d == u'<') {
                    break;
                } else {
                    ++i;
                }
            }
            if (values > kMaxAttributesPerElement) return refuse("an element has");
        }
    }
    return true;
}

size_t OutputLimit(size_t units) {
    const uint64_t limit = kOutputPerUnit * static_cast<uint64_t>(units) + kOutputRoom;
    return limit > SIZE_MAX / 4 ? SIZE_MAX / 4 : static_cast<size_t>(limit);
}

std::string OutputRefusal(size_t limit) {
    return "the output would be longer than " + std::to_string(limit) + " bytes, " +
           std::to_string(kOutputPerUnit) + " for each character of the document and " +
           std::to_string(kOutputRoom >> 20) + " MiB more";
}

xmlDocPtr readUtf16(xmlParserCtxtPtr ctxt, std::u16string_view head, std::u16string_view body, std::string* why) {
    if (head.size() + body.size() > static_cast<size_t>(INT_MAX) / 2) return nullptr;
    std::string reason;
    auto refuse = [&]() -> xmlDocPtr {
        if (why) *why = reason;
        return nullptr;
    };
    if (!MarkupWithinBounds(body, reason)) return refuse();
    Utf16Pieces pieces{{head, body}};
    const size_t units = head.size() + body.size();
    BudgetedRead read(ctxt, units);
    void* savedPrivate = ctxt->_private;
    ctxt->_private = &read;
    if (ctxt->sax) {
        if (ctxt->sax->startElementNs == xmlSAX2StartElementNs) ctxt->sax->startElementNs = budgetedStartElement;
        if (ctxt->sax->characters == xmlSAX2Characters) ctxt->sax->characters = budgetedCharacters;
        if (ctxt->sax->ignorableWhitespace == xmlSAX2Characters) ctxt->sax->ignorableWhitespace = budgetedCharacters;
        if (ctxt->sax->comment == xmlSAX2Comment) ctxt->sax->comment = budgetedComment;
        if (ctxt->sax->processingInstruction == xmlSAX2ProcessingInstruction)
            ctxt->sax->processingInstruction = budgetedInstruction;
        if (ctxt->sax->cdataBlock == xmlSAX2CDataBlock) ctxt->sax->cdataBlock = budgetedCdata;
        if (ctxt->sax->reference == xmlSAX2Reference) ctxt->sax->reference = budgetedReference;
        if (ctxt->sax->getEntity == xmlSAX2GetEntity) ctxt->sax->getEntity = budgetedGetEntity;
        if (ctxt->sax->entityDecl == xmlSAX2EntityDecl) ctxt->sax->entityDecl = budgetedEntityDecl;
        if (ctxt->sax->getParameterEntity == internalParameterEntity)
            ctxt->sax->getParameterEntity = budgetedGetParameterEntity;
        if (ctxt->sax->serror == silentStructuredError) ctxt->sax->serror = keepParserRefusal;
    }
    // Every reference is replaced as the document is read: the tree holds
    // what the document says, and a namespace declaration's value is judged
    // (and bound) as the parser judges one written out.
    xmlDocPtr doc = xmlCtxtReadIO(ctxt, &Utf16Pieces::read, nullptr, &pieces, nullptr, "UTF-16",
                                  kSafeParseOptions | XML_PARSE_NOENT);
    ctxt->_private = savedPrivate;
    struct DocOwner {
        xmlDocPtr doc;
        ~DocOwner() {
            if (doc) xmlFreeDoc(doc);
        }
    } owner{doc};
    if (read.error) std::rethrow_exception(read.error);
    // libxml2 stops expansions it finds amplified past its own measure.
    if (read.budget.exhausted() || ctxt->errNo == XML_ERR_ENTITY_LOOP) {
        reason = read.budget.exhausted() ? read.budget.refusal()
                 : read.tooDeep          ? kEntityDepthRefusal
                                         : kParserAmplificationRefusal;
        return refuse();
    }
    if (!read.refusal.empty()) {
        reason = read.refusal;
        if (!read.namedEarly.empty() && DeclaredLater(doc, read.namedEarly)) reason = kEntityBeforeDeclarationRefusal;
        return refuse();
    }
    // An entity's text that refers to one declared nowhere fails to parse
    // even behind an external subset or parameter entity, where the same
    // reference written in the document is let pass (and refused above).
    if (ctxt->errNo == XML_ERR_UNDECLARED_ENTITY && (ctxt->hasExternalSubset || ctxt->hasPErefs)) {
        reason = kExternalEntityRefusal;
        return refuse();
    }
    // A document the parser had to complain about is not a well-formed one.
    if (!doc || !ctxt->wellFormed) return nullptr;
    if (read.placeholders && !bindWhereReferenced(doc, reason)) return refuse();
    // What the tree holds for references is then what the document means
    // written out: no copy apart from it, text joined, IDs registered anew.
    if (read.replaced) {
        dropKeptCopies(doc);
        if (!joinAdjacentText(doc)) throw std::bad_alloc();
        registerIds(doc);
    }
    owner.doc = nullptr;
    return doc;
}

}  // namespace marten_xml

namespace {

// Reads a whole document through a fresh parser context whose options are
// set here, not inherited from libxml2's process-wide defaults.
xmlDocPtr readPieces(std::u16string_view head, std::u16string_view body, std::string& why) {
    xmlParserCtxtPtr ctxt = marten_xml::newSafeParserCtxt();
    if (!ctxt) return nullptr;
    struct ContextOwner {
        xmlParserCtxtPtr ctxt;
        ~ContextOwner() { xmlFreeParserCtxt(ctxt); }
    } owner{ctxt};
    return marten_xml::readUtf16(ctxt, head, body, &why);
}

}  // namespace

XMLDocHolder::~XMLDocHolder() {
    if (doc_) xmlFreeDoc(doc_);
}

bool XMLDocHolder::adopt(xmlDocPtr doc) {
    if (doc_) xmlFreeDoc(doc_);
    doc_ = doc;
    if (!doc_) units_ = 0;
    return doc_ != nullptr;
}

bool XMLDocHolder::read(std::u16string_view head, std::u16string_view body) {
    refusal_.clear();
    // An allocation that fails in the middle leaves no document, and is the
    // caller's to report.
    adopt(nullptr);
    if (head.size() + body.size() > static_cast<size_t>(INT_MAX) / 2) return false;
    units_ = head.size() + body.size();
    return adopt(readPieces(head, body, refusal_));
}

bool XMLDocHolder::parseUtf16(std::u16string_view text) {
    if (text.empty()) return false;
    LIBXML_TEST_VERSION
    return read({}, text);
}

bool XMLDocHolder::parseUtf16Document(std::u16string_view body) {
    return parseUtf16Pieces(kUtf16Declaration, body);
}

bool XMLDocHolder::parseUtf16Pieces(std::u16string_view head, std::u16string_view body) {
    if (head.empty() && body.empty()) return false;
    LIBXML_TEST_VERSION
    return read(head, body);
}

bool XMLDocHolder::parseWide(const wchar_t* text) {
    if (!text) return false;
    LIBXML_TEST_VERSION
    // libxml2 detects four-byte text only when it starts with "<"; as UTF-16
    // units the text reads the same for any first character, and agrees with
    // the UTF-16 declaration that callers prepend.
    std::u16string units = marten_xml::Utf8ToUtf16(marten_xml::WideToUtf8(std::wstring(text)));
    if (units.empty()) return adopt(nullptr);
    return parseUtf16(units);
}

void XMLDocHolder::createDocument() {
    if (doc_) throw XMLDocException(5, 0);
    doc_ = xmlNewDoc(xchars("1.0"));
    if (!doc_) throw XMLDocException(5, 0);
}

XMLNodeRef XMLDocHolder::newElement(const char* name, xmlNsPtr ns, const char* text) {
    return xmlNewDocNode(doc_, ns, xchars(name), text ? xchars(text) : nullptr);
}

XMLNodeRef XMLDocHolder::newElement(const char* name, xmlNsPtr ns, const std::string& text) {
    return newElement(name, ns, text.c_str());
}

XMLNodeRef XMLDocHolder::newElement(const char* name, xmlNsPtr ns, const std::u16string& text) {
    std::string utf8 = marten_xml::Utf16ToUtf8(text);
    return newElement(name, ns, utf8.c_str());
}

void XMLDocHolder::setRoot(XMLNodeRef node) {
    if (doc_ && node) xmlDocSetRootElement(doc_, node.get());
}

XMLNodeRef XMLDocHolder::root() const { return doc_ ? xmlDocGetRootElement(doc_) : nullptr; }

XMLNodeRef XMLDocHolder::findByName(const char* name) const {
    if (!doc_ || !name) return nullptr;
    // Document order, without recursion: a deep document cannot exhaust the stack.
    xmlNodePtr found = nullptr;
    xmlwalk::walkTree(
        doc_->children,
        [&](xmlNodePtr cur) {
            // CDATA sections and some other nodes carry no name: they never match.
            // The document type declaration carries the root's name but is no
            // node of the content.
            if (cur->name && cur->type != XML_DTD_NODE && xmlStrEqual(cur->name, xchars(name))) found = cur;
            return !found;
        },
        [] {});
    return found;
}

XMLNodeRef XMLDocHolder::findByAttribute(const char* value, const char* attribute) const {
    if (!doc_ || !value || !attribute) return nullptr;
    if (xmlValidateQName(xchars(attribute), 0) != 0) throw XMLDocException(3, 0);
    std::string name(attribute);
    std::string prefix;
    auto colon = name.find(':');
    if (colon != std::string::npos) {
        prefix = name.substr(0, colon);
        name = name.substr(colon + 1);
    }
    xmlNodePtr found = nullptr;
    xmlwalk::walkTree(
        xmlDocGetRootElement(doc_),
        [&](xmlNodePtr cur) {
            if (cur->type != XML_ELEMENT_NODE) return true;
            for (xmlAttrPtr a = cur->properties; a && !found; a = a->next) {
                if (!xmlStrEqual(a->name, xchars(name.c_str()))) continue;
                if (prefix.empty() ? a->ns != nullptr
                                   : (!a->ns || !a->ns->prefix ||
                                      !xmlStrEqual(a->ns->prefix, xchars(prefix.c_str()))))
                    continue;
                xmlChar* v = xmlNodeListGetString(doc_, a->children, 1);
                bool match = v ? xmlStrEqual(v, xchars(value)) : *value == '\0';
                if (v) xmlFree(v);
                if (match) found = cur;
            }
            return !found;
        },
        [] {});
    return found;
}

std::u16string XMLDocHolder::serializeUtf16() const {
    if (!doc_) return {};
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc_, &mem, &size, "UTF-16");
    std::u16string out;
    if (mem && size >= 2) {
        out.resize(static_cast<size_t>(size) / 2);
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<char16_t>(mem[2 * i] | (mem[2 * i + 1] << 8));
    }
    if (mem) xmlFree(mem);
    return out;
}

std::u16string serializeNodeUtf16(const XMLDocHolder& holder, XMLNodeRef node) {
    if (!node) return {};
    xmlInitParser();
    xmlOutputBufferPtr buf = xmlAllocOutputBuffer(nullptr);
    if (!buf) return {};
    xmlDocPtr doc = holder.doc() ? holder.doc() : node.get()->doc;
    xmlNodeDumpOutput(buf, doc, node.get(), 0, 0, "UTF-16");
    xmlOutputBufferFlush(buf);
    std::u16string out = marten_xml::Utf8ToUtf16(
        reinterpret_cast<const char*>(xmlOutputBufferGetContent(buf)), xmlOutputBufferGetSize(buf));
    xmlOutputBufferClose(buf);
    return out;
}

namespace {
xmlAttrPtr idAttribute(XMLNodeRef node) {
    if (!node || node.get()->type != XML_ELEMENT_NODE) return nullptr;
    for (xmlAttrPtr a = node.get()->properties; a; a = a->next)
        if (xmlStrEqual(a->name, xchars("Id"))) return a;
    return nullptr;
}
}  // namespace

std::string getIdAttribute(XMLNodeRef node) {
    xmlAttrPtr a = idAttribute(node);
    if (!a) return {};
    xmlChar* v = xmlNodeListGetString(a->doc, a->children, 1);
    std::string out = v ? chars(v) : "";
    if (v) xmlFree(v);
    return out;
}

std::string getIdAttributePrefix(XMLNodeRef node) {
    xmlAttrPtr a = idAttribute(node);
    if (!a || !a->ns || !a->ns->prefix) return {};
    return chars(a->ns->prefix);
}

xmlNsPtr XMLNodeRef::declareNamespace(const char* prefix, const char* uri) {
    if (!node_) return nullptr;
    xmlNsPtr ns = xmlNewNs(node_, xchars(uri), xchars(prefix));
    xmlSetNs(node_, ns);
    return ns;
}

XMLNodeRef XMLNodeRef::addChild(XMLNodeRef child) {
    if (!node_ || !child) return nullptr;
    return xmlAddChild(node_, child.get());
}

xmlAttrPtr XMLNodeRef::setAttribute(const char* name, const char* value) {
    if (!node_ || node_->type != XML_ELEMENT_NODE) return nullptr;
    return xmlNewProp(node_, xchars(name), xchars(value));
}

void XMLNodeRef::setText(const char* text) {
    if (node_) xmlNodeSetContent(node_, xchars(text));
}

XMLNodeRef XMLNodeRef::deepCopy() const {
    return node_ ? xmlCopyNode(node_, 1) : nullptr;
}
