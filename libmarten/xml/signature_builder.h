#pragma once
// Builders of XML signatures over one element of a UTF-16 document: the
// enveloped XMLDSig form of SignedSignatureTag and the XAdES 1.1.1 form of
// XadesTSign. Both answer the Signature element alone; the caller places it.

#include <string>
#include <utility>
#include <vector>

#include "crypto/crypto_context.h"
#include "xml_doc_holder.h"

class TollundBase {
protected:
    XMLDocHolder input_;
    XMLDocHolder output_;
    CryptoContext context_;
};

class Tollund : public TollundBase {
public:
    // The document is parsed here; a text that does not parse leaves the input
    // document empty and buildSignature reports it after acquiring the key.
    Tollund(const std::u16string& document, const std::u16string& elementName,
            const std::u16string& certificate, const std::u16string& pin, int wholeDocument,
            int x509KeyInfo, int silent);
    ~Tollund();
    Tollund(const Tollund&) = delete;
    Tollund& operator=(const Tollund&) = delete;

    // The ds:Signature element. One object builds one signature: a second call
    // fails creating the output document (XMLDocException 5).
    std::u16string buildSignature();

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

// The element to sign: the first element in document order whose local name
// is `name`, with its own Id. No such element, or one without an Id (nothing
// a Reference could point at): TollundException 2.
xmlNodePtr FindElementToSign(const XMLDocHolder& holder, const std::u16string& name,
                             std::string& id);

// Exclusive canonical form (no comments) of one element and its subtree, as
// a same-document Reference selects it: namespaces in scope are written where
// the subtree uses them. Failure or nothing written: XMLDocException 4.
std::string CanonicalSubtree(xmlDocPtr doc, xmlNodePtr element);

// Base64 of the raw digest of the bytes under the context's own algorithm.
std::string DigestValue(CryptoContext& context, const std::string& bytes);

// Appends text as a text node: it is escaped when written, never read as markup.
void AppendText(XMLNodeRef node, const std::string& utf8);

// A new Reference element of the holder's document: attributes in list order,
// Transforms only when there are any, DigestMethod, DigestValue.
XMLNodeRef BuildReference(XMLDocHolder& holder, xmlNsPtr ns,
                          const std::vector<std::pair<std::string, std::string>>& attributes,
                          const std::string& digest, const char* digestMethod,
                          const std::vector<const char*>& transforms);

// Wipes a text (a PIN) when it goes out of scope, on every path.
struct WipeOnExit {
    std::u16string& text;
    ~WipeOnExit();
};

// Each UTF-16 unit cut to its low byte (texts that are ASCII by nature).
std::string Narrow(const std::u16string& text);

extern const char kDsigNs[];
extern const char kXadesNs[];
extern const char kExcC14n[];
extern const char kEnveloped[];

}  // namespace marten_xmlsig
