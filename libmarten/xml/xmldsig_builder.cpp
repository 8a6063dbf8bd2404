// The enveloped XMLDSig signature of SignedSignatureTag, and the signing,
// hashing and CMS operations over the builder's one signing context.

#include "crypto/cms_messages.h"
#include "crypto/crypto_api.h"
#include "crypto/crypto_stores.h"
#include "player/encoding.h"
#include "signature_builder.h"
#include "utf16.h"
#include "xml_exception.h"

using namespace marten_xmlsig;

namespace {

// Written as the ValueType of the wsse:Reference when KeyInfo points at a security token instead
// of carrying the certificate itself.
const char kX509v3[] =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-x509-token-profile-1.0#X509v3";

// Signature and digest texts are base64; a provider that pads them with NULs
// does not pass those on.
std::u16string WidenResult(std::string text) {
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return WidenAscii(text);
}

// A block whose data() is null gives an empty string whatever its size, so signing or hashing it
// works on no bytes at all.
std::string BlockBytes(const OldIMemory& block) {
    const char* bytes = static_cast<const char*>(block.data());
    return bytes ? std::string(bytes, block.size()) : std::string();
}

}  // namespace

// verifySignature hands this map to verify_signature on every call; each key OID maps to one value
// OID, and the first two keys share the same value.
const std::map<std::string, std::string> Tollund::defaultOidMap = {
    {"1.2.643.2.2.20", "1.2.643.2.2.9"},
    {"1.2.643.2.2.19", "1.2.643.2.2.9"},
    {"1.2.643.7.1.1.1.1", "1.2.643.7.1.1.2.2"},
    {"1.2.643.7.1.1.1.2", "1.2.643.7.1.1.2.3"},
};

// Any nonzero flag turns its option on. The document is parsed here once; compose later checks
// input_.doc() and reports a missing document with input_.refusal().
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

// For example, prefix "id-" and suffix u"42" give "id-42", and makeIdReference below turns that
// into "#id-42".
std::string Tollund::makeIdText(const char* prefix, const std::u16string& suffix) {
    return prefix + Narrow(suffix);
}

std::string Tollund::makeIdReference(const char* prefix, const std::u16string& suffix) {
    return "#" + makeIdText(prefix, suffix);
}

// Signing acquires the context for certificate_ with provider type 75, while acquireVerify
// acquires it with no certificate and no PIN for the caller's provider type.
void Tollund::acquireSigning(const std::u16string& pin) {
    context_.acquire(certificate_, silent_, pin, 75);
}

void Tollund::acquireVerify(int providerType) {
    context_.acquire(u"", silent_, u"", providerType);
}

// Only buildSignature presents the stored PIN; getSignature and createSignature reach compose with
// an empty one.
std::u16string Tollund::buildSignature() { return compose(pin_); }

std::u16string Tollund::getSignature() { return createSignature(); }

std::u16string Tollund::createSignature() { return compose(u""); }

// The order matters: the context is acquired first because both the digest and the algorithm
// choice read it, and SignedInfo must exist with its final digest before it can be canonicalized
// and signed.
std::u16string Tollund::compose(const std::u16string& pin) {
    acquireSigning(pin);
    // Code 3 is the row of the TollundException table that carries the format error text, with the
    // parser's reason appended.
    if (!input_.doc()) throw addon_exception::TollundException(3, 0, input_.refusal());
    std::string id;
    // FindElementToSign fills id with the element's identifier; its last argument is true only
    // when a single element, not the whole document, is signed.
    xmlNodePtr element = FindElementToSign(input_, elementName_, id, !wholeDocument_);
    // The whole document is what the empty URI selects; the enveloped
    // transform takes the signature out again once the caller has placed it.
    const std::string digest =
        DigestValue(context_, wholeDocument_ ? CanonicalDocument(input_.doc(), marten_xml::OutputLimit(input_.units()))
                                             : CanonicalSubtree(input_.doc(), element,
                                                                marten_xml::OutputLimit(input_.units())));
    // The algorithm URIs follow the hash OID of the acquired key, so a change of key changes both
    // the SignatureMethod and the DigestMethod.
    const Algorithms algorithms = AlgorithmsForDigest(context_.hash_oid());

    output_.createDocument();
    XMLNodeRef signature = output_.newElement("Signature");
    xmlNsPtr ds = signature.declareNamespace("ds", kDsigNs);
    output_.setRoot(signature);

    XMLNodeRef signedInfo =
        BuildSignedInfoNode(output_, signature, digest, wholeDocument_ ? std::string() : "#" + id,
                            algorithms.signature, algorithms.digest);
    // The signature covers the canonical SignedInfo exactly as built in output_, including the
    // digest and the reference URI written above.
    const std::string value = sign_data(context_, CanonicalSubtree(output_.doc(), signedInfo.get()));
    XMLNodeRef signatureValue = signature.addChild(output_.newElement("SignatureValue"));
    AppendText(signatureValue, value);
    // SignatureValue is created without the ds prefix and carries the signature namespace as a
    // plain default namespace attribute instead.
    signatureValue.setAttribute("xmlns", kDsigNs);

    XMLNodeRef keyInfo = signature.addChild(output_.newElement("KeyInfo", ds));
    if (x509KeyInfo_) {
        XMLNodeRef data = keyInfo.addChild(output_.newElement("X509Data", ds));
        // certificate_ is written unchanged, as the text it was given in, as the content of
        // X509Certificate.
        AppendText(data.addChild(output_.newElement("X509Certificate", ds)), Narrow(certificate_));
    } else {
        // The receiving document declares the wsse prefix, next to the token.
        XMLNodeRef token = keyInfo.addChild(output_.newElement("wsse:SecurityTokenReference"));
        XMLNodeRef reference = token.addChild(output_.newElement("wsse:Reference"));
        reference.setAttribute("URI", "#SenderCertificate");
        reference.setAttribute("ValueType", kX509v3);
    }
    // Only the Signature element is serialized; the signed document itself is not returned.
    return serializeNodeUtf16(output_, signature);
}

// Unlike compose, this uses the fixed kGost2001Signature and kGost94Digest and the reference
// "#body", whatever key is acquired.
XMLNodeRef Tollund::makeSignedInfo(XMLDocHolder& holder, const std::string& digest) {
    return BuildSignedInfoNode(holder, nullptr, digest, wholeDocument_ ? "" : "#body",
                               kGost2001Signature, kGost94Digest);
}

// The c_str pointers stay valid because transforms outlives the BuildReference call.
XMLNodeRef Tollund::buildReference(XMLDocHolder& holder,
                                   const std::vector<std::pair<std::string, std::string>>& attributes,
                                   const std::string& digest, const std::string& digestMethod,
                                   const std::vector<std::string>& transforms, xmlNsPtr ns) {
    std::vector<const char*> uris;
    for (const std::string& t : transforms) uris.push_back(t.c_str());
    return BuildReference(holder, ns, attributes, digest, digestMethod.c_str(), uris);
}

// The scratch holder dies on return, so the node is serialized to text before then.
std::u16string Tollund::signedInfoText(const std::u16string& digest) {
    XMLDocHolder scratch;
    XMLNodeRef signedInfo = makeSignedInfo(scratch, marten_xml::Utf16ToUtf8(digest));
    return serializeNodeUtf16(scratch, signedInfo);
}

// ---- signing, hashing and CMS over the context --------------------------------
// Data texts are taken in UTF-8, as verify_signature reads them: cut to bytes,
// two different texts would sign and hash alike.

std::u16string Tollund::signatureAlgorithmOid(const std::u16string& certificate) {
    return WidenAscii(certificate_from_base64(nullptr, certificate));
}

// Each call acquires the context again with the stored PIN.
std::u16string Tollund::signText(const std::u16string& text) {
    acquireSigning(pin_);
    return WidenResult(sign_data(context_, Utf8OfText(text)));
}

std::u16string Tollund::signBlock(const OldIMemory& block) {
    acquireSigning(pin_);
    return WidenResult(sign_data(context_, BlockBytes(block)));
}

bool Tollund::verifySignature(const std::u16string& data, const std::u16string& signature,
                              const std::u16string& certificate, int providerType) {
    // No context is acquired here; verify_signature receives the provider type, silent_ and the
    // OID map itself.
    return verify_signature(data, signature, certificate, providerType, silent_, defaultOidMap);
}

std::u16string Tollund::hashText(const std::u16string& data, const std::u16string& hashOid,
                                 int providerType) {
    acquireVerify(providerType);
    // Hashing acquires a certificate-less context of the caller's provider type, then hashes the
    // UTF-8 bytes with the narrowed OID.
    return WidenResult(hash_text(context_, Utf8OfText(data), Narrow(hashOid)));
}

std::u16string Tollund::hashBlock(const OldIMemory& block, const std::u16string& hashOid,
                                  int providerType) {
    acquireVerify(providerType);
    return WidenResult(hash_text(context_, BlockBytes(block), Narrow(hashOid)));
}

// The CMS signers open the key and present the PIN themselves, once: the
// context is acquired without it and only tells them the key's provider.
std::string Tollund::cmsSignToString(const std::string& data, int32_t unused, bool detached,
                                     int32_t inclusion) {
    acquireSigning(u"");
    return cms_sign_to_string(context_, data, certificate_, pin_, unused, detached, inclusion);
}

PMemoryRef Tollund::cmsSignBlock(const OldIMemory& block, IMemoryManager* memory, int32_t unused,
                                 bool detached, int32_t inclusion) {
    acquireSigning(u"");
    return cms_sign(context_, block, memory, certificate_, pin_, unused, detached, inclusion);
}

std::u16string Tollund::cmsSignText(const std::u16string& data, int32_t unused, bool detached,
                                    int32_t inclusion, int dataForm) {
    // With dataForm 128 the text is decoded by DecodeBase64Strict47 and the decoded bytes are
    // signed; any other value signs the text's own UTF-8 bytes.
    const std::string bytes =
        dataForm == 128 ? DecodeBase64Strict47(Utf8OfText(data)) : Utf8OfText(data);
    const std::string message = cmsSignToString(bytes, unused, detached, inclusion);
    // The CMS message is returned as base64, with any trailing NULs dropped by WidenResult.
    return WidenResult(player::Base64EncodeBytes(message.data(), message.size()));
}

bool Tollund::cmsVerifyBlock(const OldIMemory& signature, bool detached, const OldIMemory& data,
                             player::shared::ByteArray* signer, int providerType) {
    acquireVerify(providerType);
    // signer receives what cms_verify_sign_low_level reports about the signer; the text form below
    // passes nullptr and asks for nothing.
    return cms_verify_sign_low_level(context_, signature, detached, data, signer);
}

bool Tollund::cmsVerify(const std::u16string& signature, bool detached, const std::u16string& data,
                        int providerType) {
    acquireVerify(providerType);
    return cms_verify_sign(context_, DecodeBase64Strict47(Utf8OfText(signature)), detached,
                           Utf8OfText(data), nullptr);
}
