// The XAdES 1.1.1 signature of XadesTSign.

#include "player/encoding.h"
#include "crypto/crypto_stores.h"
#include "signature_builder.h"
#include "utf16.h"
#include "xml_exception.h"

using namespace marten_xmlsig;

std::u16string Tollund::buildXadesSignature(const std::u16string& document,
                                            const std::u16string& elementName,
                                            const std::u16string& suffix, bool enveloped,
                                            const std::u16string& signingTime,
                                            const std::u16string& certificate,
                                            const std::u16string& pin, bool silent) {
    CryptoContext context;
    context.acquire(certificate, silent, pin, 75);
    XMLDocHolder input;
    // parseUtf16Document puts a UTF-16 XML declaration in front of the body. refusal() may be
    // empty: a document that is not well-formed fails without a reason being set, since read()
    // clears it first.
    if (!input.parseUtf16Document(document))
        throw addon_exception::TollundException(3, 0, input.refusal());
    return composeXadesSignature(context, input, elementName, suffix, enveloped, signingTime,
                                 certificate);
}

// The Signature is built in a fresh document. Its SignedInfo gains one Reference for the signed
// element and, when a signing time is given, a second one for the SignedProperties. SignatureValue
// is filled last, from the finished SignedInfo.
std::u16string Tollund::composeXadesSignature(CryptoContext& context, const XMLDocHolder& input,
                                              const std::u16string& elementName,
                                              const std::u16string& suffix, bool enveloped,
                                              const std::u16string& signingTime,
                                              const std::u16string& certificate) {
    std::string id;
    xmlNodePtr element = FindElementToSign(input, elementName, id);
    // Canonicalizing the input element is capped by OutputLimit, which grows with the input's
    // UTF-16 unit count and is capped at SIZE_MAX / 4.
    const std::string elementDigest = DigestValue(context, CanonicalSubtree(input.doc(), element, marten_xml::OutputLimit(input.units())));
    // Every DigestMethod and the SignatureMethod below take their algorithm URIs from this one
    // choice, which follows the context's hash OID.
    const Algorithms algorithms = AlgorithmsForDigest(context.hash_oid());

    XMLDocHolder output;
    output.createDocument();
    XMLNodeRef signature = output.newElement("Signature");
    // declareNamespace also puts Signature itself in kDsigNs, as the default namespace for the
    // elements written under it.
    signature.declareNamespace(nullptr, kDsigNs);
    const std::string signatureId = makeIdText("pszSignatureID", suffix);
    signature.setAttribute("Id", signatureId.c_str());
    output.setRoot(signature);

    XMLNodeRef signedInfo = signature.addChild(output.newElement("SignedInfo"));
    signedInfo.addChild(output.newElement("CanonicalizationMethod"))
        .setAttribute("Algorithm", kExcC14n);
    signedInfo.addChild(output.newElement("SignatureMethod"))
        .setAttribute("Algorithm", algorithms.signature);
    // In the enveloped case, the enveloped transform is listed before exclusive canonicalization.
    std::vector<const char*> transforms;
    if (enveloped) transforms.push_back(kEnveloped);
    transforms.push_back(kExcC14n);
    signedInfo.addChild(BuildReference(output, nullptr, {{"URI", "#" + id}}, elementDigest,
                                       algorithms.digest, transforms));

    XMLNodeRef signatureValue = signature.addChild(output.newElement("SignatureValue"));
    signatureValue.setAttribute("Id", makeIdText("SignatureValueID", suffix).c_str());

    const std::string certificateText = Narrow(certificate);
    XMLNodeRef keyInfo = signature.addChild(output.newElement("KeyInfo"));
    XMLNodeRef x509Data = keyInfo.addChild(output.newElement("X509Data"));
    AppendText(x509Data.addChild(output.newElement("X509Certificate")), certificateText);

    XMLNodeRef object = signature.addChild(output.newElement("Object"));
    object.setAttribute("Id", makeIdText("XadesObject", suffix).c_str());
    XMLNodeRef qualifying = output.newElement("QualifyingProperties");
    // kXadesNs becomes the default namespace from QualifyingProperties down. Target points back to
    // the Signature's Id.
    qualifying.declareNamespace(nullptr, kXadesNs);
    qualifying.setAttribute("Target", ("#" + signatureId).c_str());
    object.addChild(qualifying);

    // With no signing time there are no SignedProperties, and SignedInfo keeps a single Reference.
    if (!signingTime.empty()) {
        XMLNodeRef properties = qualifying.addChild(output.newElement("SignedProperties"));
        properties.setAttribute("Id", makeIdText("SignedPropertiesID", suffix).c_str());
        XMLNodeRef signatureProperties =
            properties.addChild(output.newElement("SignedSignatureProperties"));
        AppendText(signatureProperties.addChild(output.newElement("SigningTime")),
                   Narrow(signingTime));

        XMLNodeRef cert = signatureProperties.addChild(output.newElement("SigningCertificate"))
                              .addChild(output.newElement("Cert"));
        XMLNodeRef certDigest = cert.addChild(output.newElement("CertDigest"));
        certDigest.addChild(output.newElement("DigestMethod"))
            .setAttribute("Algorithm", algorithms.digest);
        // Strict decoding: a text with anything but base64 fails here.
        AppendText(certDigest.addChild(output.newElement("DigestValue")),
                   DigestValue(context, player::Base64DecodeStrict(certificateText)));
        XMLNodeRef issuerSerial = cert.addChild(output.newElement("IssuerSerial"));
        XMLNodeRef issuer = issuerSerial.addChild(output.newElement("X509IssuerName"));
        // The issuer name and the serial number are put in kDsigNs under the prefix ds, inside the
        // XAdES-default block.
        issuer.declareNamespace("ds", kDsigNs);
        AppendText(issuer, marten_xml::Utf16ToUtf8(get_certificate_issuer_name(&context, certificate)));
        XMLNodeRef serial = issuerSerial.addChild(output.newElement("X509SerialNumber"));
        serial.declareNamespace("ds", kDsigNs);
        AppendText(serial, get_certificate_serial_hex(&context, certificateText));
        signatureProperties.addChild(output.newElement("SignaturePolicyIdentifier"))
            .addChild(output.newElement("SignaturePolicyImplied"));

        // The digest is taken only after the SignedProperties subtree is complete. Any node added
        // to it afterwards would not match this digest.
        const std::string propertiesDigest =
            DigestValue(context, CanonicalSubtree(output.doc(), properties.get()));
        signedInfo.addChild(BuildReference(
            output, nullptr,
            {{"URI", makeIdReference("SignedPropertiesID", suffix)},
             {"Type", std::string(kXadesNs) + "SignedProperties"}},
            propertiesDigest, algorithms.digest, {kExcC14n}));
    }

    AppendText(signatureValue, sign_data(context, CanonicalSubtree(output.doc(), signedInfo.get())));
    // Only the Signature element is serialized, and the result is converted to UTF-16.
    return serializeNodeUtf16(output, signature);
}
