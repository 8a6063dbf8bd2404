// The enveloped XMLDSig signature of SignedSignatureTag.

#include "signature_builder.h"
#include "xml_exception.h"

using namespace marten_xmlsig;

namespace {

const char kX509v3[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-x509-token-profile-1.0#X509v3";

}  // namespace

Tollund::Tollund(const std::u16string& document, const std::u16string& elementName,
                 const std::u16string& certificate, const std::u16string& pin, int wholeDocument,
                 int x509KeyInfo, int silent)
    : document_(document),
      elementName_(elementName),
      certificate_(certificate),
      pin_(pin),
      wholeDocument_(wholeDocument != 0),
      x509KeyInfo_(x509KeyInfo != 0),
      silent_(silent != 0) {
    parseDocument();
}

Tollund::~Tollund() { WipeOnExit wipe{pin_}; }

void Tollund::parseDocument() {
    input_.parseUtf16Document(document_);
}

std::string Tollund::makeIdText(const char* prefix, const std::u16string& suffix) {
    return prefix + Narrow(suffix);
}

std::string Tollund::makeIdReference(const char* prefix, const std::u16string& suffix) {
    return "#" + makeIdText(prefix, suffix);
}

std::u16string Tollund::buildSignature() {
    context_.acquire(certificate_, silent_, pin_, 75);
    if (!input_.doc()) throw addon_exception::TollundException(3, 0);
    std::string id;
    xmlNodePtr element = FindElementToSign(input_, elementName_, id);
    const std::string digest = DigestValue(context_, CanonicalSubtree(input_.doc(), element));
    const Algorithms algorithms = AlgorithmsForDigest(context_.hash_oid());

    output_.createDocument();
    XMLNodeRef signature = output_.newElement("Signature");
    xmlNsPtr ds = signature.declareNamespace("ds", kDsigNs);
    output_.setRoot(signature);

    // SignedInfo and SignatureValue stay out of any namespace and carry an
    // ordinary "xmlns" attribute: in the text it reads as the default
    // namespace, and their canonical bytes come out as a verifier's do.
    XMLNodeRef signedInfo = signature.addChild(output_.newElement("SignedInfo"));
    signedInfo.setAttribute("xmlns", kDsigNs);
    signedInfo.addChild(output_.newElement("CanonicalizationMethod"))
        .setAttribute("Algorithm", kExcC14n);
    signedInfo.addChild(output_.newElement("SignatureMethod"))
        .setAttribute("Algorithm", algorithms.signature);
    const std::string uri = wholeDocument_ ? std::string() : "#" + id;
    signedInfo.addChild(BuildReference(output_, nullptr, {{"URI", uri}}, digest, algorithms.digest,
                                       {kEnveloped, kExcC14n}));

    const std::string value = sign_data(context_, CanonicalSubtree(output_.doc(), signedInfo.get()));
    XMLNodeRef signatureValue = signature.addChild(output_.newElement("SignatureValue"));
    AppendText(signatureValue, value);
    signatureValue.setAttribute("xmlns", kDsigNs);

    XMLNodeRef keyInfo = signature.addChild(output_.newElement("KeyInfo", ds));
    if (x509KeyInfo_) {
        XMLNodeRef data = keyInfo.addChild(output_.newElement("X509Data", ds));
        AppendText(data.addChild(output_.newElement("X509Certificate", ds)), Narrow(certificate_));
    } else {
        // The receiving document declares the wsse prefix, next to the token.
        XMLNodeRef token = keyInfo.addChild(output_.newElement("wsse:SecurityTokenReference"));
        XMLNodeRef reference = token.addChild(output_.newElement("wsse:Reference"));
        reference.setAttribute("URI", "#SenderCertificate");
        reference.setAttribute("ValueType", kX509v3);
    }
    return serializeNodeUtf16(output_, signature);
}
