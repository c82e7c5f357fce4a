/*
 * Answers the process telemetry query from what /proc tells about a process. The handle is first
 * turned into a pid, then the facts are collected, and finally a fixed record and its variable
 * parts are packed into one caller buffer, with offsets in the record pointing at the SID and the
 * strings. Sizes are worked out in full before anything is written, so a buffer that is too small
 * stays untouched. Parsing helpers may throw on malformed numbers; the entry point catches that.
 */
#include "platform/native/ProcessTelemetry.h"

#include "platform/commandline/CommandLine.h"
#include "platform/identity/Identity.h"
#include "platform/native/KernelObject.h"
#include "platform/text/TextEncoding.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

constexpr std::uint64_t kUnitsPerSecond = 10'000'000;
// 100-nanosecond units between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kEpochDifference = 116'444'736'000'000'000ull;
// The kernel shows this value in sessionid for a process that has no audit session; ReadFacts
// turns it into session 0.
constexpr std::uint32_t kUnsetSession = 0xFFFFFFFFu;
// Used for the BootId field and for the top 16 bits of ProcessStartKey, so the two agree.
constexpr std::uint32_t kBootId = 0;

// Reads to the end instead of asking for the size, since /proc files report a size of zero. An
// empty file is a success, so callers that need content check for it.
bool ReadWholeFile(const std::string& path, std::string& content) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

// The value after "<key>:" in a /proc status-like file; empty when absent.
std::string FieldOf(const std::string& content, const std::string& key) {
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        // The colon is part of the comparison, so a key does not match a longer one that starts
        // the same. The value keeps its leading tab, which the number parsers skip.
        if (line.compare(0, key.size() + 1, key + ":") == 0) return line.substr(key.size() + 1);
    }
    return {};
}

// The pid a handle stands for; 0 when the handle is not a pidfd, -1 when its process has ended.
long PidOfHandle(int process) {
    // Tested before the range check, so the pseudo handle is accepted whatever its sign.
    if (process == kCurrentProcessHandle) return static_cast<long>(::getpid());
    if (process < 0) return 0;
    const std::string fdPath = "/proc/self/fd/" + std::to_string(process);
    // readlink writes no terminator; the zeroed buffer and the one byte held back supply it for
    // strcmp.
    char target[64] = {};
    const ssize_t size = ::readlink(fdPath.c_str(), target, sizeof(target) - 1);
    if (size <= 0 || std::strcmp(target, "anon_inode:[pidfd]") != 0) return 0;
    std::string info;
    if (!ReadWholeFile("/proc/self/fdinfo/" + std::to_string(process), info)) return 0;
    const std::string pid = FieldOf(info, "Pid");
    if (pid.empty()) return 0;
    // The kernel writes -1 here once the process has been reaped, and 0 when it lies outside the
    // pid namespace, which gives the two special results.
    return std::stol(pid);
}

// startTicks counts clock ticks since boot and bootSeconds is Unix time. A source that may be
// missing leaves its default in place.
struct ProcessFacts {
    std::uint64_t startTicks = 0;
    std::uint64_t bootSeconds = 0;
    std::uint32_t sessionId = 0;
    std::uint32_t uid = 0;
    std::wstring imagePath;
    std::wstring commandLine;
};

// Without stat or the Uid line the process counts as gone and the result is false. Boot time,
// session, image path and command line are optional and stay zero or empty.
bool ReadFacts(long pid, ProcessFacts& facts) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::string stat;
    if (!ReadWholeFile(base + "/stat", stat) || stat.empty()) return false;
    // The name in parentheses may hold spaces and parentheses: fields count from the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // The first word after the name is field 3, the state, and field 22 is the start time. For "7
    // (a) b) S 1" the last ')' follows b, so S is read as field 3.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 22) facts.startTicks = std::stoull(field);
    }
    std::string systemStat;
    if (ReadWholeFile("/proc/stat", systemStat)) {
        std::istringstream lines(systemStat);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.compare(0, 6, "btime ") == 0) facts.bootSeconds = std::stoull(line.substr(6));
        }
    }
    std::string status;
    if (!ReadWholeFile(base + "/status", status)) return false;
    std::istringstream uids(FieldOf(status, "Uid"));
    unsigned long real = 0;
    unsigned long effective = 0;
    // The line lists the real id first and the effective id second; the effective one is kept.
    if (!(uids >> real >> effective)) return false;
    facts.uid = static_cast<std::uint32_t>(effective);

    std::string session;
    if (ReadWholeFile(base + "/sessionid", session) && !session.empty()) {
        const unsigned long long value = std::stoull(session);
        facts.sessionId = value >= kUnsetSession ? 0 : static_cast<std::uint32_t>(value);
    }

    std::vector<char> target(PATH_MAX + 1);
    const std::string exe = base + "/exe";
    const ssize_t size = ::readlink(exe.c_str(), target.data(), target.size() - 1);
    // Built from the returned length because the link text is not terminated. A link that cannot
    // be read leaves the path empty.
    if (size > 0) facts.imagePath = Utf8ToWide(std::string_view(target.data(), static_cast<std::size_t>(size)));

    std::string cmdline;
    if (ReadWholeFile(base + "/cmdline", cmdline)) {
        std::vector<std::wstring> arguments;
        std::size_t start = 0;
        // Arguments end in NUL and may be empty: "a", NUL, NUL, "b", NUL gives a, an empty
        // argument and b. The final NUL adds no further argument, and a tail without one is still
        // taken.
        while (start < cmdline.size()) {
            std::size_t end = cmdline.find('\0', start);
            if (end == std::string::npos) end = cmdline.size();
            arguments.push_back(Utf8ToWide(std::string_view(cmdline).substr(start, end - start)));
            start = end + 1;
        }
        if (!arguments.empty()) facts.commandLine = JoinCommandLine(arguments);
    }
    return true;
}

// Rounds up to a multiple: AlignUp(77, 4) is 80 / 4 * 4 = 80, and 80 stays 80.
std::size_t AlignUp(std::size_t value, std::size_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

NTSTATUS NtQueryInformationProcess(int process, std::uint32_t informationClass, void* information,
                                   std::uint32_t length, std::uint32_t* returnLength) noexcept {
    // Cleared first, so a nonzero length on return means that the size was worked out.
    if (returnLength != nullptr) *returnLength = 0;
    if (informationClass != ProcessTelemetryIdInformation) return STATUS_INVALID_INFO_CLASS;
    try {
        const long pid = PidOfHandle(process);
        if (pid == 0) return STATUS_INVALID_HANDLE;
        if (pid < 0) return STATUS_PROCESS_IS_TERMINATING;
        ProcessFacts facts;
        if (!ReadFacts(pid, facts)) return STATUS_PROCESS_IS_TERMINATING;

        const std::vector<std::uint8_t> sid = UnixUserSid(facts.uid);
        const std::wstring empty;
        using Record = ProcessTelemetryIdInformationRecord;
        // Order in the buffer: record, SID, padding up to wchar_t alignment, image path, package
        // name, relative name, command line. Strings include their terminator, so a path of 6
        // characters takes 7 * sizeof(wchar_t) bytes. The offsets taken here must match the copies
        // below.
        std::size_t total = sizeof(Record);
        const std::size_t sidOffset = total;
        total = AlignUp(total + sid.size(), alignof(wchar_t));
        const std::size_t imageOffset = total;
        total += (facts.imagePath.size() + 1) * sizeof(wchar_t);
        const std::size_t packageOffset = total;
        total += sizeof(wchar_t);
        const std::size_t relativeOffset = total;
        total += sizeof(wchar_t);
        const std::size_t commandOffset = total;
        total += (facts.commandLine.size() + 1) * sizeof(wchar_t);
        // Offsets and the returned length are 32 bits wide, so a larger total is refused before
        // the casts.
        if (total > 0xFFFFFFFFu) return STATUS_NO_MEMORY;
        if (returnLength != nullptr) *returnLength = static_cast<std::uint32_t>(total);
        if (information == nullptr || length < total) return STATUS_BUFFER_TOO_SMALL;

        const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
        const std::uint64_t ticks = static_cast<std::uint64_t>(ticksPerSecond > 0 ? ticksPerSecond : 100);
        // At 100 ticks a second one tick is 100,000 units, so 250 ticks become 25,000,000 units,
        // or 2.5 seconds.
        const std::uint64_t startUnits = facts.startTicks * (kUnitsPerSecond / ticks);
        Record record{};
        record.HeaderSize = sizeof(Record);
        record.ProcessId = static_cast<std::uint32_t>(pid);
        record.ProcessSequenceNumber = facts.startTicks;
        // The lower 48 bits hold the start ticks; the mask keeps them out of the boot id's bits.
        record.ProcessStartKey = (static_cast<std::uint64_t>(kBootId) << 48) | (facts.startTicks & 0xFFFFFFFFFFFFull);
        // Wall-clock start: the 1601 to 1970 gap, plus boot time, plus time since boot. With
        // bootSeconds 1 and 250 ticks this is 116444736000000000 + 10000000 + 25000000.
        record.CreateTime = kEpochDifference + facts.bootSeconds * kUnitsPerSecond + startUnits;
        record.CreateInterruptTime = startUnits;
        record.CreateUnbiasedInterruptTime = startUnits;
        record.SessionCreateTime = 0;
        record.SessionId = facts.sessionId;
        record.BootId = kBootId;
        record.UserSidOffset = static_cast<std::uint32_t>(sidOffset);
        record.ImagePathOffset = static_cast<std::uint32_t>(imageOffset);
        record.PackageNameOffset = static_cast<std::uint32_t>(packageOffset);
        record.RelativeAppNameOffset = static_cast<std::uint32_t>(relativeOffset);
        record.CommandLineOffset = static_cast<std::uint32_t>(commandOffset);

        auto* bytes = static_cast<std::uint8_t*>(information);
        // Also writes the terminators of the empty package and relative names, which are not
        // copied below, and clears the padding after the SID.
        std::memset(bytes, 0, total);
        std::memcpy(bytes, &record, sizeof(record));
        std::memcpy(bytes + sidOffset, sid.data(), sid.size());
        std::memcpy(bytes + imageOffset, facts.imagePath.c_str(), (facts.imagePath.size() + 1) * sizeof(wchar_t));
        std::memcpy(bytes + commandOffset, facts.commandLine.c_str(),
                    (facts.commandLine.size() + 1) * sizeof(wchar_t));
        return STATUS_SUCCESS;
    } catch (...) {
        return STATUS_NO_MEMORY;
    }
}

}  // namespace platform
