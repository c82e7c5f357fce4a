/*
 * Builds the names of log, backup and migrated files and takes paths apart again. A log name joins
 * a stem, a readable wall-clock time, a sort id from boot count and interrupt time, and a sequence
 * number, which is the shape log_file_name_pattern matches. Backup names end in .bak and carry a
 * GUID instead, so the pattern does not match them.
 */
#include "etw-logging/etw-controller/log_file_names.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core_tech/file_helpers.h"
#include "core_tech/format.h"
#include "core_tech/time_identity.h"
#include "platform/boot/BootCounter.h"
#include "platform/com/Guid.h"
#include "platform/process/ProcessInfo.h"

namespace etw_logging::v1 {
namespace {

constexpr std::uint64_t low_48_bits = (std::uint64_t{1} << 48) - 1;

std::int64_t system_time_now() noexcept {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
}

// Unique on this machine until it restarts: the process id and a per-process count.
std::uint64_t allocate_locally_unique_id() noexcept {
    // The atomic step gives concurrent callers different numbers. Process 5 gets
    // 0x0000000500000001 on its first call.
    static std::atomic<std::uint32_t> next{1};
    return (std::uint64_t{platform::CurrentProcessId()} << 32) | next.fetch_add(1);
}


}  // namespace

// For "/a/b.etl:s:$DATA" the parent is "/a/", the name "b.etl", the extension ".etl", the stream
// ":s" and the stream type ":$DATA". The colon is looked for only after the last '/', so one in a
// folder name has no effect.
path_parts split_path(std::wstring_view path) noexcept {
    path_parts parts;
    const std::size_t slash = path.rfind(L'/');
    parts.parent = slash == std::wstring_view::npos ? std::wstring_view() : path.substr(0, slash + 1);
    parts.file_name = slash == std::wstring_view::npos ? path : path.substr(slash + 1);
    const std::size_t colon = parts.file_name.find(L':');
    parts.name = parts.file_name.substr(0, colon);
    const std::size_t dot = parts.name.rfind(L'.');
    parts.extension = dot == std::wstring_view::npos ? std::wstring_view() : parts.name.substr(dot);
    if (colon != std::wstring_view::npos) {
        const std::wstring_view rest = parts.file_name.substr(colon);
        const std::size_t second = rest.find(L':', 1);
        parts.stream = rest.substr(0, second);
        if (second != std::wstring_view::npos) parts.stream_type = rest.substr(rest.rfind(L':'));
    }
    return parts;
}

const std::wregex& log_file_name_pattern() {
    // The stem may itself contain '-': the greedy first group backs off until the time, the 16
    // digits and the sequence fit behind it.
    static const std::wregex pattern(
        LR"(^(.+)-(\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}Z)-([0-9A-Fa-f]{16})-(\d+)\.etl$)",
        std::regex::ECMAScript);
    return pattern;
}

std::string make_time_text(std::int64_t time) {
    auto text = core_tech::v1::format_iso8601_utc(time);
    if (!text) throw std::system_error(text.error());
    std::string result = std::move(text.value());
    // In "YYYY-MM-DDTHH:MM:SS" the colons sit at offsets 13 and 16. Left in place, they would make
    // split_path cut the name at the first one.
    if (result.size() > 16) {
        result[13] = '-';
        result[16] = '-';
    }
    return result;
}

std::uint64_t make_sort_id(std::uint32_t boot_count, std::uint64_t interrupt_time) noexcept {
    // The mask keeps a large interrupt time out of the boot bits. Boot count 0x10002 with time 5
    // gives 0x0002000000000005.
    return (std::uint64_t{boot_count & 0xFFFF} << 48) | (interrupt_time & low_48_bits);
}

std::wstring make_log_file_name_template(std::wstring_view stem) {
    const std::string time = make_time_text(system_time_now());
    // Sixteen zero-padded digits, the exact width the pattern demands, plus the terminator.
    char sort_id[17];
    std::snprintf(sort_id, sizeof(sort_id), "%016llx",
                  static_cast<unsigned long long>(
                      make_sort_id(platform::CurrentBootCount(), core_tech::v1::interrupt_time_now(0))));
    std::wstring result;
    // "%%d" leaves a literal %d in the result as the place for the sequence number. The stem is
    // passed with its length because a view need not end in a null.
    core_tech::v1::append_format_wide_flagged(result, L"%.*ls-%hs-%hs-%%d.etl", static_cast<int>(stem.size()),
                                              stem.data(), time.c_str(), sort_id);
    return result;
}

std::wstring make_backup_name(std::wstring_view path) {
    std::wstring_view parent = split_path(path).parent;
    while (!parent.empty() && parent.back() == L'/') parent.remove_suffix(1);
    const std::uint64_t ticks = core_tech::v1::interrupt_time_now(0) / 10000;
    const std::uint64_t unique = allocate_locally_unique_id();
    std::uint8_t bytes[16];
    // Calls within the same millisecond still differ, through the count in the second half.
    std::memcpy(bytes, &ticks, 8);
    std::memcpy(bytes + 8, &unique, 8);
    platform::GUID guid{};
    static_assert(sizeof(guid) == 16);
    std::memcpy(&guid, bytes, 16);
    // 32 digits, 4 hyphens and 2 braces, with no room for a terminator, so the append below gives
    // the length.
    wchar_t text[38];
    core_tech::v1::guid_to_wstring(guid, text);
    std::wstring result(parent);
    result += L'/';
    result.append(text, 38);
    result += L".bak";
    return result;
}

std::wstring make_migration_name(std::wstring_view parent, std::wstring_view stem, std::wstring_view time_text,
                                 std::uint64_t sort_id, int index) {
    std::wstring result;
    // The 0 before %d is literal text, not padding: index 2 ends in "-02.etl" and index 12 in
    // "-012.etl".
    core_tech::v1::append_format_wide_flagged(
        result, L"%.*ls%.*ls-%.*ls-%016llx-0%d.etl", static_cast<int>(parent.size()), parent.data(),
        static_cast<int>(stem.size()), stem.data(), static_cast<int>(time_text.size()), time_text.data(),
        static_cast<unsigned long long>(sort_id), index);
    return result;
}

}  // namespace etw_logging::v1
