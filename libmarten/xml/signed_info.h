#pragma once

#include <string>
#include <utility>
#include <vector>

#include "xml_doc_holder.h"

// The text of a ds:SignedInfo element (XMLDSig namespace as default) naming
// exclusive canonicalization, the GOST R 34.10-2001 signature method and one
// Reference to "#body" (enveloped-signature and exclusive-canonicalization
// transforms, GOST R 34.11-94 digest) that carries digestValue.
std::u16string BuildSignedInfo(const std::u16string& digestValue);

namespace marten_xmlsig {

extern const char kDsigNs[];
extern const char kExcC14n[];
extern const char kEnveloped[];
extern const char kGost2001Signature[];
extern const char kGost94Digest[];

// A new Reference element of the holder's document (or of none): attributes
// in list order, Transforms only when there are any, DigestMethod,
// DigestValue.
XMLNodeRef BuildReference(XMLDocHolder& holder, xmlNsPtr ns,
                          const std::vector<std::pair<std::string, std::string>>& attributes,
                          const std::string& digest, const char* digestMethod,
                          const std::vector<const char*>& transforms);

// SignedInfo with one enveloped Reference to `uri`. Appended to `parent`
// when one is given, otherwise made the root of the holder's new document.
// Its elements have no namespace of their own: an ordinary "xmlns" attribute
// on SignedInfo reads as the default namespace in the text, so its canonical
// bytes come out as a verifier's do.
XMLNodeRef BuildSignedInfoNode(XMLDocHolder& holder, XMLNodeRef parent, const std::string& digest,
                               const std::string& uri, const char* signatureMethod,
                               const char* digestMethod);

}  // namespace marten_xmlsig
