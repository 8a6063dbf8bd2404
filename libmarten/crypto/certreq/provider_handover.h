#pragma once
// Where the request library gets the provider library from. The CryptoAPI
// layer hands over the first library handle after each load attempt; until
// its binding does so, the component opens the library the same way (first
// safe candidate of its provider path list, the default path for an empty
// list) through OpenAndHandOverProviderLibrary.

#include <string>

namespace certreq {

// The one hand-over point: the CryptoAPI layer's first library handle.
void HandOverProviderLibrary(void* handle);

// Opens the first candidate of a ":"-separated list that passes the library
// path checks (the default provider path for an empty list) and hands it
// over; nothing is handed over when none opens.
void OpenAndHandOverProviderLibrary(const std::u16string& paths);

}  // namespace certreq
