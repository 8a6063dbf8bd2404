/*
 * Fetches one URL with a body limit and keeps the body only for a 200 answer. A body that does not
 * open as a DER SEQUENCE is base64-decoded. The time the exchange took is reported, clamped to
 * zero.
 */
#include "path/download.h"

#include <exception>
#include <memory>

#include "net/http_client.h"
#include "util/codec.h"
#include "util/date_point.h"
#include "util/diag_log.h"
#include "util/ossl_helpers.h"

namespace plover {

std::string downloadForValidation(const std::string& url, uint64_t maxBody, int64_t* elapsed) {
    std::string bytes;
    DatePoint started = currentLocalDate();
    try {
        CHttpClient client;
        client.setMaxBody(maxBody);
        client.fetch(url.c_str(), CHttpClient::GET, "", "");
        if (client.status == 200) client.getBody(&bytes, 0);
    } catch (const std::exception& e) {
        logMessage(logmask::kWarning, static_cast<unsigned>(logIndent(0)), "Ошибка загрузки: %s\n", e.what());
        bytes.clear();
    }
    // A body that already opens with a DER SEQUENCE (tag 0x30) is kept as is. Any other body is
    // taken as base64 text. A decode that fails or gives nothing leaves the raw body in place.
    if (!bytes.empty() &&
        !isDerTlv(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<unsigned>(bytes.size()), 0x30)) {
        unsigned decodedLength = 0;
        std::unique_ptr<uint8_t[]> decoded(base64DecodeText(bytes.data(), static_cast<int>(bytes.size()), &decodedLength));
        if (decoded && decodedLength) bytes.assign(reinterpret_cast<char*>(decoded.get()), decodedLength);
    }
    *elapsed = currentLocalDate() - started;
    if (*elapsed < 0) *elapsed = 0;
    return bytes;
}

}  // namespace plover
