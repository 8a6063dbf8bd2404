// A document with entities means what the same document means with every
// reference in content replaced by the entity's text (its twin, the document
// type declaration kept): every whole form, a table of selections and
// TransformSMEV answer for the one exactly what they answer for the other.
// The twin is made here by substituting the text, then read by the same call.
#include <gtest/gtest.h>

#include <libxml/xpath.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "canonicalize.h"
#include "smev_transform.h"
#include "test_util.h"
#include "utf16.h"
#include "xml_doc_holder.h"
#include "xml_exception.h"
#include "xpath/xpath_selection.h"

using marten_xml::Utf16ToUtf8;
using marten_xml::Utf8ToUtf16;

namespace {

const char kDsig[] = "http://www.w3.org/2000/09/xmldsig#";

// The document's text with each reference in content (not in a value, a
// comment, an instruction or a section) replaced by its entity's text, as
// far as references nest.
std::string writtenOut(const std::string& content, const std::map<std::string, std::string>& entities, int depth = 0) {
    // Each nested reference recurses one level deeper, so text nested more than 20 levels throws
    // here. The call comes from twin(), which expectSameAsTwin calls outside outcomeOf, so the
    // runtime_error ends the test instead of becoming a compared Outcome.
    if (depth > 20) throw std::runtime_error("entities nest too deep for a twin");
    std::string out;
    size_t i = 0;
    // Copies from i through the first `end` at or after i, terminator included, or to the end of
    // the text if there is none, and leaves i just past it. For "<!--c-->x" it copies "<!--c-->"
    // and leaves i on the x.
    auto copyThrough = [&](const char* end) {
        size_t at = content.find(end, i);
        size_t stop = at == std::string::npos ? content.size() : at + std::strlen(end);
        out.append(content, i, stop - i);
        i = stop;
    };
    while (i < content.size()) {
        const char c = content[i];
        // Comments, instructions and CDATA sections are tested before the plain '<' case because
        // they also begin with '<'. Without this, the tag scan would stop at a '>' inside them and
        // substitute an '&' found in their text.
        if (content.compare(i, 4, "<!--") == 0) {
            copyThrough("-->");
        } else if (content.compare(i, 2, "<?") == 0) {
            copyThrough("?>");
        } else if (content.compare(i, 9, "<![CDATA[") == 0) {
            copyThrough("]]>");
        } else if (c == '<') {
            // A tag, its quoted values passed over whole.
            char quote = 0;
            // The scan tracks the open quote, so a '>' inside a quoted value does not end the tag.
            // References inside attribute values are therefore copied unchanged and left for the
            // parser to resolve.
            size_t j = i;
            for (; j < content.size(); ++j) {
                const char d = content[j];
                if (quote) {
                    if (d == quote) quote = 0;
                } else if (d == '"' || d == '\'') {
                    quote = d;
                } else if (d == '>') {
                    break;
                }
            }
            out.append(content, i, j + 1 - i);
            i = j + 1;
        } else if (c == '&' && content.compare(i, 2, "&#") != 0) {
            const size_t semi = content.find(';', i);
            // The name runs from just after '&' to the next ';'. Names absent from `entities`,
            // such as amp or lt, are kept as references, so the parser still reads them as the
            // same character.
            const std::string name = content.substr(i + 1, semi - i - 1);
            auto found = entities.find(name);
            if (found == entities.end()) {
                out.append(content, i, semi + 1 - i);  // a predefined one
            } else {
                // The entity's own text is scanned again, so references inside it expand too, and
                // its comments and sections are protected in the same way. For "out" = '<p:i
                // xmlns:p="urn:x">&in;</p:i>&in;', both "&in;" are replaced by the text of "in".
                out += writtenOut(found->second, entities, depth + 1);
            }
            i = semi + 1;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// What one call answers: its text, or the layer's code with its reason.
struct Outcome {
    // Empty when the call was refused; `code` stays 0 exactly when the call answered.
    std::string text;
    int code = 0;
    std::string why;
    // All three fields must match, so two refusals are equal only with the same code and the same
    // reason text.
    bool operator==(const Outcome& o) const { return text == o.text && code == o.code && why == o.why; }
};

// Used by EXPECT_EQ to print both sides when they differ: a refusal shows its code and reason, an
// answer shows its text in quotes.
std::ostream& operator<<(std::ostream& s, const Outcome& o) {
    if (o.code) return s << "refused " << o.code << " (" << o.why << ")";
    return s << '"' << o.text << '"';
}

// Only AddonException is turned into a code and reason; an exception of any other type propagates
// out of the comparison.
Outcome outcomeOf(const std::function<std::string()>& call) {
    Outcome o;
    try {
        o.text = call();
    } catch (const addon_exception::AddonException& e) {
        o.code = e.code();
        o.why = Utf16ToUtf8(e.text());
    }
    return o;
}

// The nodes a selection picks, in document order, each with what a form or
// a test on it can see: kind, namespace, name and value.
std::string describe(xmlNodeSetPtr set) {
    std::string out;
    // Null strings print as empty text, so an unprefixed namespace node shows as "N=urn:d".
    auto str = [](const xmlChar* s) { return std::string(s ? reinterpret_cast<const char*>(s) : ""); };
    for (int i = 0; set && i < set->nodeNr; ++i) {
        const xmlNodePtr n = set->nodeTab[i];
        switch (n->type) {
            case XML_ELEMENT_NODE:
                out += "E{" + (n->ns ? str(n->ns->href) : "") + "}" + (n->ns ? str(n->ns->prefix) + ":" : "") + str(n->name);
                break;
            case XML_ATTRIBUTE_NODE: {
                xmlChar* v = xmlNodeGetContent(n);
                out += "A{" + (n->ns ? str(n->ns->href) : "") + "}" + str(n->name) + "=" + str(v);
                xmlFree(v);
                break;
            }
            case XML_NAMESPACE_DECL: {
                // libxml2 stores namespace nodes in XPath node sets as xmlNs structures, so their
                // prefix and href are read through that type.
                const auto* ns = reinterpret_cast<const xmlNs*>(n);
                out += "N" + str(ns->prefix) + "=" + str(ns->href);
                break;
            }
            default: {
                xmlChar* v = xmlNodeGetContent(n);
                // Other kinds are told apart by their libxml2 type number, so a text node (3) and
                // a CDATA section (4) with the same content describe differently.
                out += "T" + std::to_string(n->type) + "=" + str(v);
                xmlFree(v);
            }
        }
        out += '\n';
    }
    return out;
}

std::string selected(const std::u16string& text, const std::string& expression) {
    XMLDocHolder h;
    // A document the holder will not parse becomes code 5 with the holder's refusal. A null
    // evaluation becomes code 3, so both compare as refusals in outcomeOf.
    if (!h.parseUtf16Document(text)) throw addon_exception::XMLDocException(5, 0, h.refusal());
    xmltest::Context ctx = xmltest::contextFor(h.doc());
    XPathObject result = EvaluateSelection(ctx.get(), expression, true);
    if (!result) throw addon_exception::XMLDocException(3, 0);
    // A result that is not a node set describes as the empty string.
    return describe(result->type == XPATH_NODESET ? result->nodesetval : nullptr);
}

// Every call the comparison makes of a document, by name.
std::vector<std::pair<std::string, std::function<std::string(const std::u16string&)>>> calls() {
    std::vector<std::pair<std::string, std::function<std::string(const std::u16string&)>>> out;
    // Three modes times two comment settings give six canonicalizations. With six forms, five node
    // sets and the transform, that makes 18 calls.
    for (int mode : {0, 1, 2})
        for (int comments : {0, 1})
            out.push_back({"c14n_body " + std::to_string(mode) + "/" + std::to_string(comments),
                           [=](const std::u16string& t) { return CanonicalizeDocumentUtf8(t, mode, comments); }});
    const char* forms[] = {
        "(//. | //@* | //namespace::*)",
        "(//. | //@* | //namespace::*)[not(ancestor-or-self::ds:Signature)]",
        "//*",
        "//*[namespace-uri() != '']",
        "//*[namespace-uri() = 'urn:x'] | //@*[namespace-uri() = 'urn:x']",
        "(//. | //@* | //namespace::*)[ancestor-or-self::*[namespace-uri() = 'urn:d']]",
    };
    for (const char* form : forms)
        out.push_back({std::string("C14N ") + form,
                       [=](const std::u16string& t) { return Utf16ToUtf8(CanonicalizeElement(t, Utf8ToUtf16(form))); }});
    const char* sets[] = {"//*", "//@*", "//namespace::*", "//*[namespace-uri() = 'urn:d']",
                          "//*[namespace-uri() = ''] | //@*[namespace-uri() != '']"};
    for (const char* set : sets)
        out.push_back({std::string("nodes ") + set, [=](const std::u16string& t) { return selected(t, set); }});
    out.push_back({"TransformSMEV", [](const std::u16string& t) { return Utf16ToUtf8(ApplySmevTransform(t)); }});
    return out;
}

// A document of the two: its internal subset, its entities by name (declared
// in the subset) and its content with references.
struct EntityDocument {
    // The same subset heads both documents. ATTLIST defaults and entity declarations therefore
    // apply to both, and only the content differs.
    std::string subset;
    // writtenOut reads this map, not the subset, so each entry must hold the same text the subset
    // declares for that name.
    std::map<std::string, std::string> entities;
    std::string content;

    std::string byEntity() const { return "<!DOCTYPE r [" + subset + "]>" + content; }
    std::string twin() const { return "<!DOCTYPE r [" + subset + "]>" + writtenOut(content, entities); }
};

// Compares every call on the document and its twin, and the nodes each of
// `selections` picks with their exclusive form; the number of calls that
// answered (not refused) for the twin.
int expectSameAsTwin(const EntityDocument& d, const std::string& what, const std::vector<std::string>& selections = {}) {
    // Both documents are built once and reused for every call.
    const std::u16string byEntity = Utf8ToUtf16(d.byEntity());
    const std::u16string twin = Utf8ToUtf16(d.twin());
    int answered = 0;
    auto all = calls();
    // Each extra selection adds two calls: the nodes it picks, and the canonical form it selects.
    for (const std::string& set : selections) {
        all.push_back({"nodes " + set, [=](const std::u16string& t) { return selected(t, set); }});
        all.push_back({"C14N " + set,
                       [=](const std::u16string& t) { return Utf16ToUtf8(CanonicalizeElement(t, Utf8ToUtf16(set))); }});
    }
    for (const auto& [name, call] : all) {
        // The twin's outcome is the expected side, and the document with references must match it.
        const Outcome expected = outcomeOf([&] { return call(twin); });
        const Outcome got = outcomeOf([&] { return call(byEntity); });
        EXPECT_EQ(got, expected) << what << ": " << name << "\n by entity: " << d.byEntity()
                                 << "\n written out: " << d.twin();
        // Only the twin's answers count as answered, whatever the referenced document does.
        if (!expected.code) ++answered;
    }
    return answered;
}

// The shapes that differed, by name: each is a row of its own.
TEST(XmlEntityTwins, NamedShapesMeanWhatTheirTwinsMean) {
    // Bound wherever a row writes ds:Signature or ds:KeyInfo, so the prefix is declared in both
    // documents.
    const std::string ds = std::string(" xmlns:ds='") + kDsig + "'";
    const struct {
        const char* what;
        std::string subset;
        std::map<std::string, std::string> entities;
        std::string content;
    } rows[] = {
        {"a declaration the element's default gives, first met where the same declaration is in scope",
         "<!ATTLIST p:i xmlns:p CDATA 'urn:x'><!ENTITY e '<p:i/>'>", {{"e", "<p:i/>"}},
         "<r><a xmlns:p='urn:x'>&e;</a><b xmlns:p='urn:y'>&e;</b></r>"},
        {"the same where no other declaration of the prefix is in scope",
         "<!ATTLIST p:i xmlns:p CDATA 'urn:x'><!ENTITY e '<p:i/>'>", {{"e", "<p:i/>"}},
         "<r><a xmlns:p='urn:x'>&e;</a><c>&e;</c></r>"},
        {"the same under a default namespace and in a signed part",
         "<!ATTLIST p:i xmlns:p CDATA 'urn:x'><!ENTITY e '<p:i a=\"1\"><k/></p:i>'>",
         {{"e", "<p:i a=\"1\"><k/></p:i>"}},
         "<r xmlns='urn:d' xmlns:p='urn:x'>&e;<ds:Signature" + ds + ">&e;</ds:Signature><b xmlns:p='urn:y'>&e;</b></r>"},
        {"an unprefixed element first met outside any default namespace, then inside one",
         "<!ENTITY e '<i><j/></i>'>", {{"e", "<i><j/></i>"}}, "<r><a>&e;</a><b xmlns='urn:d'>&e;</b><c xmlns=''>&e;</c></r>"},
        {"the other way round", "<!ENTITY e '<i><j/></i>'>", {{"e", "<i><j/></i>"}},
         "<r xmlns='urn:d'>&e;<c xmlns=''>&e;</c></r>"},
        {"a default namespace the element's default gives, first met inside it",
         "<!ATTLIST i xmlns CDATA 'urn:d'><!ENTITY e '<i/>'>", {{"e", "<i/>"}},
         "<r xmlns='urn:d'>&e;<b xmlns='urn:y'>&e;</b><c xmlns=''>&e;</c></r>"},
        {"two prefixes bound to one URI where a copy stands",
         "<!ENTITY e '<i p:a=\"1\" q:a=\"2\"/>'>", {{"e", "<i p:a=\"1\" q:a=\"2\"/>"}},
         "<r><a xmlns:p='urn:x' xmlns:q='urn:y'>&e;</a><b xmlns:p='urn:x' xmlns:q='urn:x'>&e;</b></r>"},
        {"a prefix no place around a copy binds", "<!ENTITY e '<p:i p:a=\"1\"/>'>", {{"e", "<p:i p:a=\"1\"/>"}},
         "<r><a xmlns:p='urn:x'>&e;</a><b>&e;</b></r>"},
        {"the same met first where nothing binds it", "<!ENTITY e '<p:i p:a=\"1\"/>'>", {{"e", "<p:i p:a=\"1\"/>"}},
         "<r><b>&e;</b><a xmlns:p='urn:x'>&e;</a></r>"},
        {"a prefixed default attribute", "<!ATTLIST i p:d CDATA 'w' d CDATA 'v'><!ENTITY e '<i/>'>", {{"e", "<i/>"}},
         "<r><a xmlns:p='urn:x'>&e;</a><b xmlns:p='urn:y'>&e;</b></r>"},
        {"nested entities with declarations of their own",
         "<!ENTITY in '<p:j p:c=\"1\"/>'><!ENTITY out '<p:i xmlns:p=\"urn:x\">&in;</p:i>&in;'>",
         {{"in", "<p:j p:c=\"1\"/>"}, {"out", "<p:i xmlns:p=\"urn:x\">&in;</p:i>&in;"}},
         "<r xmlns:p='urn:y'>&out;<a xmlns:p='urn:d'>&out;&in;</a></r>"},
        {"white space of an entity before a comment, between words", "<!ENTITY e ' <!--c-->'>", {{"e", " <!--c-->"}},
         "<r><v>Ivan&e;Petrov</v><w>&e;</w><x>Ivan&e;</x></r>"},
        {"white space of an entity before an instruction", "<!ENTITY e '\n<?pi x?>\t'>", {{"e", "\n<?pi x?>\t"}},
         "<r><v>a&e;b</v><w>&e;</w></r>"},
        {"the component's own key reference, an undeclared prefix",
         "<!ENTITY k '<wsse:SecurityTokenReference><wsse:Reference URI=\"#c\"/></wsse:SecurityTokenReference>'>",
         {{"k", "<wsse:SecurityTokenReference><wsse:Reference URI=\"#c\"/></wsse:SecurityTokenReference>"}},
         "<r><ds:KeyInfo" + ds + ">&k;</ds:KeyInfo></r>"},
    };
    // SCOPED_TRACE adds the row's description to every failure the comparison reports. The count
    // of answered calls is not needed here.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        expectSameAsTwin({row.subset, row.entities, row.content}, row.what);
    }
}

// IDs of the nodes a copy makes are registered as the parser registers those
// of the twin's written elements, in document order, the first of a value
// winning; no node the entity keeps apart from the tree is reached, by id()
// or through an axis from what it selects. Text and CDATA sections from
// neighbouring references are one node each, as they are written out.
TEST(XmlEntityTwins, IdsAndTextNodesAreTheTwins) {
    // These selections reach nodes through id() and then through the following, preceding and
    // ancestor axes, so nodes left outside the tree would show up in their results.
    const std::vector<std::string> byId = {"id('x1')", "id('x1')/following::node()", "id('x1')/preceding::node()",
                                           "id('x1 x2')/ancestor-or-self::*"};
    // Positional text selections count text nodes, so a split or merged text node changes what
    // they pick.
    const std::vector<std::string> texts = {"(//text())[1]", "//text()", "//text()[2]", "//*[text()[2]]"};
    // Declares id as an ID only on element i. The xml:id rows need no declaration.
    const std::string idDecl = "<!ATTLIST i id ID #IMPLIED>";
    const struct {
        const char* what;
        std::string subset;
        std::map<std::string, std::string> entities;
        std::string content;
        // Binds to byId or texts above, which live until the end of the test, so the reference
        // stays valid across the loop.
        const std::vector<std::string>& selections;
    } rows[] = {
        {"a declared ID in a copy, referenced twice", idDecl + "<!ENTITY e '<i id=\"x1\"><k/></i>'>",
         {{"e", "<i id=\"x1\"><k/></i>"}}, "<r><a/>&e;<b>t</b>&e;<c/></r>", byId},
        {"the same after a written element of that value", idDecl + "<!ENTITY e '<i id=\"x1\"><k/></i>'>",
         {{"e", "<i id=\"x1\"><k/></i>"}}, "<r><i id='x1'>w</i>&e;<b/></r>", byId},
        {"the same before a written element of that value", idDecl + "<!ENTITY e '<i id=\"x1\"><k/></i>'>",
         {{"e", "<i id=\"x1\"><k/></i>"}}, "<r><a/>&e;<i id='x1'>w</i><c/></r>", byId},
        {"xml:id in a copy", "<!ENTITY e '<i xml:id=\"x1\"><k/></i>'>", {{"e", "<i xml:id=\"x1\"><k/></i>"}},
         "<r><a/>&e;<b/>&e;</r>", byId},
        {"xml:id in a copy after a written element of that value", "<!ENTITY e '<i xml:id=\"x1\"/>'>",
         {{"e", "<i xml:id=\"x1\"/>"}}, "<r><i xml:id='x1'>w</i>&e;<c/></r>", byId},
        {"a declared ID in a nested copy, and one of another value",
         "<!ATTLIST j id ID #IMPLIED><!ENTITY in '<j id=\"x1\"/>'><!ENTITY out '<i><j id=\"x2\"/>&in;</i>'>",
         {{"in", "<j id=\"x1\"/>"}, {"out", "<i><j id=\"x2\"/>&in;</i>"}}, "<r>&out;<b/>&in;</r>", byId},
        {"a declared ID of a prefixed element in a copy", "<!ATTLIST p:i id ID #IMPLIED><!ENTITY e '<p:i id=\"x1\"/>'>",
         {{"e", "<p:i id=\"x1\"/>"}}, "<r xmlns:p='urn:x'><a/>&e;<b/>&e;</r>", byId},
        {"CDATA sections from two neighbouring references",
         "<!ENTITY a '<![CDATA[Ivan]]>'><!ENTITY b '<![CDATA[ Petrov]]>'>",
         {{"a", "<![CDATA[Ivan]]>"}, {"b", "<![CDATA[ Petrov]]>"}},
         "<r><n>&a;&b;</n><m><![CDATA[x]]>&b;</m><o>&a;<![CDATA[y]]></o><q>&a;<!--c-->&b;t&a;</q></r>", texts},
        {"text and sections around references that make nothing or text",
         "<!ENTITY t 'Ivan'><!ENTITY z ''><!ENTITY c '<![CDATA[ ]]>'><!ENTITY u 'a&t;<![CDATA[s]]>'>",
         {{"t", "Ivan"}, {"z", ""}, {"c", "<![CDATA[ ]]>"}, {"u", "a&t;<![CDATA[s]]>"}},
         "<r><n>&t;&t;</n><m><![CDATA[x]]>&z;<![CDATA[y]]></m><o>&c;&c;x&u;&c;</o><p>&u;&u;</p></r>", texts},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        expectSameAsTwin({row.subset, row.entities, row.content}, row.what, row.selections);
    }
}

// Random documents: entities holding elements and attributes, prefixed or
// not, declarations of their own, nested references, comments and
// instructions; defaults of plain and prefixed attributes and of xmlns and
// xmlns:p; each entity referenced under different bindings.
EntityDocument generated(unsigned seed) {
    // Seeding with the test's seed gives the same document for a given seed on every run. pick(n)
    // returns a value in [0, n).
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* uris[] = {"urn:x", "urn:y", "urn:d"};
    const char* names[] = {"i", "p:i", "q:j", "k", "p:k"};
    // Builds the text of entity number `index`. References inside it name only entities numbered
    // below `index`, so no entity refers to itself or to a later one, and chains stay at most
    // three deep with four entities.
    auto element = [&](int depth, int index) {
        std::string own;
        std::function<std::string(int)> make = [&](int level) {
            const std::string name = names[pick(5)];
            std::string e = "<" + name;
            if (pick(4) == 0) e += std::string(" xmlns:p=\"") + uris[pick(3)] + "\"";
            if (pick(6) == 0) e += pick(2) ? std::string(" xmlns=\"") + uris[pick(3)] + "\"" : " xmlns=\"\"";
            if (pick(3) == 0) e += " a=\"1\"";
            if (pick(3) == 0) e += " p:a=\"2\"";
            if (pick(4) == 0) e += " q:b=\"3\"";
            if (pick(25) == 0) e += " q:a=\"4\"";
            if (pick(8) == 0) e += " xml:lang=\"ru\"";
            e += ">";
            // Children are added only below `depth`, so with depth 2 an entity's elements nest at
            // most three levels.
            const int children = level < depth ? pick(3) : 0;
            for (int c = 0; c < children; ++c) {
                switch (pick(7)) {
                    case 0: e += "t"; break;
                    case 1: e += "<!--c-->"; break;
                    case 2: e += "<?pi x?>"; break;
                    case 3: e += " "; break;
                    case 4:
                        // Entity e0 has no earlier entity to reference, so this case falls through
                        // and makes a nested element instead.
                        if (index > 0) {
                            e += "&e" + std::to_string(pick(index)) + ";";
                            break;
                        }
                        [[fallthrough]];
                    default: e += make(level + 1);
                }
            }
            return e + "</" + name + ">";
        };
        own = make(0);
        // One text in three gains a leading space and a trailing comment, outside its element, so
        // the entity's content mixes white space, an element and a comment.
        if (pick(3) == 0) own = " " + own + "<!--after-->";
        return own;
    };
    EntityDocument d;
    // Between one and four entities, named e0 to e3.
    const int count = 1 + pick(4);
    for (int i = 0; i < count; ++i) {
        std::string text = element(2, i);
        // A trailing reference to an earlier entity nests one entity after another at the top of
        // the text.
        if (pick(4) == 0 && i > 0) text += "&e" + std::to_string(pick(i)) + ";";
        const std::string name = "e" + std::to_string(i);
        d.entities[name] = text;
        // The text is quoted with single quotes in the declaration. Attribute values inside it use
        // double quotes, so they do not end the literal.
        d.subset += "<!ENTITY " + name + " '" + text + "'>";
    }
    // A plain-text entity, referenced as "x&t;y" so its text joins the text around it.
    d.entities["t"] = " plain ";
    d.subset += "<!ENTITY t ' plain '>";
    const char* defaults[] = {
        "<!ATTLIST i d CDATA 'v'>",           "<!ATTLIST p:i p:d CDATA 'w'>", "<!ATTLIST k xmlns:p CDATA 'urn:x'>",
        "<!ATTLIST p:k xmlns:p CDATA 'urn:y'>", "<!ATTLIST q:j xmlns CDATA 'urn:d'>", "<!ATTLIST i xmlns:q CDATA 'urn:x'>",
    };
    // Each default declaration is included with a chance of one half.
    for (const char* def : defaults)
        if (pick(2)) d.subset += def;
    // Places to stand: each binds p, q and the default namespace its way.
    const char* places[] = {
        "<a xmlns:p='urn:x'>",        "<a xmlns:p='urn:y' xmlns:q='urn:x'>", "<a xmlns='urn:d'>",
        "<a xmlns=''>",               "<a xmlns:q='urn:x' xmlns:p='urn:x'>", "<a>",
        "<a xmlns:p='urn:x' xmlns='urn:y'>",
    };
    // The root binds q in half of the documents, so q may already be in scope where an entity's q:
    // names appear.
    std::string content = pick(2) ? "<r xmlns:q='urn:y'>" : "<r>";
    std::function<void(int)> place = [&](int level) {
        for (int n = 1 + pick(3); n > 0; --n) {
            switch (pick(6)) {
                case 0:
                    // Places nest at most three levels; deeper, case 0 falls through to text.
                    if (level < 3) {
                        const bool signature = pick(4) == 0;
                        content += signature ? std::string("<ds:Signature xmlns:ds='") + kDsig + "'>"
                                             : std::string(places[pick(7)]);
                        place(level + 1);
                        content += signature ? "</ds:Signature>" : "</a>";
                        break;
                    }
                    [[fallthrough]];
                case 1: content += "x&t;y"; break;
                // Four cases in six reference a random entity, so the same entity is met under
                // different bindings.
                default: content += "&e" + std::to_string(pick(count)) + ";";
            }
        }
    };
    place(0);
    d.content = content + "</r>";
    return d;
}

TEST(XmlEntityTwins, GeneratedDocumentsMeanWhatTheirTwinsMean) {
    int answered = 0, refused = 0;
    // 150 fixed seeds, so a failing document can be rebuilt from the seed shown in the trace.
    for (unsigned seed = 1; seed <= 150; ++seed) {
        const EntityDocument d = generated(seed);
        SCOPED_TRACE("seed " + std::to_string(seed));
        const int n = expectSameAsTwin(d, "seed " + std::to_string(seed));
        answered += n;
        // No selections are passed, so every document made exactly calls().size() calls.
        refused += static_cast<int>(calls().size()) - n;
        // Stops after the first seed that fails.
        if (::testing::Test::HasFailure()) break;  // the first document that differs says enough
    }
    // The documents exercise answers, not only refusals.
    EXPECT_GT(answered, 10 * refused) << answered << " answered, " << refused << " refused";
    // Prints the totals so each run shows the balance even when it passes.
    std::printf("%d answered, %d refused\n", answered, refused);
}

}  // namespace
