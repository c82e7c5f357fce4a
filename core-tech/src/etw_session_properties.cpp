/*
 * Builds, queries and reads the property block that the tracing calls exchange: a fixed structure
 * followed by UTF-16 names that are found through byte offsets. make_trace_properties fills a
 * block from settings for a new session, and query_trace_buffer lets the system fill one for a
 * running session. Both hand the finished block to trace_properties_impl, which owns it from then
 * on. The path functions resolve the log file's real location, even if its last parts cannot be
 * resolved yet, and create its parent folder.
 */
#include "core_tech/etw_session.h"

#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "core_tech/file_helpers.h"
#include "core_tech/path_helpers.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/text/TextEncoding.h"

#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>
#include <vector>

namespace core_tech::v1 {
namespace {

using platform::trace::EVENT_TRACE_PROPERTIES_V2;

// Serves as the offset of the first name too, since the names start right behind the structure.
constexpr std::uint32_t properties_size = sizeof(EVENT_TRACE_PROPERTIES_V2);
constexpr std::uint32_t settings_client_context = 2;  // system time stamps
constexpr std::uint32_t settings_wnode_flags = 0x00820000;
constexpr std::uint32_t query_wnode_flags = 0x00800000;
constexpr std::uint32_t v2_control = 2;

// The only implementation: owns the block and points into it at its two name offsets.
class trace_properties_impl final : public trace_properties {
public:
    // The block must be completely filled before it comes here, because the names are measured
    // once. The views point into the owned heap block and so live as long as this object; later
    // writes through properties() do not update their lengths.
    trace_properties_impl(std::unique_ptr<std::byte[]> block, std::size_t size) noexcept
        : block_(std::move(block)), size_(size) {
        const auto& header = *reinterpret_cast<const EVENT_TRACE_PROPERTIES_V2*>(block_.get());
        session_name_ = text_at(header.LoggerNameOffset);
        log_file_name_ = text_at(header.LogFileNameOffset);
    }

    EVENT_TRACE_PROPERTIES_V2* properties() noexcept override {
        return reinterpret_cast<EVENT_TRACE_PROPERTIES_V2*>(block_.get());
    }
    // Zero in a block fresh from make_trace_properties, until StartTraceW has written the handle
    // into it.
    std::uint64_t session_handle() const noexcept override { return header().Wnode.HistoricalContext; }
    const platform::GUID* guid() const noexcept override { return &header().Wnode.Guid; }
    std::uint32_t log_file_mode() const noexcept override { return header().LogFileMode; }
    std::uint32_t enable_flags() const noexcept override { return header().EnableFlags; }
    std::u16string_view log_file_name() const noexcept override { return log_file_name_; }
    std::u16string_view session_name() const noexcept override { return session_name_; }

private:
    const EVENT_TRACE_PROPERTIES_V2& header() const noexcept {
        return *reinterpret_cast<const EVENT_TRACE_PROPERTIES_V2*>(block_.get());
    }
    // Counted up to the terminating zero, never past the block.
    std::u16string_view text_at(std::uint32_t offset) const noexcept {
        // An offset of zero, inside the structure or beyond the block means that there is no name.
        // The room is counted in whole units, so 51 remaining bytes allow 25 characters.
        if (offset == 0 || offset < properties_size || offset >= size_) return {};
        const auto* text = reinterpret_cast<const char16_t*>(block_.get() + offset);
        const std::size_t room = (size_ - offset) / sizeof(char16_t);
        std::size_t length = 0;
        while (length < room && text[length] != u'\0') ++length;
        return {text, length};
    }

    std::unique_ptr<std::byte[]> block_;
    std::size_t size_;
    std::u16string_view session_name_;
    std::u16string_view log_file_name_;
};

bool is_separator(wchar_t c) noexcept { return c == L'/' || c == L'\\'; }

// The parent of a path text ("" when it has none); the root stays itself.
std::wstring_view parent_of(std::wstring_view path) noexcept {
    // For example "/a/b/" gives "/a", "/a" gives "/", "/" gives "/" and "a" gives the empty text.
    // The bound of 1 in the loops keeps a lone root separator from being cut away.
    std::size_t end = path.size();
    while (end > 1 && is_separator(path[end - 1])) --end;  // trailing separators
    std::size_t at = end;
    while (at > 0 && !is_separator(path[at - 1])) --at;
    if (at == 0) return {};
    std::size_t parent_end = at;
    while (parent_end > 1 && is_separator(path[parent_end - 1])) --parent_end;
    return path.substr(0, parent_end);
}

// Counterpart of parent_of with the same treatment of trailing separators: "/a/b/" gives "b", and
// the root gives the empty text. The view points into the path it was given.
std::wstring_view last_component(std::wstring_view path) noexcept {
    std::size_t end = path.size();
    while (end > 1 && is_separator(path[end - 1])) --end;
    std::size_t at = end;
    while (at > 0 && !is_separator(path[at - 1])) --at;
    return path.substr(at, end - at);
}

}  // namespace

std::wstring strip_long_path_prefix(std::wstring_view path) {
    // The plain prefix is 4 characters, so \\?\C:\a becomes C:\a. The network prefix is 8
    // characters and two backslashes take its place, so \\?\UNC\srv\share becomes \\srv\share.
    switch (get_path_prefix(path.data(), path.size())) {
        case path_prefix::long_path:
            return std::wstring(path.substr(4));
        case path_prefix::long_unc:
            return L"\\\\" + std::wstring(path.substr(8));
        default:
            return std::wstring(path);
    }
}

std::wstring resolve_final_path(std::wstring_view path) {
    if (path.empty()) return {};
    std::vector<std::wstring_view> stripped;
    std::wstring_view current = path;
    // Climbs until some ancestor resolves, then puts the stripped parts back. If just /logs
    // resolves, to /var/logs, then /logs/new/a.etl strips "a.etl" and "new" and gives
    // /var/logs/new/a.etl.
    for (;;) {
        outcome<std::wstring> final_path = final_path_string(current);
        if (final_path) {
            std::wstring result = strip_long_path_prefix(final_path.value());
            // The parts were collected from the end of the path towards the root, so they are
            // appended in reverse.
            for (auto component = stripped.rbegin(); component != stripped.rend(); ++component) {
                if (result.empty() || !is_separator(result.back())) result.push_back(L'/');
                result.append(*component);
            }
            return result;
        }
        const std::wstring_view parent = parent_of(current);
        // Nothing could be resolved: the path is returned as given. The root is its own parent, so
        // without the second test the loop would never end.
        if (parent.empty() || parent == current) return std::wstring(path);
        stripped.push_back(last_component(current));
        current = parent;
    }
}

std::error_code create_trace_log_folder(std::wstring_view log_file_name) noexcept {
    try {
        // Without a log file, or with a bare file name, there is no folder to create, and that
        // counts as success.
        if (log_file_name.empty()) return success_code();
        const std::wstring_view parent = parent_of(log_file_name);
        if (parent.empty()) return success_code();
        // Every folder on the way is walked without following a link and checked before the next one is made.
        std::error_code error;
        (void)platform::OpenCheckedAbsoluteFolder(std::filesystem::path(platform::WideToUtf8(parent)), {true, 0755},
                                                  error);
        return error;
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<std::unique_ptr<trace_properties>> make_trace_properties(const trace_settings& settings) noexcept {
    try {
        const std::u16string name = platform::WideToUtf16(settings.session_name);
        // The resolved path is stored, so the block can hold a different text than
        // settings.log_file_name.
        const std::u16string file = platform::WideToUtf16(resolve_final_path(settings.log_file_name));
        const std::size_t size = 140 + 2 * (name.size() + file.size());
        outcome<std::unique_ptr<std::byte[]>> block = allocate_buffer(size);
        if (!block) return std::move(block).error_record();
        // Fields that are not set below, the session handle among them, must read as zero.
        std::memset(block.value().get(), 0, size);
        auto& header = *reinterpret_cast<EVENT_TRACE_PROPERTIES_V2*>(block.value().get());
        header.Wnode.BufferSize = static_cast<std::uint32_t>(size);
        header.Wnode.Guid = settings.session_guid;
        header.Wnode.ClientContext = settings_client_context;
        header.Wnode.Flags = settings_wnode_flags;
        header.BufferSize = settings.buffer_size_kb;
        header.MaximumFileSize = settings.maximum_file_size_mb;
        header.LogFileMode = settings.log_file_mode;
        header.EnableFlags = settings.enable_flags;
        header.LoggerNameOffset = properties_size;
        // The file name starts after the session name and one unit for its terminating zero: a
        // name of 5 characters puts it at properties_size + 12. Offsets count bytes, not
        // characters.
        header.LogFileNameOffset = static_cast<std::uint32_t>(properties_size + 2 * (name.size() + 1));
        header.V2Control = v2_control;
        std::memcpy(block.value().get() + header.LoggerNameOffset, name.data(), name.size() * sizeof(char16_t));
        std::memcpy(block.value().get() + header.LogFileNameOffset, file.data(), file.size() * sizeof(char16_t));
        // The names have to be in place by now, since the constructor measures them.
        return std::unique_ptr<trace_properties>(
            std::make_unique<trace_properties_impl>(std::move(block).value(), size));
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<std::unique_ptr<trace_properties>> query_trace_buffer(const trace_session_id& id) noexcept {
    try {
        if (id.kind == trace_session_id::kind_type::none) return make_generic_error(22);
        const std::wstring name(id.name);
        std::size_t size = trace_query_initial_size;
        // Each pass starts over with a new zeroed block, half as large again as the last: 1000
        // bytes would grow to 1500, then 2250. The limit is tested first, so a session that never
        // fits ends with 119 instead of looping on.
        for (;;) {
            if (size > trace_query_size_limit) return make_generic_error(119);
            outcome<std::unique_ptr<std::byte[]>> block = allocate_buffer(size);
            if (!block) return std::move(block).error_record();
            std::memset(block.value().get(), 0, size);
            auto& header = *reinterpret_cast<EVENT_TRACE_PROPERTIES_V2*>(block.value().get());
            header.Wnode.BufferSize = static_cast<std::uint32_t>(size);
            header.Wnode.Flags = query_wnode_flags;
            // The offsets are input: they tell ControlTraceW where to write the names. Here the
            // log file name follows the structure directly, where make_trace_properties puts the
            // session name.
            header.LogFileNameOffset = properties_size;
            header.LoggerNameOffset = trace_query_logger_name_offset;
            header.V2Control = v2_control;
            const bool by_handle = id.kind == trace_session_id::kind_type::handle;
            // A session is addressed by its handle with a null name, or by its name with a handle
            // of 0.
            const platform::DWORD result =
                platform::trace::ControlTraceW(by_handle ? id.handle : 0, by_handle ? nullptr : name.c_str(), &header,
                                               trace_control_query);
            if (result == platform::ERROR_SUCCESS) {
                return std::unique_ptr<trace_properties>(
                    std::make_unique<trace_properties_impl>(std::move(block).value(), size));
            }
            // Just a block that is too small is worth another pass; any other failure goes
            // straight to the caller.
            if (result != platform::ERROR_MORE_DATA) return make_win32_error(result);
            size = size * 3 / 2;
        }
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<std::unique_ptr<trace_properties>> query_trace_properties(const trace_session_id& id) noexcept {
    return query_trace_buffer(id);
}

}  // namespace core_tech::v1
