#include "core_tech/native_path.h"

#include "core_tech/dynamic_api.h"
#include "core_tech/error_category.h"
#include "core_tech/file_helpers.h"
#include "core_tech/hybrid_buffer.h"
#include "core_tech/path_helpers.h"
#include "platform/native/KernelObject.h"
#include "platform/native/Wait.h"

#include <cstring>

namespace core_tech::v1 {
namespace {

constexpr std::wstring_view nt_prefix = L"\\??\\";
constexpr std::wstring_view unc_prefix = L"\\??\\UNC\\";

bool is_native(std::wstring_view path) {
    return !path.empty() && path[0] == L'\\' && (path.size() < 2 || path[1] != L'\\');
}

platform::UnicodeString counted(std::wstring_view text) {
    platform::UnicodeString name;
    name.Length = name.MaximumLength = static_cast<std::uint16_t>(text.size() * sizeof(wchar_t));
    name.Buffer = const_cast<wchar_t*>(text.data());
    return name;
}

bool fits_counted(std::wstring_view text) { return text.size() <= platform::kUnicodeStringMaxCharacters; }

bool unsupported_stat_class(platform::NTSTATUS status) {
    return status == platform::STATUS_INVALID_INFO_CLASS || status == platform::STATUS_INVALID_PARAMETER ||
           status == platform::STATUS_NOT_SUPPORTED;
}

file_stat from_network_open(const network_open_info& info) {
    file_stat stat{};
    stat.CreationTime = info.CreationTime;
    stat.LastAccessTime = info.LastAccessTime;
    stat.LastWriteTime = info.LastWriteTime;
    stat.ChangeTime = info.ChangeTime;
    stat.AllocationSize = info.AllocationSize;
    stat.EndOfFile = info.EndOfFile;
    stat.FileAttributes = info.FileAttributes;
    return stat;
}

}  // namespace

outcome<std::wstring_view> to_native_path(std::wstring_view path, generic_buffer_wrapper& scratch) noexcept {
    std::wstring_view result;
    if (is_native(path)) {
        result = path;
    } else {
        const path_prefix prefix = get_path_prefix(path.data(), path.size());
        if (prefix == path_prefix::nt_object) {
            result = path;
        } else if (prefix == path_prefix::none) {
            const bool unc = path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\';
            const std::wstring_view head = unc ? unc_prefix : nt_prefix;
            const std::wstring_view tail = unc ? path.substr(2) : path;
            const std::size_t needed = head.size() + tail.size();
            const buffer_block block = scratch.reserve(needed * sizeof(wchar_t));
            if (block.data == nullptr || block.capacity / sizeof(wchar_t) < needed) {
                return make_generic_error(std::errc::not_enough_memory);
            }
            auto* characters = static_cast<wchar_t*>(block.data);
            std::memcpy(characters, head.data(), head.size() * sizeof(wchar_t));
            if (!tail.empty()) std::memcpy(characters + head.size(), tail.data(), tail.size() * sizeof(wchar_t));
            result = std::wstring_view(characters, needed);
        } else if (prefix == path_prefix::long_path || prefix == path_prefix::long_unc || prefix == path_prefix::device) {
            const buffer_block block = scratch.reserve(path.size() * sizeof(wchar_t));
            if (block.data == nullptr || block.capacity / sizeof(wchar_t) < path.size()) {
                return make_generic_error(std::errc::not_enough_memory);
            }
            auto* characters = static_cast<wchar_t*>(block.data);
            std::memcpy(characters, path.data(), path.size() * sizeof(wchar_t));
            characters[1] = L'?';
            if (characters[2] == L'.') characters[2] = L'?';
            result = std::wstring_view(characters, path.size());
        } else {
            return make_generic_error(std::errc::invalid_argument);
        }
    }
    if (result.size() > max_native_path_characters) return make_generic_error(std::errc::value_too_large);
    return result;
}

outcome<platform::UniqueFd> with_native_path(std::wstring_view path, const nt_create_params& params) noexcept {
    hybrid_buffer<512, wchar_t> scratch;
    auto wrapper = make_generic_buffer(scratch);
    const auto native = to_native_path(path, wrapper);
    if (!native) return native.error();
    if (!fits_counted(*native)) return make_generic_error(std::errc::value_too_large);
    return nt_create_file(counted(*native), params);
}

outcome<std::wstring_view> copy_to_scratch(generic_buffer_wrapper& allocator, std::wstring_view text) noexcept {
    const buffer_block block = allocator.reserve(text.size() * sizeof(wchar_t));
    if (block.data == nullptr || block.capacity < text.size() * sizeof(wchar_t)) {
        return make_generic_error(std::errc::no_buffer_space);
    }
    if (!text.empty()) std::memcpy(block.data, text.data(), text.size() * sizeof(wchar_t));
    return std::wstring_view(static_cast<const wchar_t*>(block.data), text.size());
}

outcome<file_stat> file_stat_by_handle(int handle) noexcept {
    const auto query = detail::api_function<detail::api_id::NtQueryInformationFile>();
    if (query == nullptr) return make_ntstatus_error(platform::STATUS_NOT_IMPLEMENTED);
    file_stat stat{};
    platform::IoStatusBlock io{};
    const platform::NTSTATUS status = query(handle, &io, &stat, sizeof(stat), platform::FileStatInformation);
    if (!platform::NtError(status)) return stat;
    if (!unsupported_stat_class(status)) return make_ntstatus_error(status);
    network_open_info open{};
    const platform::NTSTATUS fallback = query(handle, &io, &open, sizeof(open), platform::FileNetworkOpenInformation);
    if (platform::NtError(fallback)) return make_ntstatus_error(fallback);
    return from_network_open(open);
}

outcome<file_stat> file_stat_by_path(std::wstring_view path) noexcept {
    auto file = open_file(platform::FILE_READ_ATTRIBUTES, path.data(), path.size());
    if (!file) return file.error();
    return file_stat_by_handle(file->Get());
}

outcome<file_stat> file_stat_by_name(generic_buffer_wrapper& scratch, std::wstring_view path) noexcept {
    const auto native = to_native_path(path, scratch);
    if (!native) return native.error();
    if (!fits_counted(*native)) return make_generic_error(std::errc::value_too_large);
    const platform::UnicodeString name = counted(*native);
    platform::ObjectAttributes attributes;
    attributes.ObjectName = &name;
    attributes.Attributes = platform::OBJ_OPENIF;
    file_stat stat{};
    platform::NTSTATUS status = platform::STATUS_NOT_IMPLEMENTED;
    if (const auto by_name = detail::api_function<detail::api_id::NtQueryInformationByName>()) {
        platform::IoStatusBlock io{};
        status = by_name(&attributes, &io, &stat, sizeof(stat), platform::FileStatInformation);
        if (!platform::NtError(status)) return stat;
    }
    if (status != platform::STATUS_NOT_IMPLEMENTED) return make_ntstatus_error(status);
    const auto full = detail::api_function<detail::api_id::NtQueryFullAttributesFile>();
    if (full == nullptr) return make_ntstatus_error(platform::STATUS_NOT_IMPLEMENTED);
    network_open_info open{};
    status = full(&attributes, &open);
    if (platform::NtError(status)) return make_ntstatus_error(status);
    return from_network_open(open);
}

outcome<network_open_info> network_open_info_by_handle(int handle) noexcept {
    const auto query = detail::api_function<detail::api_id::NtQueryInformationFile>();
    if (query == nullptr) return make_ntstatus_error(platform::STATUS_NOT_IMPLEMENTED);
    network_open_info open{};
    platform::IoStatusBlock io{};
    const platform::NTSTATUS status = query(handle, &io, &open, sizeof(open), platform::FileNetworkOpenInformation);
    if (platform::NtError(status)) return make_ntstatus_error(status);
    return open;
}

outcome<std::uint32_t> read_file_usn_data(int handle, const void* input, std::uint32_t input_length, void* output,
                                          std::uint32_t output_length) noexcept {
    const auto control = detail::api_function<detail::api_id::NtFsControlFile>();
    if (control == nullptr) return make_ntstatus_error(platform::STATUS_NOT_IMPLEMENTED);
    // The platform's controls complete before they return (a descriptor has no overlapped mode), so the call needs
    // no event; a pending answer is waited for on the handle itself.
    platform::IoStatusBlock io{};
    platform::NTSTATUS status = control(handle, nullptr, nullptr, nullptr, &io, platform::FSCTL_READ_FILE_USN_DATA,
                                        input, input != nullptr ? input_length : 0, output, output_length);
    if (status == platform::STATUS_PENDING) {
        const std::uint32_t wait = platform::WaitForMultipleObjectsEx(1, &handle, false, platform::INFINITE, false);
        if (wait == platform::WAIT_FAILED) return make_error_from_last_error();
        if (wait == platform::WAIT_ABANDONED_0) return make_generic_error(std::errc::connection_aborted);
        if (wait != platform::WAIT_OBJECT_0) return make_generic_error(std::errc::interrupted);
        status = io.Status;
    }
    if (status != platform::STATUS_SUCCESS) return make_ntstatus_error(status);
    return static_cast<std::uint32_t>(io.Information);
}

}  // namespace core_tech::v1
