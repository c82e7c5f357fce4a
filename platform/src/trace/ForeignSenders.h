#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/trace/TraceRecord.h"
#include "platform/trace/TraceSession.h"

// A session writer's account of the senders other than root: how many records each user sent in the current
// second, how many bytes of each user's it kept, and what was dropped from whom and why until the writer reports it
// in a record of its own.
namespace platform::trace::detail {

// The uid a record without sender credentials is counted under.
inline constexpr std::uint32_t kNoSenderUid = kNoSenderUserId;

enum DropReason : std::uint8_t {
    kDroppedForRate = 1,
    kDroppedForBytes = 2,
    kDroppedForFiles = 4,
    kDroppedForUserBytes = 8,
};

struct ForeignSender {
    bool used = false;
    std::uint32_t uid = 0;
    std::uint32_t lastPid = 0;
    std::uint64_t windowStartMs = 0;
    std::uint32_t inWindow = 0;
    std::uint64_t bytes = 0;         // kept of its records, against its own share of the session's allowance
    std::uint64_t dropped = 0;       // not reported yet
    std::uint8_t reasons = 0;        // DropReason bits of the unreported drops
    std::uint64_t firstDropMs = 0;
    std::uint64_t lastDropMs = 0;
};

class ForeignSenders {
public:
    static constexpr std::size_t kMaxSenders = 64;
    static constexpr std::uint64_t kWindowMs = 1000;
    static constexpr std::uint64_t kQuietMs = 1000;         // a run of drops is reported once it paused this long
    static constexpr std::uint64_t kReportEveryMs = 60000;  // and at least this often while it lasts

    // The sender's entry, made when missing. Null when every entry holds unreported drops: the caller reports them
    // and asks again.
    ForeignSender* Find(std::uint32_t uid) noexcept;

    // Counts one record of the sender against its rate; false when it is over.
    static bool Admit(ForeignSender& sender, std::uint32_t pid, std::uint32_t recordsPerSecond,
                      std::uint64_t nowMs) noexcept;
    void Drop(ForeignSender& sender, std::uint32_t pid, DropReason reason, std::uint64_t nowMs) noexcept;

    bool HasUnreported() const noexcept { return unreported_ != 0; }

    // Calls report(sender) for each sender whose drops are due (every one with drops when `all`), then clears its
    // tally.
    template <typename Report>
    void ReportDue(std::uint64_t nowMs, bool all, Report&& report) {
        for (ForeignSender& sender : senders_) {
            if (!sender.used || sender.dropped == 0) continue;
            if (!all && nowMs - sender.lastDropMs < kQuietMs && nowMs - sender.firstDropMs < kReportEveryMs) continue;
            report(static_cast<const ForeignSender&>(sender));
            sender.dropped = 0;
            sender.reasons = 0;
            --unreported_;
        }
    }

private:
    std::array<ForeignSender, kMaxSenders> senders_{};
    std::size_t unreported_ = 0;
};

// The payload of the writer's record about the drops of one sender, in the log call's layout (module
// "qdx-trace-writer", a warning, the message saying how many records of which user were dropped and why).
// Returns its size; 0 when it does not fit.
std::size_t FormatDropRecord(const ForeignSender& sender, const TraceForeignLimits& limits, std::uint32_t writerPid,
                             unsigned char* out, std::size_t capacity) noexcept;

}  // namespace platform::trace::detail
