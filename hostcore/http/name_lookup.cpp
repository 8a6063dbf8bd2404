/*
 * Runs getaddrinfo on a detached thread and waits on a condition variable for at most the timeout,
 * so a resolver that hangs cannot hold up the caller. The shared Lookup record lives as long as
 * whichever side finishes last. When the caller gives up first, it marks the record abandoned
 * under the lock, and the thread then frees its answer instead of publishing it.
 */
#include "name_lookup.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

boost::system::error_code lookupHost(const std::string& host, const std::string& service, int flags,
                                     std::chrono::milliseconds timeout, addrinfo*& list)
{
    // Cleared first, so every failure return leaves the caller with null.
    list = nullptr;
    struct Lookup {
        std::mutex mutex;
        std::condition_variable cv;
        bool finished = false;
        bool abandoned = false;
        int rc = 0;
        addrinfo* list = nullptr;
    };
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, service, flags] {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = flags;
        addrinfo* found = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
        std::lock_guard<std::mutex> lock(lookup->mutex);
        if (lookup->abandoned) {
            if (rc == 0)
                ::freeaddrinfo(found);
            return;
        }
        lookup->rc = rc;
        lookup->list = rc == 0 ? found : nullptr;
        lookup->finished = true;
        lookup->cv.notify_one();
    }).detach();

    std::unique_lock<std::mutex> lock(lookup->mutex);
    // A negative timeout becomes zero: the predicate is checked once and the wait ends at once
    // unless the answer is already in.
    if (!lookup->cv.wait_for(lock, std::max(timeout, std::chrono::milliseconds(0)),
                             [&] { return lookup->finished; })) {
        lookup->abandoned = true;
        return boost::system::error_code(ETIMEDOUT, boost::system::system_category());
    }
    if (lookup->rc != 0)
        return boost::asio::error::service_not_found;
    list = lookup->list;
    return boost::system::error_code();
}
