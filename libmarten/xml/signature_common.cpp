#include <libxml/c14n.h>
#include <libxml/valid.h>
#include <libxml/xmlIO.h>

#include <cstring>
#include <vector>

#include "canonicalize.h"
#include "crypto/crypto_context.h"
#include "player/encoding.h"
#include "signature_builder.h"
#include "tree_walk.h"
#include "utf16.h"
#include "xml_exception.h"

namespace marten_xmlsig {

const char kXadesNs[] = "http://uri.etsi.org/01903/v1.1.1#";

Algorithms AlgorithmsForDigest(const std::string& digestOid) {
    if (digestOid == "1.2.643.7.1.1.2.2")
        return {"urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-256",
                "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-256"};
    if (digestOid == "1.2.643.7.1.1.2.3")
        return {"urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-512",
                "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-512"};
    return {kGost2001Signature, kGost94Digest};
}

std::string Narrow(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t u : text) out.push_back(static_cast<char>(u & 0xFF));
    return out;
}

namespace {

bool IsIdName(const xmlChar* name) {
    return xmlStrEqual(name, BAD_CAST "Id") || xmlStrEqual(name, BAD_CAST "ID") ||
           xmlStrEqual(name, BAD_CAST "id");
}

// Elements that a verifier could take for the target of "#id": those with an
// attribute of that value named Id, ID or id (in any namespace, xml:id
// included), or one the document's own id() takes for an ID (declared ID by
// its internal subset).
size_t ElementsWithId(xmlDocPtr doc, const std::string& id) {
    size_t count = 0;
    xmlwalk::walkTree(
        doc->children,
        [&](xmlNodePtr node) {
            if (node->type != XML_ELEMENT_NODE) return true;
            for (xmlAttrPtr a = node->properties; a; a = a->next) {
                if (!IsIdName(a->name) && !xmlIsID(doc, node, a)) continue;
                xmlChar* value = xmlNodeListGetString(doc, a->children, 1);
                const bool same = value && id == reinterpret_cast<const char*>(value);
                if (value) xmlFree(value);
                if (same) {
                    ++count;
                    break;
                }
            }
            return true;
        },
        [] {});
    return count;
}

}  // namespace

xmlNodePtr FindElementToSign(const XMLDocHolder& holder, const std::u16string& name,
                             std::string& id, bool needId) {
    // Element names may be any Unicode text: compared in UTF-8, as the parser
    // stores them, never cut to bytes.
    const std::string wanted = marten_xml::Utf16ToUtf8(name);
    const size_t colon = wanted.find(':');
    const std::string prefix = colon == std::string::npos ? std::string() : wanted.substr(0, colon);
    const std::string local = colon == std::string::npos ? wanted : wanted.substr(colon + 1);
    xmlDocPtr doc = holder.doc();
    if (!doc || local.empty() || (colon != std::string::npos && prefix.empty()))
        throw addon_exception::TollundException(2, 0);
    // A prefix means the namespace the document binds it to, so that an element
    // declaring the prefix for itself cannot pass for the one the caller means.
    xmlNsPtr rootBinding =
        prefix.empty() ? nullptr
                       : xmlSearchNs(doc, xmlDocGetRootElement(doc), BAD_CAST prefix.c_str());
    xmlNodePtr found = nullptr;
    xmlwalk::walkTree(
        doc->children,
        [&](xmlNodePtr node) {
            if (node->type != XML_ELEMENT_NODE || !node->name || local != reinterpret_cast<const char*>(node->name))
                return true;
            if (!prefix.empty()) {
                xmlNsPtr binding = rootBinding ? rootBinding : xmlSearchNs(doc, node, BAD_CAST prefix.c_str());
                if (!binding || !node->ns || !xmlStrEqual(binding->href, node->ns->href)) return true;
            }
            found = node;
            return false;
        },
        [] {});
    if (!found) throw addon_exception::TollundException(2, 0);
    id = getIdAttribute(found);
    if (!needId) return found;
    if (id.empty()) throw addon_exception::TollundException(2, 0);
    if (const size_t holders = ElementsWithId(doc, id); holders != 1) {
        // The value is the page's own: quoted, cut short if long.
        std::string shown = id;
        if (shown.size() > 64) {
            size_t cut = 64;
            while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
            shown.resize(cut);
            shown += "...";
        }
        throw addon_exception::TollundException(
            3, 0,
            std::to_string(holders) + " elements of the document hold the ID \"" + shown +
                "\" (as an Id, ID or id attribute, xml:id or an attribute its document type declares ID): a "
                "Reference to it names no single element");
    }
    return found;
}

namespace {

// The node set of a same-document Reference: the element, its descendants,
// their attributes and namespace nodes (libxml2 hands a namespace node over
// with the element it belongs to as `parent`).
int InSubtree(void* root, xmlNodePtr node, xmlNodePtr parent) {
    if (!node) return 0;
    xmlNodePtr n = node->type == XML_NAMESPACE_DECL ? parent : node;
    for (; n; n = n->parent)
        if (n == root) return 1;
    return 0;
}

}  // namespace

namespace {

// Exclusive canonical form (no comments) of the nodes `visible` selects, or
// of the whole document without one. Failure, nothing written or a form past
// `limit` bytes: code 4.
std::string ExclusiveForm(xmlDocPtr doc, xmlC14NIsVisibleCallback visible, void* data, size_t limit) {
    std::string out = ExclusiveCanonicalForm(doc, visible, data, limit);
    if (out.empty()) throw addon_exception::XMLDocException(4, 0);
    return out;
}

}  // namespace

std::string CanonicalSubtree(xmlDocPtr doc, xmlNodePtr element, size_t limit) {
    if (!doc || !element) throw addon_exception::XMLDocException(4, 0);
    return ExclusiveForm(doc, InSubtree, element, limit);
}

std::string CanonicalDocument(xmlDocPtr doc, size_t limit) {
    if (!doc) throw addon_exception::XMLDocException(4, 0);
    return ExclusiveForm(doc, nullptr, nullptr, limit);
}

std::string DigestValue(CryptoContext& context, const std::string& bytes) {
    const std::vector<uint8_t> digest = context.digest(
        context.hash_oid(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return player::Base64EncodeBytes(digest.data(), digest.size());
}

WipeOnExit::~WipeOnExit() {
    if (!text.empty()) explicit_bzero(&text[0], text.size() * sizeof(char16_t));
}

void AppendText(XMLNodeRef node, const std::string& utf8) {
    if (node && !utf8.empty())
        xmlNodeAddContentLen(node.get(), reinterpret_cast<const xmlChar*>(utf8.data()),
                             static_cast<int>(utf8.size()));
}

}  // namespace marten_xmlsig
