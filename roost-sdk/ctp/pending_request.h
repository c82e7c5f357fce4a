#pragma once

#include "core_tech/outcome.h"
#include "platform/com/ComFrame.h"
#include "platform/com/UniqueBstr.h"
#include "platform/core/DirectWake.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <utility>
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

// Wakes the thread waiting for one result, once: when the result is set, or when the request goes unanswered.
class result_wake {
public:
    result_wake() = default;
    explicit result_wake(std::shared_ptr<platform::DirectWake> wake) noexcept : wake_(std::move(wake)) {}
    result_wake(result_wake&& other) noexcept : wake_(std::move(other.wake_)) {}
    result_wake& operator=(result_wake&& other) noexcept {
        fire();
        wake_ = std::move(other.wake_);
        return *this;
    }
    ~result_wake() { fire(); }
    void fire() noexcept {
        if (auto wake = std::exchange(wake_, nullptr)) wake->Wake();
    }

private:
    std::shared_ptr<platform::DirectWake> wake_;
};

// One request waiting to be sent.
struct pending_request {
    pending_request() = default;
    pending_request(pending_request&&) noexcept = default;
    pending_request& operator=(pending_request&&) noexcept = default;
    // A request dropped unanswered breaks its promise before its caller is woken to see that.
    ~pending_request() {
        { [[maybe_unused]] std::promise<work_outcome> abandon = std::move(result); }
        wake.fire();
    }

    std::promise<work_outcome> result;
    platform::UniqueBstr type;
    platform::UniqueBstr data;
    platform::UniqueBstr header;
    std::uint16_t state = 1;  // 0 once answered or failed
    std::uint32_t caller_thread = 0;
    // Set by the caller when it stopped waiting; a request marked drop_when_abandoned is then never sent.
    std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
    bool drop_when_abandoned = false;
    result_wake wake;  // may be empty: the caller then waits on the future alone
};

}  // namespace ctp::detail
