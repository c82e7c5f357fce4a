#include "etw-logging/detail/log_compression.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>

#include "core_tech/compression.h"
#include "core_tech/compression_volume.h"
#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "core_tech/time_identity.h"
#include "core_tech/wof.h"
#include "etw-logging/detail/global_settings_impl.h"
#include "etw-logging/detail/self_log.h"
#include "platform/native/NativeFile.h"
#include "platform/text/TextEncoding.h"
#include "platform/volume/DirectoryFiles.h"
#include "platform/volume/VolumeCompression.h"

namespace etw_logging::v1 {
namespace {

using core_tech::v1::make_generic_error;

constexpr std::uint64_t units_per_second = 10'000'000;

std::atomic<bool> compression_in_progress{false};

int length_of(std::wstring_view text) noexcept { return static_cast<int>(text.size()); }

void compress_entry_ntfs(std::wstring_view path, bool recursive) {
    self_log({}, ETW_SELF_LOG_SITE(520, L"[etw] setting NTFS compression on '%.*ls'"), length_of(path), path.data());
    const std::error_code error = core_tech::v1::set_ntfs_compression(path, true, recursive);
    if (error) {
        self_log(error, ETW_SELF_LOG_SITE(524, L"[etw] failed to %hs NTFS compression (recursive=%d) on '%.*ls'"),
                 "set", recursive ? 1 : 0, length_of(path), path.data());
    }
}

bool repair_wof_file(std::wstring_view path) {
    self_log({}, ETW_SELF_LOG_SITE(610, L"[etw] WoF-compressed file is corrupt, repairing: '%.*ls'"), length_of(path),
             path.data());
    auto removed = core_tech::v1::remove_wof_compression(path);
    if (removed) {
        self_log({}, ETW_SELF_LOG_SITE(614, L"[etw] WoF repair succeeded for '%.*ls'"), length_of(path), path.data());
        return true;
    }
    if (removed.error() ==
        core_tech::v1::make_win32_error(core_tech::v1::error_wof_file_resource_table_corrupt)) {
        self_log({},
                 ETW_SELF_LOG_SITE(619, L"[etw] WoF chunk table corrupt, falling back to raw volume recovery for '%.*ls'"),
                 length_of(path), path.data());
        auto recovered = core_tech::v1::recover_wof_file(path, {{}, true});
        if (recovered) {
            self_log({}, ETW_SELF_LOG_SITE(623, L"[etw] WoF raw volume recovery succeeded for '%.*ls'"),
                     length_of(path), path.data());
            return true;
        }
        self_log(recovered.error(), ETW_SELF_LOG_SITE(626, L"[etw] WoF raw volume recovery failed for '%.*ls'"),
                 length_of(path), path.data());
        return false;
    }
    self_log(removed.error(), ETW_SELF_LOG_SITE(630, L"[etw] WoF repair failed for '%.*ls'"), length_of(path),
             path.data());
    return false;
}

// True when WoF was newly set on the file.
bool compress_file_wof(std::wstring_view path, const compression_options& options) {
    const std::uint64_t now = options.system_time != nullptr ? options.system_time() : platform::SystemTimeAsFileTime();
    platform::EntryFacts facts;
    {
        std::uint32_t open_error = 0;
        const platform::UniqueFd handle = platform::OpenForCompression(platform::WideToUtf8(path), open_error);
        int error = 0;
        if (handle.Get() < 0 || !platform::StatOpenFile(handle.Get(), facts, error)) facts = {};
    }
    const std::uint64_t newest = std::max({facts.creation_time, facts.last_write_time, facts.change_time});
    const std::uint64_t minimum_age =
        options.minimum_age_seconds > 0 ? static_cast<std::uint64_t>(options.minimum_age_seconds) * units_per_second : 0;
    if (newest == 0 || newest > now || now - newest < minimum_age) {
        self_log({}, ETW_SELF_LOG_SITE(560, L"[etw] *not* setting WoF compression on '%.*ls' -- too new"),
                 length_of(path), path.data());
        return false;
    }
    auto algorithm = core_tech::v1::is_wof_compressed(path);
    if (algorithm && algorithm.value() == core_tech::v1::wof_algorithm_lzx) {
        auto corrupt = core_tech::v1::wof_is_corrupt(path);
        if (!corrupt) {
            self_log(corrupt.error(), ETW_SELF_LOG_SITE(570, L"[etw] failed to check WoF corruption for '%.*ls'"),
                     length_of(path), path.data());
            return false;
        }
        if (!corrupt.value()) return false;
        if (!repair_wof_file(path)) return false;
    }
    self_log({}, ETW_SELF_LOG_SITE(580, L"[etw] setting WoF compression on '%.*ls'"), length_of(path), path.data());
    {
        auto writable = core_tech::v1::create_file(
            {platform::SYNCHRONIZE | platform::FILE_WRITE_DATA,
             platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE, platform::OPEN_EXISTING,
             platform::FILE_FLAG_BACKUP_SEMANTICS | platform::FILE_FLAG_OPEN_REPARSE_POINT},
            path.data(), path.size());
        if (!writable) {
            self_log(writable.error(),
                     ETW_SELF_LOG_SITE(588, L"[etw] failed to open '%.*ls' for write (check) -- not setting WoF"),
                     length_of(path), path.data());
            compress_entry_ntfs(path, false);
            return false;
        }
    }
    const std::error_code error = core_tech::v1::set_wof_compression(path, core_tech::v1::wof_algorithm_lzx, false);
    if (!error) return true;
    self_log(error, ETW_SELF_LOG_SITE(596, L"[etw] failed to set WoF compression on '%.*ls'"), length_of(path),
             path.data());
    compress_entry_ntfs(path, false);
    return false;
}

bool is_log_file_name(const std::wstring& name) noexcept {
    if (name.size() < 4) return false;
    const std::wstring_view tail = std::wstring_view(name).substr(name.size() - 4);
    return tail == L".etl" || tail == L".bak";
}

// Throws on a failing directory iteration; errors of single entries are logged and skipped.
core_tech::v1::outcome<int> compress_log_tree_pass(const compression_options& options, std::wstring_view folder,
                                                   std::uint64_t start) {
    const std::filesystem::path root = platform::WideToUtf8(folder);
    std::filesystem::recursive_directory_iterator entries(root);
    compress_entry_ntfs(folder, false);

    const std::uint8_t wof = shared_global_settings().wof_compression();
    const bool use_wof = wof == 1;
    if (!use_wof) {
        self_log({}, ETW_SELF_LOG_SITE(540, L"[etw] WoF compression disabled -- falling back to NTFS compression"));
    }
    int newly_compressed = 0;
    for (const auto& entry : entries) {
        if (options.stop.stop_requested()) {
            self_log({}, ETW_SELF_LOG_SITE(545, L"[etw] enabling compression cancelled"));
            return make_generic_error(std::errc::operation_canceled);
        }
        const std::uint64_t elapsed_ms = (core_tech::v1::unbiased_clock_now().count() - start) / 10'000;
        if (options.time_limit_ms >= 0 && elapsed_ms >= static_cast<std::uint64_t>(options.time_limit_ms)) {
            self_log({}, ETW_SELF_LOG_SITE(550, L"[etw] enabling compression time limit reached"));
            return make_generic_error(std::errc::timed_out);
        }
        // A link planted in the folder is neither followed nor compressed.
        if (entry.is_symlink()) continue;
        const std::wstring path = platform::Utf8ToWide(entry.path().native());
        if (entry.is_directory()) {
            compress_entry_ntfs(path, true);
        } else if (use_wof && is_log_file_name(path)) {
            if (compress_file_wof(path, options)) ++newly_compressed;
        } else {
            compress_entry_ntfs(path, false);
        }
    }
    return newly_compressed;
}

}  // namespace

std::error_code enable_log_tree_compression(const compression_options& options, std::wstring_view folder) noexcept {
    if (compression_in_progress.exchange(true)) {
        self_log({}, ETW_SELF_LOG_SITE(500, L"[etw] enabling compression already in progress"));
        return make_generic_error(std::errc::device_or_resource_busy);
    }
    std::error_code result;
    try {
        self_log({}, ETW_SELF_LOG_SITE(505, L"[etw] enabling compression started"));
        const std::uint64_t start = core_tech::v1::unbiased_clock_now().count();
        int error = 0;
        // Only our own folder, reached without a link, is worked on.
        if (platform::OpenOwnedFolder(platform::WideToUtf8(folder), error).Get() < 0) {
            throw std::system_error(error, std::system_category(), "recursive_directory_iterator");
        }
        for (;;) {
            auto pass = compress_log_tree_pass(options, folder, start);
            if (!pass) {
                result = pass.error();
                break;
            }
            if (pass.value() <= 0) break;
        }
    } catch (...) {
        result = core_tech::v1::make_error_from_current_exception();
        self_log(result, ETW_SELF_LOG_SITE(515, L"[etw] exception while setting compression on tree at '%.*ls'"),
                 length_of(folder), folder.data());
    }
    self_log({}, ETW_SELF_LOG_SITE(518, L"[etw] enabling compression finished"));
    compression_in_progress.store(false);
    return result;
}

}  // namespace etw_logging::v1
