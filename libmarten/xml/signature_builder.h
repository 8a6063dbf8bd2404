#pragma once
// Builders of XML signatures over one element of a UTF-16 document: the
// enveloped XMLDSig form of SignedSignatureTag and the XAdES 1.1.1 form of
// XadesTSign. Both answer the Signature element alone; the caller places it.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "crypto/crypto_context.h"
#include "player/memory.h"
#include "player/shared/byte_array.h"
#include "signed_info.h"
#include "xml_doc_holder.h"

class TollundBase {
protected:
    XMLDocHolder input_;
    XMLDocHolder output_;
    CryptoContext context_;
};

class IMemoryManager;

// One object serves one operation: a signature, or one of the signing,
// hashing and CMS operations over its context.
class Tollund : public TollundBase {
public:
    // The document is parsed here; a text that does not parse leaves the input
    // document empty and the signature operations report it after acquiring
    // the key. A whole-document object signs the document (Reference URI "");
    // otherwise the named element (Reference URI "#" + its Id).
    Tollund(const std::u16string& document, const std::u16string& elementName,
            const std::u16string& certificate, const std::u16string& pin, int wholeDocument,
            int x509KeyInfo, int silent);
    ~Tollund();
    Tollund(const Tollund&) = delete;
    Tollund& operator=(const Tollund&) = delete;

    // The ds:Signature element. One object builds one signature: a second call
    // fails creating the output document (XMLDocException 5).
    std::u16string buildSignature();
    // What createSignature answers, called through the virtual table.
    virtual std::u16string getSignature();
    // The same element as buildSignature, with the key opened without the PIN.
    virtual std::u16string createSignature();

    // SignedInfo as the root of a new document in `holder`, naming GOST R
    // 34.10-2001 and the Reference "#body" ("" for a whole-document object).
    XMLNodeRef makeSignedInfo(XMLDocHolder& holder, const std::string& digest);
    // A Reference of the holder's document, not yet attached.
    XMLNodeRef buildReference(XMLDocHolder& holder,
                              const std::vector<std::pair<std::string, std::string>>& attributes,
                              const std::string& digest, const std::string& digestMethod,
                              const std::vector<std::string>& transforms, xmlNsPtr ns = nullptr);
    // The text of makeSignedInfo for the digest value.
    std::u16string signedInfoText(const std::u16string& digest);

    // Public-key algorithm OID -> digest OID, read by verifySignature.
    static const std::map<std::string, std::string> defaultOidMap;

    static std::u16string signatureAlgorithmOid(const std::u16string& certificate);
    // Signatures with the certificate's key (base64, bytes reversed as the
    // provider writes them) over the UTF-8 form of a text or over a block.
    std::u16string signText(const std::u16string& text);
    std::u16string signBlock(const OldIMemory& block);
    bool verifySignature(const std::u16string& data, const std::u16string& signature,
                         const std::u16string& certificate, int providerType);
    // Digests on a verify-only context: base64 of the digest's hex text.
    std::u16string hashText(const std::u16string& data, const std::u16string& hashOid,
                            int providerType);
    std::u16string hashBlock(const OldIMemory& block, const std::u16string& hashOid,
                             int providerType);

    // CMS SignedData with the certificate's key. dataForm 128: the text is
    // base64 of the bytes to sign; otherwise its UTF-8 form is signed.
    std::string cmsSignToString(const std::string& data, int32_t unused, bool detached,
                                int32_t inclusion);
    PMemoryRef cmsSignBlock(const OldIMemory& block, IMemoryManager* memory, int32_t unused,
                            bool detached, int32_t inclusion);
    std::u16string cmsSignText(const std::u16string& data, int32_t unused, bool detached,
                               int32_t inclusion, int dataForm);
    // CMS verification on a verify-only context of the provider type.
    bool cmsVerifyBlock(const OldIMemory& signature, bool detached, const OldIMemory& data,
                        player::shared::ByteArray* signer, int providerType);
    bool cmsVerify(const std::u16string& signature, bool detached, const std::u16string& data,
                   int providerType);

    // The XAdES Signature element; an empty signing time leaves out the
    // SignedProperties and their Reference.
    static std::u16string buildXadesSignature(const std::u16string& document,
                                              const std::u16string& elementName,
                                              const std::u16string& suffix, bool enveloped,
                                              const std::u16string& signingTime,
                                              const std::u16string& certificate,
                                              const std::u16string& pin, bool silent);
    static std::u16string composeXadesSignature(CryptoContext& context, const XMLDocHolder& input,
                                                const std::u16string& elementName,
                                                const std::u16string& suffix, bool enveloped,
                                                const std::u16string& signingTime,
                                                const std::u16string& certificate);

    static std::string makeIdText(const char* prefix, const std::u16string& suffix);
    static std::string makeIdReference(const char* prefix, const std::u16string& suffix);

private:
    void parseDocument();
    std::u16string compose(const std::u16string& pin);
    void acquireSigning(const std::u16string& pin);
    void acquireVerify(int providerType);

    std::u16string document_;
    std::u16string elementName_;
    std::u16string certificate_;
    std::u16string pin_;
    bool wholeDocument_;
    bool x509KeyInfo_;
    bool silent_;
};

namespace marten_xmlsig {

// Algorithm identifiers that name what the signing key really uses.
struct Algorithms {
    const char* signature;
    const char* digest;
};
Algorithms AlgorithmsForDigest(const std::string& digestOid);

// The element to sign: the first element in document order with the name.
// A qualified name "p:local" matches only elements in the namespace the
// prefix stands for (bound on the document element, or else where the
// element stands); a bare name matches the local name in any namespace.
// With `needId` the element must carry an Id that no other element of the
// document carries too (a reference to it would be ambiguous):
// TollundException 2 when nothing matches or the Id is missing,
// TollundException 3 when the Id is not unique.
xmlNodePtr FindElementToSign(const XMLDocHolder& holder, const std::u16string& name,
                             std::string& id, bool needId = true);

// Exclusive canonical form (no comments) of one element and its subtree, as
// a same-document Reference selects it: namespaces in scope are written where
// the subtree uses them. Failure, nothing written or a form past `limit`
// bytes (the bound of the page's document, OutputLimit): XMLDocException 4.
std::string CanonicalSubtree(xmlDocPtr doc, xmlNodePtr element, size_t limit = SIZE_MAX);

// Exclusive canonical form (no comments) of the whole document, as a
// Reference with the URI "" selects it.
std::string CanonicalDocument(xmlDocPtr doc, size_t limit = SIZE_MAX);

// Base64 of the raw digest of the bytes under the context's own algorithm.
std::string DigestValue(CryptoContext& context, const std::string& bytes);

// Appends text as a text node: it is escaped when written, never read as markup.
void AppendText(XMLNodeRef node, const std::string& utf8);

// Wipes a text (a PIN) when it goes out of scope, on every path.
struct WipeOnExit {
    std::u16string& text;
    ~WipeOnExit();
};

// Each UTF-16 unit cut to its low byte (texts that are ASCII by nature).
std::string Narrow(const std::u16string& text);

extern const char kXadesNs[];

}  // namespace marten_xmlsig
