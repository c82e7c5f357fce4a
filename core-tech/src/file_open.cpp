#include "core_tech/file_helpers.h"

#include "core_tech/dynamic_api.h"
#include "core_tech/error_category.h"
#include "core_tech/path_helpers.h"
#include "platform/core/LastError.h"
#include "platform/native/NativeFile.h"

#include <string>

namespace core_tech::v1 {
namespace {

constexpr std::uint32_t share_all =
    platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE;

std::uint32_t synchronous_option(std::uint32_t access) {
    return (access & platform::SYNCHRONIZE) != 0 ? platform::FILE_SYNCHRONOUS_IO_NONALERT : 0u;
}

bool is_native(std::wstring_view path) {
    return !path.empty() && path[0] == L'\\' && (path.size() < 2 || path[1] != L'\\');
}

}  // namespace

outcome<platform::UniqueFd> open_file(std::uint32_t desired_access, const wchar_t* path, std::size_t length) noexcept {
    const std::wstring_view text(path, path == nullptr ? 0 : length);
    if (is_native(text)) return nt_open_path(desired_access, text);
    return open_file_win32(desired_access, text);
}

outcome<platform::UniqueFd> open_file_win32(std::uint32_t desired_access, std::wstring_view path) noexcept {
    std::wstring terminated;
    try {
        terminated.assign(path);
    } catch (...) {
        return make_generic_error(std::errc::not_enough_memory);
    }
    platform::SetLastError(0);
    const int handle = platform::CreateFileW(terminated.c_str(), desired_access, share_all, nullptr,
                                             platform::OPEN_EXISTING, platform::FILE_FLAG_BACKUP_SEMANTICS, -1);
    if (handle < 0) return make_error_from_last_error();
    return platform::UniqueFd(handle);
}

outcome<platform::UniqueFd> nt_open_path(std::uint32_t desired_access, std::wstring_view path) noexcept {
    if (path.size() * sizeof(wchar_t) > 0xFFFF) return make_generic_error(std::errc::value_too_large);
    platform::UnicodeString name;
    name.Length = name.MaximumLength = static_cast<std::uint16_t>(path.size() * sizeof(wchar_t));
    name.Buffer = const_cast<wchar_t*>(path.data());
    return nt_open_file(name, desired_access);
}

outcome<platform::UniqueFd> nt_open_file(const platform::UnicodeString& name, std::uint32_t desired_access) noexcept {
    nt_create_params params;
    params.desired_access = desired_access;
    params.create_disposition = platform::FILE_OPEN;
    params.create_options = platform::FILE_OPEN_FOR_BACKUP_INTENT;
    params.share_access = share_all;
    params.object_attributes = platform::OBJ_OPENIF;
    return nt_create_file(name, params);
}

outcome<platform::UniqueFd> nt_create_file(const platform::UnicodeString& name, const nt_create_params& params) noexcept {
    const auto create = detail::api_function<detail::api_id::NtCreateFile>();
    if (create == nullptr) return make_ntstatus_error(platform::STATUS_NOT_IMPLEMENTED);
    platform::ObjectAttributes attributes;
    attributes.ObjectName = &name;
    attributes.Attributes = params.object_attributes;
    platform::IoStatusBlock io{};
    int handle = -1;
    const platform::NTSTATUS status =
        create(&handle, params.desired_access, &attributes, &io, nullptr, platform::FILE_ATTRIBUTE_NORMAL,
               params.share_access, params.create_disposition,
               params.create_options | synchronous_option(params.desired_access), nullptr, 0);
    if (params.information != nullptr) *params.information = io.Information;
    if (params.status != nullptr) *params.status = make_ntstatus_error(io.Status);
    if (platform::NtError(status)) return make_ntstatus_error(status);
    return platform::UniqueFd(handle);
}

outcome<platform::UniqueFd> reopen_file(int handle, std::uint32_t desired_access) noexcept {
    const auto open = detail::api_function<detail::api_id::NtOpenFile>();
    if (open == nullptr) return make_ntstatus_error(platform::STATUS_NOT_IMPLEMENTED);
    wchar_t empty[1] = {L'\0'};
    platform::UnicodeString name;
    name.Length = 0;
    name.MaximumLength = sizeof(wchar_t);
    name.Buffer = empty;
    platform::ObjectAttributes attributes;
    attributes.RootDirectory = handle;
    attributes.ObjectName = &name;
    attributes.Attributes = platform::OBJ_OPENIF;
    platform::IoStatusBlock io{};
    int reopened = -1;
    const platform::NTSTATUS status =
        open(&reopened, desired_access, &attributes, &io, share_all,
             platform::FILE_OPEN_FOR_BACKUP_INTENT | synchronous_option(desired_access));
    if (platform::NtError(status)) return make_ntstatus_error(status);
    return platform::UniqueFd(reopened);
}

std::optional<std::wstring> to_long_path(std::wstring_view path) {
    if (path.empty() || get_path_prefix(path.data(), path.size()) != path_prefix::none) return std::nullopt;
    if (path.size() < 2 || path[0] != L'\\' || path[1] != L'\\') return L"\\\\?\\" + std::wstring(path);
    return L"\\\\?\\UNC\\" + std::wstring(path.substr(2));
}

std::wstring remove_path_prefix(std::wstring path) {
    switch (get_path_prefix(path.data(), path.size())) {
        case path_prefix::long_path:
        case path_prefix::nt_object: path.erase(0, path.size() < 4 ? path.size() : 4); break;
        case path_prefix::long_unc:
            path[1] = L'\\';
            path.erase(2, path.size() < 8 ? path.size() - 2 : 6);
            break;
        default: break;
    }
    return path;
}

}  // namespace core_tech::v1
