/*
 * Keeps account of trace records from other users, one slot per uid in a fixed table, and turns
 * what was dropped into a trace record of the writer's own. Find gives the slot, Admit applies the
 * rate limit to it, and Drop notes a refused record with its reason. FormatDropRecord reads such a
 * slot and the limits and lays out a log call whose message tells the count and the reasons. A
 * slot with unreported drops is not given to another user.
 */
#include "ForeignSenders.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "TraceClock.h"
#include "platform/trace/TraceRecord.h"

namespace platform::trace::detail {
namespace {

// The event class of the writer's own records.
constexpr GUID kWriterEventClass = {0x6c1f0a52, 0x3d4e, 0x4b8a, {0x9e, 0x21, 0x5f, 0x70, 0xc3, 0x18, 0xa4, 0xd6}};
constexpr std::uint8_t kWarningLevel = 2;  // the log call's scale
constexpr std::uint16_t kLogCallClassVersion = 6;
constexpr std::size_t kFieldCount = 10;
constexpr std::string_view kModule = "qdx-trace-writer";
constexpr std::string_view kSource = "WriterLoop";
constexpr std::string_view kComponent = "trace";

// Appends to a bounded text; what does not fit is cut.
class BoundedText {
public:
    // Writes the terminator at once, so capacity must be at least 1. The buffer stays the caller's
    // and must outlive this object.
    BoundedText(char* text, std::size_t capacity) noexcept : text_(text), capacity_(capacity) { text_[0] = '\0'; }

    template <typename... Values>
    void Append(const char* format, Values... values) noexcept {
        // With room for the terminator only, nothing more can be added.
        if (length_ + 1 >= capacity_) return;
        const int more = std::snprintf(text_ + length_, capacity_ - length_, format, values...);
        // snprintf returns the length the whole text would have had, so the sum is capped: with a
        // capacity of 384, 10 characters at length 380 leave a length of 383, not 390.
        if (more > 0) length_ = std::min(capacity_ - 1, length_ + static_cast<std::size_t>(more));
    }
    std::size_t Length() const noexcept { return length_; }

private:
    char* text_;
    std::size_t capacity_;
    std::size_t length_ = 0;
};

// "dropped N records of uid U (last pid P): reason; reason".
std::size_t FormatMessage(const ForeignSender& sender, const TraceForeignLimits& limits, char* text,
                          std::size_t capacity) noexcept {
    BoundedText message(text, capacity);
    // Without credentials there is no uid or pid worth printing, so the message leaves both out.
    if (sender.uid == kNoSenderUid) {
        message.Append("dropped %llu records sent without sender credentials:",
                       static_cast<unsigned long long>(sender.dropped));
    } else {
        message.Append("dropped %llu records of uid %u (last pid %u):", static_cast<unsigned long long>(sender.dropped),
                       sender.uid, sender.lastPid);
    }
    // A space comes before the first reason that applies and "; " before later ones, whichever
    // reasons are set.
    const char* separator = " ";
    if ((sender.reasons & kDroppedForRate) != 0) {
        message.Append("%smore than %u records a second", separator, limits.recordsPerSecond);
        separator = "; ";
    }
    if ((sender.reasons & kDroppedForUserBytes) != 0) {
        message.Append("%sover the %llu bytes each other user may have in the session", separator,
                       static_cast<unsigned long long>(limits.maxBytesPerUser));
        separator = "; ";
    }
    if ((sender.reasons & kDroppedForBytes) != 0) {
        message.Append("%sover the session's %llu bytes for other users' records", separator,
                       static_cast<unsigned long long>(limits.maxBytes));
        separator = "; ";
    }
    if ((sender.reasons & kDroppedForFiles) != 0) {
        message.Append("%sover the session's %u new files for other users' records", separator, limits.maxFiles);
    }
    return message.Length();
}

}  // namespace

// Returns the uid's own slot if it has one, else a cleared slot: an unused one first, then the
// oldest that has nothing to report. Reusing a slot forgets the former user's rate window. The
// pointer goes into the table, so a later Find for another uid may hand the same slot on.
ForeignSender* ForeignSenders::Find(std::uint32_t uid) noexcept {
    ForeignSender* unused = nullptr;
    ForeignSender* oldest = nullptr;  // the sender with no unreported drops whose second began longest ago
    for (ForeignSender& sender : senders_) {
        if (sender.used && sender.uid == uid) return &sender;
        if (!sender.used) {
            // The search goes on after an unused slot, because the uid may still turn up further
            // along.
            if (unused == nullptr) unused = &sender;
        } else if (sender.dropped == 0 && (oldest == nullptr || sender.windowStartMs < oldest->windowStartMs)) {
            oldest = &sender;
        }
    }
    ForeignSender* slot = unused != nullptr ? unused : oldest;
    // Each slot belongs to another user with drops to report; overwriting one would lose its
    // count, so the caller gets null.
    if (slot == nullptr) return nullptr;
    *slot = ForeignSender{};
    slot->used = true;
    slot->uid = uid;
    return slot;
}

// Counts records in fixed windows, each starting with the first record after the last one ran out.
// With a limit of 2, the third record within a window is refused, and the count starts again once
// kWindowMs has passed.
bool ForeignSenders::Admit(ForeignSender& sender, std::uint32_t pid, std::uint32_t recordsPerSecond,
                           std::uint64_t nowMs) noexcept {
    sender.lastPid = pid;
    // An empty count starts the window at this record, which covers a fresh slot. The difference
    // is unsigned, so a nowMs before the start wraps to a huge value and opens a new window too.
    if (sender.inWindow == 0 || nowMs - sender.windowStartMs >= kWindowMs) {
        sender.windowStartMs = nowMs;
        sender.inWindow = 0;
    }
    // Refused records don't raise inWindow, and a limit of 0 admits nothing.
    if (sender.inWindow >= recordsPerSecond) return false;
    ++sender.inWindow;
    return true;
}

void ForeignSenders::Drop(ForeignSender& sender, std::uint32_t pid, DropReason reason, std::uint64_t nowMs) noexcept {
    // Only the first drop since the count was 0 sets the start time and raises unreported_, which
    // thus counts senders, not records.
    if (sender.dropped == 0) {
        sender.firstDropMs = nowMs;
        ++unreported_;
    }
    ++sender.dropped;
    // Reasons are bits that add up, so the message can name each one that occurred.
    sender.reasons |= reason;
    sender.lastPid = pid;
    sender.lastDropMs = nowMs;
}

// Lays the record out as header, table of field entries, then the bytes of the ten fields in
// order. Returns the size written, or 0 with out untouched when capacity is too small.
std::size_t FormatDropRecord(const ForeignSender& sender, const TraceForeignLimits& limits, std::uint32_t writerPid,
                             unsigned char* out, std::size_t capacity) noexcept {
    char message[384];
    const std::size_t messageLength = FormatMessage(sender, limits, message, sizeof(message));
    const std::int32_t line = 0;
    // The log call's fields: lengths, module, source, function, line, process, version, component, thread, message.
    const std::string_view texts[kFieldCount] = {{}, kModule, kSource, {}, {}, kModule, {}, kComponent, {},
                                                 std::string_view(message, messageLength)};
    std::uint16_t lengths[8];
    // The text fields' places in texts. Fields 0 and 4 are missing because they are binary, the
    // lengths themselves and the line number; their empty entries in texts only keep the indexes
    // aligned.
    static constexpr int kTextFields[8] = {1, 2, 3, 5, 6, 7, 8, 9};
    // Fits 16 bits: the message is at most 383 characters and the others are short constants.
    for (int i = 0; i < 8; ++i) lengths[i] = static_cast<std::uint16_t>(texts[kTextFields[i]].size());

    TraceFieldEntry entries[kFieldCount];
    std::size_t total = sizeof(TraceEventPayloadHeader) + sizeof(entries);
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        // Must make the same choice per field as the writing loop below, or the entries would not
        // match the bytes behind them.
        const std::size_t length = i == 0 ? sizeof(lengths) : i == 4 ? sizeof(line) : texts[i].size();
        entries[i] = TraceFieldEntry{static_cast<std::uint32_t>(length), 0};
        total += length;
    }
    // The full size is known before the first byte is written, so put needs no bounds check of its
    // own.
    if (total > capacity) return 0;

    TraceEventPayloadHeader header{};
    header.magic = kTraceEventMagic;
    header.version = kTraceEventVersion;
    header.headerSize = sizeof(header);
    header.processId = writerPid;
    header.threadId = writerPid;
    header.timeStamp = SystemTimeAsFileTime();
    header.guid = kWriterEventClass;
    header.type = 1;
    header.level = kWarningLevel;
    header.classVersion = kLogCallClassVersion;
    header.fieldCount = kFieldCount;
    std::size_t at = 0;
    auto put = [&](const void* data, std::size_t size) {
        // An empty string_view may have a null data(), which memcpy must not get even for a size
        // of 0.
        if (size != 0) std::memcpy(out + at, data, size);
        at += size;
    };
    put(&header, sizeof(header));
    put(entries, sizeof(entries));
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        if (i == 0) {
            put(lengths, sizeof(lengths));
        } else if (i == 4) {
            put(&line, sizeof(line));
        } else {
            put(texts[i].data(), texts[i].size());
        }
    }
    // Equal to total, since the same header, entries and fields were added up above.
    return at;
}

}  // namespace platform::trace::detail
