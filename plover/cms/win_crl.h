#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "certs/stl_crypto_cert.h"
#include "provider/crypto_proxy.h"
#include "util/date_point.h"

namespace plover {

namespace status {
constexpr int kCertRevoked = static_cast<int>(0x800B010C);
constexpr int kRevocationFailure = static_cast<int>(0x800B010E);
}  // namespace status

// One CRL held as a provider CRL context.
class WinCRL {
public:
    explicit WinCRL(const CryptoProxy* proxy) : m_proxy(proxy) {}
    WinCRL(const WinCRL& other);
    WinCRL(WinCRL&& other) noexcept : m_proxy(other.m_proxy), m_crl(other.m_crl) { other.m_crl = nullptr; }
    WinCRL& operator=(const WinCRL&) = delete;
    ~WinCRL();

    // DER, or PEM / base64 text; false when nothing loads.
    bool load(const char* data, unsigned length);
    bool load(const std::vector<uint8_t>& bytes) {
        return load(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
    }
    bool operator==(const WinCRL& other) const;
    bool empty() const { return m_crl == nullptr; }
    bool getNextUpdate(DatePoint* out) const;
    bool getAuthorityKeyId(std::vector<uint8_t>* out) const;
    bool getEncoded(std::vector<uint8_t>* out) const;
    // 0 not revoked at the time, 0x800B010C revoked, 0x800B010E when the CRL cannot tell.
    int checkCertificate(IStlCryptoCert& cert, const DatePoint& time) const;

private:
    const CryptoProxy* m_proxy;
    PCCRL_CONTEXT m_crl = nullptr;
};

time_t filetimeToUnixTime(const FILETIME& time);
DatePoint filetimeToDate(const FILETIME& time);

}  // namespace plover
