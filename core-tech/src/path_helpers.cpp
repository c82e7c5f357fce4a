#include "core_tech/path_helpers.h"

#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "core_tech/file_helpers.h"
#include "core_tech/generic_buffer.h"
#include "core_tech/process_helpers.h"
#include "platform/core/LastError.h"
#include "platform/native/Environment.h"

#include <filesystem>

namespace core_tech::v1 {
namespace {

constexpr std::size_t system_directory_start_characters = 256;

bool starts_with(const wchar_t* text, std::wstring_view prefix) {
    return std::wstring_view(text, prefix.size()) == prefix;
}

using directory_query = std::uint32_t (*)(wchar_t* buffer, std::uint32_t size) noexcept;

outcome<std::wstring> query_directory(directory_query query) {
    hybrid_buffer<system_directory_start_characters, wchar_t> buffer;
    while (true) {
        const auto capacity = static_cast<std::uint32_t>(buffer.capacity_elements());
        platform::SetLastError(0);
        const std::uint32_t result = query(buffer.data(), capacity);
        if (result == 0) {
            const std::uint32_t error = platform::GetLastError();
            return error == 0 ? make_generic_error(std::errc::io_error) : make_win32_error(error);
        }
        if (result < capacity) return std::wstring(buffer.data(), result);
        if (buffer.reserve(static_cast<std::size_t>(result) * 2 * sizeof(wchar_t), std::nothrow) == nullptr) {
            return make_generic_error(std::errc::not_enough_memory);
        }
    }
}

}  // namespace

path_prefix get_path_prefix(const wchar_t* text, std::size_t length) noexcept {
    if (text == nullptr || length < 4) return path_prefix::none;
    if (starts_with(text, L"\\\\.\\")) return path_prefix::device;
    if (starts_with(text, L"\\??\\")) return path_prefix::nt_object;
    if (!starts_with(text, L"\\\\?\\")) return path_prefix::none;
    if (length < 8) return path_prefix::long_path;
    return starts_with(text + 4, L"UNC\\") ? path_prefix::long_unc : path_prefix::long_path;
}

outcome<std::wstring_view> final_path_with_long_retry(hybrid_buffer<1024, wchar_t>& buffer, const wchar_t* text,
                                                      std::size_t length) noexcept {
    try {
        auto wrapper = make_generic_buffer(buffer);
        const std::wstring_view path(text, length);
        auto first = get_final_path(wrapper, path);
        if (first) return first;
        const auto long_form = to_long_path(path);
        if (!long_form) return first;
        return get_final_path(wrapper, *long_form);
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<std::wstring> normalize_path(const wchar_t* text, std::size_t length) noexcept {
    try {
        if (get_path_prefix(text, length) != path_prefix::none) return std::wstring(text, length);
        hybrid_buffer<1024, wchar_t> buffer;
        const auto view = final_path_with_long_retry(buffer, text, length);
        if (!view) return view.error();
        return std::wstring(*view);
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<std::wstring> query_system_directory() noexcept {
    try {
        return query_directory(&platform::GetSystemDirectoryW);
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<std::wstring> to_directory_path(outcome<std::wstring> folder) noexcept {
    try {
        if (!folder) return folder.error();
        auto normalized = normalize_path(folder->data(), folder->size());
        if (!normalized) return normalized.error();
        std::filesystem::path path(*normalized);
        path /= std::filesystem::path();
        return path.wstring();
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<std::wstring> get_system_directory() noexcept { return to_directory_path(query_system_directory()); }

outcome<std::wstring> get_syswow64_directory() noexcept {
    try {
        auto folder = query_directory(&platform::GetSystemWow64DirectoryW);
        if (!folder && is_win32_error(folder.error(), platform::ERROR_CALL_NOT_IMPLEMENTED)) {
            folder = query_system_directory();
        }
        return to_directory_path(std::move(folder));
    } catch (...) {
        return make_error_from_current_exception();
    }
}

}  // namespace core_tech::v1
