#pragma once

#include <string>
#include <utility>
#include <vector>

#include "revocation/ocsp_client.h"

namespace plover {

// The test tools' way to point the OCSP client at their own responders and trust anchors; the
// hosts have no such setters.
struct OcspCheckerSeam {
    static void setTrustedResponders(OcspStatusChecker& checker, std::vector<const StlCryptoCert*> certs) {
        checker.m_trusted = std::move(certs);
    }
    static void setResponderUrls(OcspStatusChecker& checker, std::vector<std::string> urls) {
        checker.m_urls = std::move(urls);
    }
    // The clock answers are judged fresh by (the current UTC date in the hosts).
    static void setClock(OcspStatusChecker& checker, std::function<DatePoint()> clock) {
        checker.m_clock = std::move(clock);
    }
    // The status source's own client (a template so this header needs no path headers).
    template <class Source>
    static void setSourceResponderUrls(Source& source, std::vector<std::string> urls) {
        setResponderUrls(source.m_checker, std::move(urls));
    }
};

}  // namespace plover
