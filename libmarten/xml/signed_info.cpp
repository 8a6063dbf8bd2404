#include "signed_info.h"

#include <utility>
#include <vector>

#include "utf16.h"
#include "xml_doc_holder.h"

namespace {

const char kDsigNs[] = "http://www.w3.org/2000/09/xmldsig#";
const char kExcC14n[] = "http://www.w3.org/2001/10/xml-exc-c14n#";
const char kGostSignature[] = "http://www.w3.org/2001/04/xmldsig-more#gostr34102001-gostr3411";
const char kGostDigest[] = "http://www.w3.org/2001/04/xmldsig-more#gostr3411";
const char kEnveloped[] = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";

}  // namespace

std::u16string BuildSignedInfo(const std::u16string& digestValue) {
    XMLDocHolder holder;
    holder.createDocument();
    XMLNodeRef signedInfo = holder.newElement("SignedInfo");
    // An ordinary attribute: serialises like a default namespace declaration.
    signedInfo.setAttribute("xmlns", kDsigNs);
    holder.setRoot(signedInfo);

    XMLNodeRef c14nMethod = holder.newElement("CanonicalizationMethod");
    c14nMethod.setAttribute("Algorithm", kExcC14n);
    signedInfo.addChild(c14nMethod);
    XMLNodeRef signatureMethod = holder.newElement("SignatureMethod");
    signatureMethod.setAttribute("Algorithm", kGostSignature);
    signedInfo.addChild(signatureMethod);

    const std::vector<std::pair<const char*, const char*>> referenceAttributes = {{"URI", "#body"}};
    const std::vector<const char*> transforms = {kEnveloped, kExcC14n};

    // The Reference is built outside any document and joins it when appended.
    XMLDocHolder detached;
    XMLNodeRef reference = detached.newElement("Reference");
    for (const auto& [name, value] : referenceAttributes) reference.setAttribute(name, value);
    if (!transforms.empty()) {
        XMLNodeRef transformList = detached.newElement("Transforms");
        reference.addChild(transformList);
        for (const char* uri : transforms) {
            XMLNodeRef transform = detached.newElement("Transform");
            transform.setAttribute("Algorithm", uri);
            transformList.addChild(transform);
        }
    }
    XMLNodeRef digestMethod = detached.newElement("DigestMethod");
    digestMethod.setAttribute("Algorithm", kGostDigest);
    reference.addChild(digestMethod);
    XMLNodeRef digest = detached.newElement("DigestValue");
    // Added as a text node, so the value is written escaped instead of being
    // read as markup; base64 comes out unchanged.
    if (!digestValue.empty()) {
        std::string utf8 = marten_xml::Utf16ToUtf8(digestValue);
        xmlNodeAddContentLen(digest.get(), reinterpret_cast<const xmlChar*>(utf8.data()),
                             static_cast<int>(utf8.size()));
    }
    reference.addChild(digest);
    signedInfo.addChild(reference);

    return serializeNodeUtf16(holder, signedInfo);
}
