#pragma once

#include <string>

// The text of a ds:SignedInfo element (XMLDSig namespace as default) naming
// exclusive canonicalization, the GOST R 34.10-2001 signature method and one
// Reference to "#body" (enveloped-signature and exclusive-canonicalization
// transforms, GOST R 34.11-94 digest) that carries digestValue.
std::u16string BuildSignedInfo(const std::u16string& digestValue);
