#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace plover {

// Outcome words of the certificate library (HRESULT-style; 0 is success).
namespace status {
constexpr int kOk = 0;
constexpr int kUnexpected = static_cast<int>(0x80092FFF);
constexpr int kTooLarge = static_cast<int>(0x80092FF0);
constexpr int kBadInclSignerCert = static_cast<int>(0x80092FF1);
constexpr int kNoProviderContext = static_cast<int>(0x80092FF2);
constexpr int kProviderNotBound = static_cast<int>(0x80092FF3);
constexpr int kFileWriteShort = static_cast<int>(0x80092FF4);
constexpr int kBadTime = static_cast<int>(0x80092FF8);
constexpr int kNotCertificate = static_cast<int>(0x80092FF9);
constexpr int kCertTooLarge = static_cast<int>(0x80092FFA);
constexpr int kFileOpen = static_cast<int>(0x80092FFB);
constexpr int kFileReadShort = static_cast<int>(0x80092FFC);
constexpr int kFileSize = static_cast<int>(0x80092FFD);
constexpr int kFileSeek = static_cast<int>(0x80092FFE);
// A file named for reading that is not a regular file (a FIFO, a device, a folder).
constexpr int kNotRegularFile = static_cast<int>(0x80092FD9);
// An output named in a folder libraries named by pages are loaded from: never written there.
constexpr int kLibraryFolder = static_cast<int>(0x80092FDA);
constexpr int kMessageParam = static_cast<int>(0x80092FE0);
constexpr int kDecryptFeed = static_cast<int>(0x80092FE1);
constexpr int kNoKeyContainer = static_cast<int>(0x80092FE4);
constexpr int kNoPersonalCert = static_cast<int>(0x80092FE5);
constexpr int kMessageFeed = static_cast<int>(0x80092FE6);
constexpr int kMessageOpen = static_cast<int>(0x80092FE7);
constexpr int kProviderName = static_cast<int>(0x80092FE8);
constexpr int kCertNotInStore = static_cast<int>(0x80092FE9);
constexpr int kManyPersonalCerts = static_cast<int>(0x80092FEA);
constexpr int kOptionTwice = static_cast<int>(0x80092FEC);
constexpr int kChainBuild = static_cast<int>(0x80092FED);
constexpr int kChainPolicy = static_cast<int>(0x80092FEF);
constexpr int kPinRefused = static_cast<int>(0x80092FD8);
constexpr int kUserDeclined = static_cast<int>(0x80092FDD);
constexpr int kDecryptWrongKey = static_cast<int>(0xFFF12FD0);
constexpr int kPasswordInteractive = static_cast<int>(0xFFF12FD1);
constexpr int kDecryptFailed = static_cast<int>(0xF1400003);
constexpr int kUnknownAlgorithm = static_cast<int>(0x80091002);
constexpr int kInvalidParameter = 87;
constexpr int kBadDerHeader = static_cast<int>(0x80093103);
constexpr int kHashStepFailed = static_cast<int>(0xFFF12FE2);
constexpr int kSignatureTypeRefused = static_cast<int>(0xFFF12FE6);
constexpr int kNoTimestampServers = static_cast<int>(0xFFF12FE7);

// The data and certificate size limits that callers hand to the file readers with their codes.
constexpr unsigned kMaxDataSize = 0x7FFFFFFF;
constexpr unsigned kMaxCertSize = 0x10000;
}  // namespace status

// The single failure type inside the library: one status word. what() is left as std::exception's.
class StlCryptoException : public std::exception {
public:
    explicit StlCryptoException(int code) : m_code(code) {}
    int code() const noexcept { return m_code; }

private:
    int m_code;
};

// A sentence for the page beside a status word, for a failure the word alone cannot explain (a
// provider library refused for the folder it lies in names the setting that would allow it). Kept
// per thread from where the library fails to the object that reports the failure.
inline std::string& failureText() {
    thread_local std::string text;
    return text;
}

// The text the page knows the failure by, `fallback`, followed by the words the library left for
// it (the writer's reason, a refusal's); none are left behind.
inline std::string takeFailureText(const char* fallback) {
    std::string text;
    text.swap(failureText());
    return text.empty() ? std::string(fallback) : std::string(fallback) + ": " + text;
}

// Runs an interface slot's body so that nothing escapes it: the body's own status, the code of a
// StlCryptoException, or 0x80092FFF for anything else.
template <typename Body>
int runSlot(Body&& body) noexcept {
    try {
        return body();
    } catch (const StlCryptoException& e) {
        return e.code();
    } catch (...) {
        return status::kUnexpected;
    }
}

}  // namespace plover
