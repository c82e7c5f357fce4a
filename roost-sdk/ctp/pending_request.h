#pragma once

#include "core_tech/outcome.h"
#include "platform/com/ComFrame.h"
#include "platform/com/UniqueBstr.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <vector>

namespace ctp::detail {

inline constexpr std::uint32_t result_kind_none = 0;
inline constexpr std::uint32_t result_kind_uint64 = 1;
inline constexpr std::uint32_t result_kind_text = 2;

// The service's answer to one request: its bytes (a text's as little-endian UTF-16 units) in `storage`, which
// may hold the whole reply they arrived in.
struct com_work_result {
    platform::ComFrameBody storage;
    std::span<const std::uint8_t> bytes;
    std::uint32_t kind = result_kind_none;
};

using work_outcome = core_tech::v1::outcome<com_work_result>;

// One request waiting to be sent.
struct pending_request {
    std::promise<work_outcome> result;
    platform::UniqueBstr type;
    platform::UniqueBstr data;
    platform::UniqueBstr header;
    std::uint16_t state = 1;  // 0 once answered or failed
    std::uint32_t caller_thread = 0;
    // Set by the caller when it stopped waiting; a request marked drop_when_abandoned is then never sent.
    std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
    bool drop_when_abandoned = false;
};

}  // namespace ctp::detail
