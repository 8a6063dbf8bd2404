/*
 * Builds the XMLDSig SignedInfo element and its Reference inside an XMLDocHolder.
 * BuildSignedInfoNode either starts a new document with SignedInfo as its root or appends
 * SignedInfo to a given parent. It then adds CanonicalizationMethod, SignatureMethod and one
 * Reference made by BuildReference. BuildSignedInfo calls it with the URI "#body" and the GOST
 * 2001 algorithms, and returns the serialized UTF-16 text.
 */
#include "signed_info.h"

#include "utf16.h"

namespace marten_xmlsig {

const char kDsigNs[] = "http://www.w3.org/2000/09/xmldsig#";
const char kExcC14n[] = "http://www.w3.org/2001/10/xml-exc-c14n#";
const char kEnveloped[] = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
const char kGost2001Signature[] = "http://www.w3.org/2001/04/xmldsig-more#gostr34102001-gostr3411";
const char kGost94Digest[] = "http://www.w3.org/2001/04/xmldsig-more#gostr3411";

namespace {

// Added as a text node, so the value is written escaped instead of being read
// as markup; base64 comes out unchanged.
void AppendContent(XMLNodeRef node, const std::string& utf8) {
    if (node && !utf8.empty())
        xmlNodeAddContentLen(node.get(), reinterpret_cast<const xmlChar*>(utf8.data()),
                             static_cast<int>(utf8.size()));
}

}  // namespace

// Children are added in the order Transforms (left out when the list is empty), DigestMethod,
// DigestValue. Each child takes the namespace `ns`.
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
    AppendContent(reference.addChild(holder.newElement("DigestValue", ns)), digest);
    return reference;
}

XMLNodeRef BuildSignedInfoNode(XMLDocHolder& holder, XMLNodeRef parent, const std::string& digest,
                               const std::string& uri, const char* signatureMethod,
                               const char* digestMethod) {
    // With no parent, SignedInfo becomes the root of a new document in the holder. Otherwise it is
    // appended to the parent in the holder's current document.
    if (!parent) holder.createDocument();
    XMLNodeRef signedInfo = holder.newElement("SignedInfo");
    if (parent)
        parent.addChild(signedInfo);
    else
        holder.setRoot(signedInfo);
    // The namespace is written as a plain xmlns attribute, and the children are created without a
    // namespace, so in the serialized text they fall under this default.
    signedInfo.setAttribute("xmlns", kDsigNs);
    signedInfo.addChild(holder.newElement("CanonicalizationMethod"))
        .setAttribute("Algorithm", kExcC14n);
    signedInfo.addChild(holder.newElement("SignatureMethod"))
        .setAttribute("Algorithm", signatureMethod);
    // The single Reference lists the enveloped-signature transform first, then exclusive
    // canonicalization.
    signedInfo.addChild(BuildReference(holder, nullptr, {{"URI", uri}}, digest, digestMethod,
                                       {kEnveloped, kExcC14n}));
    return signedInfo;
}

}  // namespace marten_xmlsig

// The UTF-16 digest text is converted to UTF-8 before it is stored as the DigestValue text node.
std::u16string BuildSignedInfo(const std::u16string& digestValue) {
    XMLDocHolder holder;
    XMLNodeRef signedInfo = marten_xmlsig::BuildSignedInfoNode(
        holder, nullptr, marten_xml::Utf16ToUtf8(digestValue), "#body",
        marten_xmlsig::kGost2001Signature, marten_xmlsig::kGost94Digest);
    return serializeNodeUtf16(holder, signedInfo);
}
