#pragma once

#include "XmlUpdater/Download/IFetchHandler.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace XMLUpdater::v3 {

// The pauses before the first, second and third try.
inline constexpr std::array<std::chrono::milliseconds, 3> kRoboFetchDelays = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(5000), std::chrono::milliseconds(10000)};

// Brings the handler's cached copy of https://host:port/target up to date in at most three tries; only a body
// that ended early and cleanly is tried again (and then resumed). A partial reply of another entity than the
// cached one discards the cached copy and is followed at once by a request for the whole body. Returns on
// success, throws otherwise.
void http_robo_fetch(IFetchHandler& handler, const std::wstring& host, std::uint16_t port, const std::string& target,
                     const std::atomic<bool>& stop);

// Tests only: what waits between tries; empty restores the real pause.
void SetRoboFetchPauseForTesting(std::function<void(std::chrono::milliseconds)> pause);

}  // namespace XMLUpdater::v3
