#pragma once
// Spreading one video access unit's RTP packets over a short time so that a large
// key frame does not leave as one burst: up to eight nearly equal groups over at
// most one frame period, 16 ms, or the frame's time at the target bitrate.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <vector>

#include "common/context.h"
#include "rtc/rtp/rtp.h"

namespace tarno {

inline constexpr int64_t paceMaxSpreadNanos = 16'000'000;
inline constexpr int64_t paceGroupNanos = 2'000'000;
inline constexpr int64_t paceMaxGroups = 8;
inline constexpr size_t paceMinPackets = 5;  // fewer leave at once
inline constexpr int paceDefaultFPS = 60;
inline constexpr int64_t paceDefaultBitrate = 2'000'000;

using paceClock = std::chrono::steady_clock;
using paceWrite = std::function<result<>(const rtc::rtp::packet&)>;
using paceWaitUntil = std::function<boost::asio::awaitable<result<>>(paceClock::time_point)>;

// The pacing with an injected clock and wait.
boost::asio::awaitable<result<>> paceCaptureFrameClock(const context& ctx, const std::vector<rtc::rtp::packet>& packets,
                                                       int fps, int64_t bitrate, const paceWrite& write,
                                                       const std::function<paceClock::time_point()>& clock,
                                                       const paceWaitUntil& waitUntil);

// The pacing on the real clock: waits end early (with the context's error) when ctx ends.
boost::asio::awaitable<result<>> paceCaptureFrame(const context& ctx, const std::vector<rtc::rtp::packet>& packets,
                                                  int fps, int64_t bitrate, const paceWrite& write);

}  // namespace tarno
