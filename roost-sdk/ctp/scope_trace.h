/*
 * Logs when a scope is entered and left, through the constructor and destructor of a local object.
 * If level 6 is off on entry, the object stays silent on leaving too.
 */
#pragma once

#include "Integration/core_log.h"
#include "core_tech/time_identity.h"

#include <exception>

namespace ctp {

// Brackets a traced operation with an entry and a leave line (with its elapsed milliseconds) at level 6.
class scope_trace {
public:
    // Keeps the two pointers, not copies, so the strings must outlive the object, as literals do.
    scope_trace(const char* tag, const char* operation) noexcept : tag_(tag), operation_(operation) {
        if (!log_level_enabled(static_cast<log_level>(6))) return;
        CORE_LOG(6, L"[%hs] (+ %d) %hs", tag_, std::uncaught_exceptions(), operation_);
        start_ = core_tech::v1::interrupt_time_now(core_tech::v1::interrupt_time_unbiased);
        written_ = true;
    }
    ~scope_trace() {
        if (!written_) return;
        const auto elapsed = core_tech::v1::interrupt_time_now(core_tech::v1::interrupt_time_unbiased) - start_;
        CORE_LOG(6, L"[%hs] (- %d) %hs [perf] %lldms ", tag_, std::uncaught_exceptions(), operation_,
                 static_cast<long long>(elapsed / 10'000));
    }
    scope_trace(const scope_trace&) = delete;
    scope_trace& operator=(const scope_trace&) = delete;

private:
    const char* tag_;
    const char* operation_;
    std::uint64_t start_ = 0;
    bool written_ = false;
};

}  // namespace ctp
