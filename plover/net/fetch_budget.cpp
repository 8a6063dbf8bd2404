#include "fetch_budget.h"

#include "util/settings.h"

namespace plover {

namespace {

using Clock = std::chrono::steady_clock;

// The host serves one request at a time, but the library may be driven from other threads by
// tests and tools: each thread has its own allowance.
thread_local bool t_open = false;
thread_local Clock::time_point t_deadline;

}  // namespace

int64_t fetchBudgetSeconds() { return secondsSetting("TANDRIL_FETCH_BUDGET", kDefaultFetchBudgetSeconds, 86400); }

void limitUrls(std::list<std::string>& urls) {
    while (urls.size() > kMaxUrlsPerCertificate) urls.pop_back();
}

FetchBudgetScope::FetchBudgetScope() {
    if (t_open) return;
    t_open = true;
    m_opened = true;
    t_deadline = Clock::now() + std::chrono::seconds(fetchBudgetSeconds());
}

FetchBudgetScope::~FetchBudgetScope() {
    if (m_opened) t_open = false;
}

bool fetchBudgetLeft(std::chrono::milliseconds* left) {
    if (!t_open) return false;
    auto now = Clock::now();
    *left = now >= t_deadline ? std::chrono::milliseconds(0)
                              : std::chrono::duration_cast<std::chrono::milliseconds>(t_deadline - now);
    return true;
}

}  // namespace plover
