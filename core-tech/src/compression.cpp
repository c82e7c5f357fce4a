#include "core_tech/compression.h"

#include <filesystem>

#include "core_tech/compression_volume.h"
#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "core_tech/file_helpers.h"
#include "core_tech/wof.h"
#include "platform/text/TextEncoding.h"
#include "platform/volume/VolumeCompression.h"

namespace core_tech::v1 {
namespace {

template <typename Setter>
std::error_code by_path(std::wstring_view path, Setter&& setter) noexcept {
    try {
        std::uint32_t error = 0;
        const platform::UniqueFd handle = platform::OpenForCompression(platform::WideToUtf8(path), error);
        if (handle.Get() < 0) return make_win32_error(error);
        return setter(handle.Get());
    } catch (...) {
        return make_error_from_current_exception();
    }
}

// Every entry below the item, each set on its own; links are left alone. The first failure stays the result.
template <typename Setter>
std::error_code set_entries_below(int handle, std::error_code result, Setter&& setter) {
    auto path = final_path_string_of_handle(handle);
    if (!path) return result ? result : path.error();
    const std::filesystem::path root = platform::WideToUtf8(path.value());
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(root))) return result;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_symlink()) continue;
        const std::error_code error = setter(platform::Utf8ToWide(entry.path().native()));
        if (error && !result) result = error;
    }
    return result;
}

}  // namespace

std::error_code set_ntfs_compression(std::wstring_view path, bool enable, bool recursive) noexcept {
    return by_path(path, [&](int handle) { return set_ntfs_compression(handle, enable, recursive); });
}

std::error_code set_ntfs_compression(int handle, bool enable, bool recursive) noexcept {
    try {
        compression_volume& volume = current_compression_volume();
        std::error_code result = success_code();
        // An attribute that cannot be read is the answer: acting on a guess could report a change never made.
        auto compressed = volume.query_compressed(handle);
        if (!compressed) {
            result = compressed.error();
        } else if (compressed.value() != enable) {
            result = volume.set_compression(handle, enable ? compression_format_default : compression_format_none);
        }
        if (!recursive) return result;
        return set_entries_below(handle, result, [enable](const std::wstring& entry) {
            return set_ntfs_compression(std::wstring_view(entry), enable, false);
        });
    } catch (...) {
        return make_error_from_current_exception();
    }
}

std::error_code set_wof_compression(std::wstring_view path, int algorithm, bool recursive) noexcept {
    return by_path(path, [&](int handle) { return set_wof_compression(handle, algorithm, recursive); });
}

std::error_code set_wof_compression(int handle, int algorithm, bool recursive) noexcept {
    try {
        compression_volume& volume = current_compression_volume();
        std::error_code result = success_code();
        auto current = is_wof_compressed(handle);
        if (!current || current.value() != algorithm) {
            if (algorithm == wof_algorithm_none) {
                const std::error_code error = volume.delete_external_backing(handle);
                if (error && error != make_win32_error(error_object_not_externally_backed)) result = error;
            } else {
                const std::error_code error =
                    volume.set_external_backing(handle, static_cast<std::uint32_t>(algorithm));
                if (error) result = error;
            }
        }
        if (!recursive) return result;
        return set_entries_below(handle, result, [algorithm](const std::wstring& entry) {
            return set_wof_compression(std::wstring_view(entry), algorithm, false);
        });
    } catch (...) {
        return make_error_from_current_exception();
    }
}

}  // namespace core_tech::v1
