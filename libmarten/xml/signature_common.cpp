#include <libxml/c14n.h>
#include <libxml/xmlIO.h>

#include <cstring>
#include <vector>

#include "crypto/crypto_context.h"
#include "player/encoding.h"
#include "signature_builder.h"
#include "xml_exception.h"

namespace marten_xmlsig {

const char kDsigNs[] = "http://www.w3.org/2000/09/xmldsig#";
const char kXadesNs[] = "http://uri.etsi.org/01903/v1.1.1#";
const char kExcC14n[] = "http://www.w3.org/2001/10/xml-exc-c14n#";
const char kEnveloped[] = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";

Algorithms AlgorithmsForDigest(const std::string& digestOid) {
    if (digestOid == "1.2.643.7.1.1.2.2")
        return {"urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-256",
                "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-256"};
    if (digestOid == "1.2.643.7.1.1.2.3")
        return {"urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-512",
                "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-512"};
    return {"http://www.w3.org/2001/04/xmldsig-more#gostr34102001-gostr3411",
            "http://www.w3.org/2001/04/xmldsig-more#gostr3411"};
}

std::string Narrow(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t u : text) out.push_back(static_cast<char>(u & 0xFF));
    return out;
}

xmlNodePtr FindElementToSign(const XMLDocHolder& holder, const std::u16string& name,
                             std::string& id) {
    const std::string wanted = Narrow(name);
    xmlNodePtr found = nullptr;
    // Iterative walk in document order: deep documents cannot exhaust the stack,
    // and nodes without a name (CDATA sections, text) are never compared.
    xmlNodePtr node = holder.doc() ? holder.doc()->children : nullptr;
    while (node && !wanted.empty()) {
        if (node->type == XML_ELEMENT_NODE && node->name &&
            wanted == reinterpret_cast<const char*>(node->name)) {
            found = node;
            break;
        }
        if (node->type == XML_ELEMENT_NODE && node->children) {
            node = node->children;
            continue;
        }
        while (node && !node->next) {
            node = node->parent;
            if (node && node->type != XML_ELEMENT_NODE) node = nullptr;
        }
        if (node) node = node->next;
    }
    if (!found) throw addon_exception::TollundException(2, 0);
    id = getIdAttribute(found);
    if (id.empty()) throw addon_exception::TollundException(2, 0);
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

std::string CanonicalSubtree(xmlDocPtr doc, xmlNodePtr element) {
    if (!doc || !element) throw addon_exception::XMLDocException(4, 0);
    xmlOutputBufferPtr buffer = xmlAllocOutputBuffer(nullptr);
    if (!buffer) throw addon_exception::XMLDocException(4, 0);
    int rc = xmlC14NExecute(doc, InSubtree, element, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, buffer);
    std::string out;
    if (rc >= 0) {
        const xmlChar* content = xmlOutputBufferGetContent(buffer);
        size_t size = xmlOutputBufferGetSize(buffer);
        if (content) out.assign(reinterpret_cast<const char*>(content), size);
    }
    xmlOutputBufferClose(buffer);
    if (rc < 0 || out.empty()) throw addon_exception::XMLDocException(4, 0);
    return out;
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

XMLNodeRef BuildReference(XMLDocHolder& holder, xmlNsPtr ns,
                          const std::vector<std::pair<std::string, std::string>>& attributes,
                          const std::string& digest, const char* digestMethod,
                          const std::vector<const char*>& transforms) {
    XMLNodeRef reference = holder.newElement("Reference", ns);
    for (const auto& [name, value] : attributes) reference.setAttribute(name.c_str(), value.c_str());
    if (!transforms.empty()) {
        XMLNodeRef list = reference.addChild(holder.newElement("Transforms", ns));
        for (const char* uri : transforms)
            list.addChild(holder.newElement("Transform", ns)).setAttribute("Algorithm", uri);
    }
    reference.addChild(holder.newElement("DigestMethod", ns)).setAttribute("Algorithm", digestMethod);
    AppendText(reference.addChild(holder.newElement("DigestValue", ns)), digest);
    return reference;
}

}  // namespace marten_xmlsig
