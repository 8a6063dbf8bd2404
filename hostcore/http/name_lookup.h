#pragma once

#include <boost/system/error_code.hpp>

#include <netdb.h>

#include <chrono>
#include <string>

// getaddrinfo with a time limit. The lookup runs on a thread of its own, because getaddrinfo
// cannot be interrupted: when no answer comes within `timeout` the caller goes on with ETIMEDOUT,
// and the abandoned lookup frees its answer whenever it arrives. On success `list` owns the
// addresses (freeaddrinfo); on any failure it is null.
// Errors: ETIMEDOUT (system category) when the time ran out, boost.asio's "Service not found"
// for every failure getaddrinfo reports.
boost::system::error_code lookupHost(const std::string& host, const std::string& service, int flags,
                                     std::chrono::milliseconds timeout, addrinfo*& list);
