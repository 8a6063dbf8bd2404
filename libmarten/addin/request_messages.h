#pragma once
// Messages of the certificate-request library's integer codes.

#include <cstddef>
#include <string>

// The message of a code, or null when the code has none.
const std::wstring* RequestLibraryMessage(int code);
size_t RequestLibraryMessageCount();

// Throws "Дополнительный криптографический функционал : " + the message as a
// std::wstring when the code has a message; returns otherwise.
void ThrowRequestLibraryError(int code);
