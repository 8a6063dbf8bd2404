#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

// A node of a document held by an XMLDocHolder. Owns nothing: nodes belong to
// their document, or to whoever created them until they are attached.
class XMLNodeRef {
public:
    XMLNodeRef() = default;
    XMLNodeRef(xmlNodePtr node) : node_(node) {}  // NOLINT: a handle, converts freely

    xmlNodePtr get() const { return node_; }
    explicit operator bool() const { return node_ != nullptr; }
    bool operator==(const XMLNodeRef& other) const { return node_ == other.node_; }
    bool operator!=(const XMLNodeRef& other) const { return node_ != other.node_; }

    // Declares prefix -> uri on this node and puts the node into that namespace.
    // A prefix the node already declares is refused by the library: nothing is
    // declared and the node ends up in no namespace.
    xmlNsPtr declareNamespace(const char* prefix, const char* uri);
    // Appends child as the last child; returns it.
    XMLNodeRef addChild(XMLNodeRef child);
    // Adds a new attribute to an element (an existing one of that name stays).
    xmlAttrPtr setAttribute(const char* name, const char* value);
    // Replaces the content; entity and character references in text are resolved.
    void setText(const char* text);
    // A recursive copy with attributes and descendants, attached to nothing.
    XMLNodeRef deepCopy() const;

private:
    xmlNodePtr node_ = nullptr;
};

// Owns one libxml2 document (or none). Parsing never loads external entities,
// DTDs or anything over the network, whatever the process-wide libxml2
// defaults say: libmarten runs inside another program.
class XMLDocHolder {
public:
    XMLDocHolder() = default;
    ~XMLDocHolder();
    XMLDocHolder(const XMLDocHolder&) = delete;
    XMLDocHolder& operator=(const XMLDocHolder&) = delete;

    xmlDocPtr doc() const { return doc_; }
    // The length in UTF-16 units of the text the document was read from (0
    // for a document built here), which bounds what its forms may write.
    size_t units() const { return units_; }
    // Why the last parse gave no document, when it was refused for a reason
    // of its own rather than for not being well-formed; else empty.
    const std::string& refusal() const { return refusal_; }

    // Parses UTF-16 text (host byte order) as a whole document. Empty text:
    // false without parsing. Never throws.
    bool parseUtf16(std::u16string_view text);
    // The same for a body that carries no XML declaration of its own: it is
    // read after a UTF-16 one, as if the two were one text. Both are read in
    // place, a piece at a time.
    bool parseUtf16Document(std::u16string_view body);
    bool parseUtf16Pieces(std::u16string_view head, std::u16string_view body);
    // Parses NUL-terminated 32-bit wide text. Null: false.
    bool parseWide(const wchar_t* text);

    // Creates an empty version "1.0" document; throws XMLDocException 5 when
    // the holder already has one.
    void createDocument();

    // A new, unattached element of this holder's document (or of no document).
    // The content is parsed for entity and character references, so it must
    // arrive escaped.
    XMLNodeRef newElement(const char* name, xmlNsPtr ns = nullptr, const char* text = nullptr);
    XMLNodeRef newElement(const char* name, xmlNsPtr ns, const std::string& text);
    XMLNodeRef newElement(const char* name, xmlNsPtr ns, const std::u16string& text);

    void setRoot(XMLNodeRef node);
    XMLNodeRef root() const;

    // First node in document order whose name equals name. Nodes without a
    // name (CDATA sections) are passed over.
    XMLNodeRef findByName(const char* name) const;
    // First element that carries attribute `attribute` with exactly `value`.
    // A name with a prefix matches an attribute in a namespace bound to that
    // prefix; a name without one matches an attribute in no namespace. The
    // value is compared as given (no expression is built from it). An
    // attribute name that is not a qualified name raises XMLDocException 3.
    XMLNodeRef findByAttribute(const char* value, const char* attribute) const;

    // The whole document through the UTF-16 encoder: byte-order mark,
    // declaration, document, final line feed.
    std::u16string serializeUtf16() const;

private:
    bool adopt(xmlDocPtr doc);
    bool read(std::u16string_view head, std::u16string_view body);

    xmlDocPtr doc_ = nullptr;
    size_t units_ = 0;
    std::string refusal_;
};

// The node and its subtree in one line, no declaration, non-ASCII characters
// unescaped, empty elements as empty-element tags.
std::u16string serializeNodeUtf16(const XMLDocHolder& holder, XMLNodeRef node);

// Value of the node's attribute named "Id" (any namespace); empty when none.
std::string getIdAttribute(XMLNodeRef node);
// Namespace prefix of that attribute; empty when none.
std::string getIdAttributePrefix(XMLNodeRef node);

namespace marten_xml {
// Parser options used for every document: no DTD loading, no network, and
// no reliance on process-wide defaults (a document read into a tree adds
// entity substitution: readUtf16). Attribute
// defaults that the document's own internal subset declares are applied, as
// the event-driven transforms (which always see them) apply them: every form
// made of one document then carries the same attributes. An external subset
// is never read, so its defaults never apply.
constexpr int kSafeParseOptions = XML_PARSE_NONET | XML_PARSE_DTDATTR;

// Sets a parser context to the safe options, overriding whatever it copied
// from libxml2's process-wide defaults.
void applySafeOptions(xmlParserCtxtPtr ctxt);

// The parameter entity a reference in the document type declaration names:
// one of the document's own (internal) ones, or for one declared outside the
// text (SYSTEM or PUBLIC) an empty stand-in, so that the reference is skipped
// as by a parser that may not load anything; null when it is not declared.
xmlEntityPtr SubsetParameterEntity(xmlParserCtxtPtr ctxt, const xmlChar* name);

// A parser context with the safe options and silenced messages; the caller
// frees it (xmlFreeParserCtxt).
xmlParserCtxtPtr newSafeParserCtxt();

// Reads UTF-16 text given as two pieces (head, then body) through a context
// set up by the caller, without copying the text whole. The document, when
// the context builds one, the text is well-formed, its markup within its
// bounds (MarkupWithinBounds) and its attribute defaults and entities within
// their budget (below), with every reference to an internal entity replaced
// by the entity's content as it is read, each copy meaning what the same
// text written out where it stands means (its namespaces, the defaults it
// takes there, its text joined with its neighbours' and its IDs registered
// in document order, the first of a value winning), and no copy kept apart
// from the tree; else null, with the reason in `why` when it was refused for
// one. A prefix declared nowhere in scope is read as libxml2 reads it: the
// name as written, in no namespace.
xmlDocPtr readUtf16(xmlParserCtxtPtr ctxt, std::u16string_view head, std::u16string_view body,
                    std::string* why = nullptr);

// libxml2 takes time with the square of the attributes and namespace
// declarations of one start tag (it compares each with those before it), and
// so do the canonicalizers that sort them. No honest element comes near this
// many; a text that has one is refused before it is parsed. The same bound
// holds for each literal of a document type declaration, whose entities could
// hold such an element.
constexpr size_t kMaxAttributesPerElement = 10000;
// True when no start tag of the text (read as XML markup: comments, sections,
// instructions and declarations passed over) has more quoted values than
// that; else false with the reason in `why`.
bool MarkupWithinBounds(std::u16string_view body, std::string& why);

// What a form made of a document (a canonical form, the SMEV normal form) may
// write: kOutputPerUnit bytes per UTF-16 unit of the document, plus
// kOutputRoom. Honest documents write about their own size, a few times it
// where many elements each declare a long namespace URI again; a form past
// this is refused as it is written, never made whole first.
constexpr uint64_t kOutputPerUnit = 32;
constexpr uint64_t kOutputRoom = uint64_t(16) << 20;
size_t OutputLimit(size_t units);
// The reason given for an output refused at `limit` bytes.
std::string OutputRefusal(size_t limit);

// A reference puts the nodes of the entity's text in its place (read again
// there, or copied for plain text): those nodes may add at most
// kExpandedNodesPerUnit nodes per UTF-16 unit of the document plus
// kExpandedNodesRoom.
constexpr uint64_t kExpandedNodesPerUnit = 1;
constexpr uint64_t kExpandedNodesRoom = 65536;

// What a namespace declaration's value means, for the parser's text of it
// when it reads without entity substitution: a literal ampersand is handed
// over as the reference "&#38;". Each value is read once and kept: an
// element or attribute in that namespace carries the same text, which finds
// it again. False for a value holding any other reference, which is the
// tree's to read.
class NamespaceMeanings {
public:
    bool meaning(const xmlChar* value, const xmlChar*& out);
    // The meaning of a namespace URI the parser hands over with an element
    // or attribute: the declaration's it came from.
    const xmlChar* of(const xmlChar* value) const;

private:
    std::unordered_map<const xmlChar*, std::string> expanded_;
};

// The reasons given when a document's budget (below) is spent, one for each
// of its bounds: the characters it expands to, the work of reading its
// entities' texts, what its tree grows by, the nodes its entity references
// copy; and when it refers to an entity that is not one of its own internal
// ones.
extern const char kExpansionRefusal[];
extern const char kReadingsRefusal[];
extern const char kTreeGrowthRefusal[];
extern const char kCopiedNodesRefusal[];
extern const char kExternalEntityRefusal[];
// The reasons given when an entity's text refers to the entity itself, and
// when references nest deeper than libxml2 reads them (kParserEntityDepth
// of its levels: a reference in content takes two, one in a value one).
extern const char kEntityLoopRefusal[];
extern const char kEntityDepthRefusal[];
// The reason given when libxml2 stops reading references by its own measure
// of how often a document's entities are read.
extern const char kParserAmplificationRefusal[];
constexpr int kParserEntityDepth = 40;
// Whether a parser's complaint of an entity loop came from its depth limit
// (rather than its own measure of amplification): the context that raised it.
bool PastEntityDepth(const xmlError* error);
// The reason given when an attribute default refers to an entity that the
// internal subset declares only after it (libxml2 lets that pass behind a
// parameter entity reference, and drops the reference), and whether `name`
// is one of the document's internal entities.
extern const char kEntityBeforeDeclarationRefusal[];
bool DeclaredLater(xmlDocPtr doc, const std::string& name);

// Hands a parser a document as UTF-8 converted a piece at a time from the
// caller's UTF-16, behind a head of its own (an XML declaration without an
// encoding): libxml2's own decoder is slower and would first copy the whole
// text. A lone surrogate ends the text and marks it `invalid`; a text read to
// its end leaves `body` empty.
struct Utf8Pieces {
    std::string_view head;
    std::u16string_view body;
    bool invalid = false;

    // An xmlInputReadCallback over a Utf8Pieces.
    static int read(void* context, char* buffer, int len);
};

// Swallows libxml2's messages for one context instead of printing them.
void silentStructuredError(void*, xmlErrorPtr);
// A parser's message as a reason: without its line end, cut short past a
// few hundred bytes.
std::string ParserMessage(const xmlError* error);

// What a document's internal subset makes of a small text: attribute
// defaults are copied into every element they apply to, and entity
// references stand in the tree for their whole replacement text, which every
// form made of the tree (canonical forms, string values) writes out again at
// each reference. Two measures bound that growth while a document is read:
//  - the tree: each defaulted attribute (and each namespace declaration,
//    see charge) grows it by what the tree spends on one, about
//    kDefaultedAttributeCost bytes, plus its name and value. That growth may
//    reach kTreeGrowthPerTreeByte times what the written document builds
//    (its elements, attributes, text and references, charged alike), and
//    kTreeGrowthPerByteRead times the bytes of the text read so far (a
//    namespace declaration, which cannot be told from a defaulted one, pays
//    for itself that way), plus kTreeGrowthRoom: an ordinary DTD defaults a
//    few attributes of an element, however small the element is written;
//  - the text: the characters that defaulted values and entity references
//    (expanded as far as they nest, less the reference itself) add to the
//    document may reach kExpansionPerUnit per UTF-16 unit of the document,
//    plus kExpansionRoom. libxml2 (2.9) bounds nested expansion only, not a
//    large replacement text referenced many times, which its tree keeps as
//    references;
//  - the readings: the parser reads an entity's text again at each
//    reference, nested ones included, through a parser context of its own,
//    and one that makes nothing costs that reading all the same. Each
//    reading costs kEntityReadingCost, and one more for each
//    kDeclarationsPerReadingUnit namespace declarations in scope where it
//    stands (libxml2 copies every one into the new context, at about a
//    two-hundredth of a reading's own cost each), and so does each start tag
//    it reads, for each of its names that is looked up among them.
//    That work may reach kReadingsPerUnit per UTF-16 unit of the document,
//    plus kReadingsRoom: a bound apart from the text's, so that short
//    references keep the text's bound whole.
// Past any of them the document is not read.
constexpr uint64_t kDefaultedAttributeCost = 272;
constexpr uint64_t kDefaultedNamespaceCost = 128;
constexpr uint64_t kWrittenElementCost = 128;
constexpr uint64_t kWrittenTextCost = 32;
constexpr uint64_t kTreeGrowthPerTreeByte = 8;
constexpr uint64_t kTreeGrowthPerByteRead = 16;
constexpr uint64_t kTreeGrowthRoom = uint64_t(1) << 20;
constexpr uint64_t kExpansionPerUnit = 16;
constexpr uint64_t kExpansionRoom = uint64_t(64) << 10;
constexpr uint64_t kEntityReadingCost = 16;
constexpr uint64_t kReadingsPerUnit = 16;
constexpr uint64_t kReadingsRoom = uint64_t(64) << 10;
constexpr uint64_t kDeclarationsPerReadingUnit = 256;

// What libxml2 goes through to find what the names of one start tag are
// bound to, with `inScope` namespace declarations in scope (an element's own
// included): all of them at most, for the element's name and for each
// prefixed attribute's.
uint64_t NamespaceLookups(uint64_t inScope, int nbAttributes, const xmlChar** attributes);

class ExpansionBudget {
public:
    explicit ExpansionBudget(size_t documentUnits)
        : textLeft_(kExpansionPerUnit * documentUnits + kExpansionRoom),
          readingsLeft_(kReadingsPerUnit * documentUnits + kReadingsRoom) {}

    // Charges one start tag as the parser reports it to a namespace-aware
    // handler; false once the document has spent its budget. Defaulted
    // namespace declarations cannot be told from written ones, so in a
    // document that declares defaults all are charged: a written one takes
    // at least ten bytes of the text read, which pays for it.
    bool charge(xmlParserCtxtPtr ctxt, int nbNamespaces, const xmlChar** namespaces, int nbAttributes,
                int nbDefaulted, const xmlChar** attributes);
    // Charges a start tag of an entity's text, read again where a reference
    // stands: nothing the document writes, every attribute and declaration
    // it makes is growth, and the characters of its defaults are added to
    // the entity's text, which the reference paid for.
    bool chargeCopiedTag(xmlParserCtxtPtr ctxt, int nbNamespaces, const xmlChar** namespaces, int nbAttributes,
                         int nbDefaulted, const xmlChar** attributes);
    // Character data the document writes.
    bool chargeText(size_t bytes);
    // A reference the document makes to the named general entity, in
    // content or in a value: the text it expands to and every reading of an
    // entity's text it causes.
    bool chargeReference(xmlParserCtxtPtr ctxt, const xmlChar* name);
    // The same for a reference in the internal subset (an attribute
    // default's value, read once where it is declared) and for a parameter
    // entity's reference there, read anew each time. The one look-up that
    // goes free is the parser's own, right after the declaration that added
    // `entity` (see declare): it reads nothing.
    bool chargeSubsetReference(xmlParserCtxtPtr ctxt, xmlEntityPtr entity);
    bool chargeParameterReference(xmlParserCtxtPtr ctxt, xmlEntityPtr entity);
    // Declares an entity of the internal subset through the tree builder's
    // handler (`ctxt` the parser's own context), keeping the general entity
    // it added, if it added one: the parser looks that one up at once to
    // keep its text as written. A parameter entity, a second declaration of
    // a name (which the parser ignores) and an external entity add none.
    void declare(xmlParserCtxtPtr ctxt, const xmlChar* name, int type, const xmlChar* publicId,
                 const xmlChar* systemId, xmlChar* content);
    // The work of one reading of an entity's text beyond its own cost, or of
    // one start tag such a reading makes: the namespace declarations it
    // copies or looks its names up among, kDeclarationsPerReadingUnit of
    // them costing what one unit of the readings' bound stands for.
    bool chargeNamespaceWork(uint64_t declarations);
    // One copy of an entity's nodes the tree makes for a reference: what the
    // tree spends on its attributes and declarations, and the characters it
    // holds beyond the entity's text (which the reference paid for).
    bool chargeCopy(xmlParserCtxtPtr ctxt, xmlEntityPtr entity, uint64_t treeBytes, uint64_t textBytes);
    bool exhausted() const { return exhausted_; }
    // The reason for a spent budget: the bound that was passed, or the loop
    // or the nesting an entity's text makes.
    const char* refusal() const {
        return looped_        ? kEntityLoopRefusal
               : deep_        ? kEntityDepthRefusal
               : treePassed_  ? kTreeGrowthRefusal
               : readingsPassed_ ? kReadingsRefusal
                              : kExpansionRefusal;
    }

private:
    // What one reference to an entity costs: the length of its replacement
    // text with the references in it expanded, and the readings of entity
    // texts it takes (its own and those nested in it), each UINT64_MAX past
    // any sense; `loop` when it refers to itself, `deep` when its references
    // nest past any depth the parser reads.
    struct Measure {
        uint64_t length = 0;
        uint64_t readings = 0;
        bool loop = false;
        bool deep = false;
    };
    Measure measure(xmlParserCtxtPtr ctxt, xmlEntityPtr entity, int depth);
    uint64_t expandedLength(xmlParserCtxtPtr ctxt, xmlEntityPtr entity) { return measure(ctxt, entity, 0).length; }
    // Charges one reference: its text to the text's bound, its readings to
    // theirs.
    bool chargeMeasured(xmlParserCtxtPtr ctxt, xmlEntityPtr entity, uint64_t* length);
    bool grow(xmlParserCtxtPtr ctxt, uint64_t treeBytes, uint64_t textBytes);
    // Takes `work` from the readings' bound.
    bool chargeReadingWork(uint64_t work);

    uint64_t written_ = 0;
    uint64_t grown_ = 0;
    // What the references read since the last start tag expanded to.
    uint64_t expandedSinceTag_ = 0;
    uint64_t textLeft_;
    uint64_t readingsLeft_;
    bool exhausted_ = false;
    bool treePassed_ = false;
    bool readingsPassed_ = false;
    // Declarations charged short of a whole unit.
    uint64_t declarationsOwed_ = 0;
    bool looped_ = false;
    bool deep_ = false;
    std::unordered_map<xmlEntityPtr, Measure> measures_;
    // The number of entities declared when measures_ was made.
    int measuredWith_ = -1;
    // The general entity the last declaration added, until the parser's
    // look-up of it (or any other reference in the subset).
    xmlEntityPtr justDeclared_ = nullptr;
};
}  // namespace marten_xml
