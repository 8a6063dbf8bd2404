#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

namespace plover {

// Outside data (a certificate's AIA and CRL distribution points) decides what a check fetches and
// from where; a server that never answers must not hold the host for a timeout per URL. So all the
// fetches of one check share one allowance of time, and each certificate is given a few URLs of a
// kind at most. When the allowance is spent, fetches fail at once and the check goes on with the
// evidence it already has.

// The allowance in seconds: the environment variable TANDRIL_FETCH_BUDGET (whole seconds, at
// least 1), else 30.
constexpr int64_t kDefaultFetchBudgetSeconds = 30;
int64_t fetchBudgetSeconds();

// URLs of one kind (caIssuers, CRL distribution points, OCSP responders) tried per certificate.
constexpr size_t kMaxUrlsPerCertificate = 3;
// Keeps the first kMaxUrlsPerCertificate of the list (in the order the caller ranked them).
void limitUrls(std::list<std::string>& urls);

// Opens the allowance for the fetches made while it lives, unless one is open already: a check
// inside a check (a responder's certificate judged during a signer's) spends the outer one.
class FetchBudgetScope {
public:
    FetchBudgetScope();
    ~FetchBudgetScope();
    FetchBudgetScope(const FetchBudgetScope&) = delete;
    FetchBudgetScope& operator=(const FetchBudgetScope&) = delete;

private:
    bool m_opened = false;
};

// The time left of the open allowance (0 when it is spent); false when none is open.
bool fetchBudgetLeft(std::chrono::milliseconds* left);

}  // namespace plover
