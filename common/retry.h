#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "common/context.h"

namespace tarno {

// Waits for d and returns true, or returns false as soon as ctx ends. The timer is
// released either way.
boost::asio::awaitable<bool> waitRetry(context ctx, std::chrono::steady_clock::duration d);

// The reconnect back-off: 0.5 s × 2^min(attempt, 4), i.e. 0.5, 1, 2, 4, 8, 8, … s.
std::chrono::milliseconds retryBackoff(int attempt);

}  // namespace tarno
