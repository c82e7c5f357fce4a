#include "core_tech/file_helpers.h"

#include "core_tech/dynamic_api.h"
#include "core_tech/error_category.h"
#include "core_tech/hybrid_buffer.h"
#include "core_tech/process_helpers.h"
#include "platform/core/LastError.h"
#include "platform/native/NativeFile.h"

#include <cstring>

namespace core_tech::v1 {
namespace {

constexpr std::uint32_t usn_output_bytes = 592;
constexpr std::uint32_t usn_min_length_v2 = 64;
constexpr std::uint32_t usn_min_length_v3 = 80;

template <typename T>
T read_at(const std::uint8_t* bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof(T));
    return value;
}

std::error_code delete_with_flags(int handle, std::uint32_t flags) {
    return detail::set_file_information(handle, platform::FileDispositionInformationEx, &flags, sizeof(flags))
               ? std::error_code{}
               : make_win32_error(platform::GetLastError());
}

}  // namespace

namespace detail {

bool set_file_information(int handle, std::uint32_t native_class, const void* information,
                          std::uint32_t length) noexcept {
    const auto set = api_function<api_id::NtSetInformationFile>();
    if (set == nullptr) {
        platform::SetLastError(platform::ERROR_CALL_NOT_IMPLEMENTED);
        return false;
    }
    platform::IoStatusBlock io{};
    const platform::NTSTATUS status = set(handle, &io, information, length, native_class);
    if (platform::NtError(status)) {
        platform::SetLastNtStatus(status);
        platform::SetLastError(platform::NtStatusToWin32Error(status));
        return false;
    }
    return true;
}

bool get_file_information(int handle, std::uint32_t native_class, void* information, std::uint32_t length) noexcept {
    const auto query = api_function<api_id::NtQueryInformationFile>();
    if (query == nullptr) {
        platform::SetLastError(platform::ERROR_CALL_NOT_IMPLEMENTED);
        return false;
    }
    platform::IoStatusBlock io{};
    const platform::NTSTATUS status = query(handle, &io, information, length, native_class);
    if (platform::NtError(status)) {
        platform::SetLastNtStatus(status);
        platform::SetLastError(platform::NtStatusToWin32Error(status));
        return false;
    }
    return true;
}

}  // namespace detail

outcome<file_stat> get_file_stat(std::wstring_view path) noexcept {
    if (detail::api_function<detail::api_id::NtQueryInformationByName>() != nullptr) {
        hybrid_buffer<512, wchar_t> scratch;
        auto wrapper = make_generic_buffer(scratch);
        return file_stat_by_name(wrapper, path);
    }
    return file_stat_by_path(path);
}

outcome<network_open_info> query_file_attributes(std::wstring_view path) noexcept {
    hybrid_buffer<512, wchar_t> scratch;
    auto wrapper = make_generic_buffer(scratch);
    const auto native = to_native_path(path, wrapper);
    if (!native) return native.error();
    if (native->size() > platform::kUnicodeStringMaxCharacters) return make_generic_error(std::errc::value_too_large);
    const auto full = detail::api_function<detail::api_id::NtQueryFullAttributesFile>();
    if (full == nullptr) return make_ntstatus_error(platform::STATUS_NOT_IMPLEMENTED);
    platform::UnicodeString name;
    name.Length = name.MaximumLength = static_cast<std::uint16_t>(native->size() * sizeof(wchar_t));
    name.Buffer = const_cast<wchar_t*>(native->data());
    platform::ObjectAttributes attributes;
    attributes.ObjectName = &name;
    attributes.Attributes = platform::OBJ_OPENIF;
    network_open_info info{};
    const platform::NTSTATUS status = full(&attributes, &info);
    if (platform::NtError(status)) return make_ntstatus_error(status);
    return info;
}

outcome<network_open_info> query_network_open_info(int handle) noexcept {
    const auto query = detail::api_function<detail::api_id::NtQueryInformationFile>();
    if (query == nullptr) return make_ntstatus_error(platform::STATUS_NOT_IMPLEMENTED);
    network_open_info info{};
    platform::IoStatusBlock io{};
    const platform::NTSTATUS status = query(handle, &io, &info, sizeof(info), platform::FileNetworkOpenInformation);
    if (!platform::NtError(status)) return info;
    if (status == platform::STATUS_INVALID_INFO_CLASS || status == platform::STATUS_INVALID_PARAMETER ||
        status == platform::STATUS_NOT_SUPPORTED) {
        return network_open_info_by_handle(handle);
    }
    return make_ntstatus_error(status);
}

outcome<bool> file_exists(std::wstring_view path) noexcept {
    const auto info = query_file_attributes(path);
    if (info) return true;
    const std::error_code error = info.error();
    if (error == make_ntstatus_error(platform::STATUS_OBJECT_NAME_NOT_FOUND) ||
        error == make_ntstatus_error(platform::STATUS_OBJECT_PATH_NOT_FOUND)) {
        return false;
    }
    return error;
}

outcome<std::uint32_t> query_file_mode(int handle) noexcept {
    const auto query = detail::api_function<detail::api_id::NtQueryInformationFile>();
    if (query == nullptr) return make_ntstatus_error(platform::STATUS_NOT_IMPLEMENTED);
    std::uint32_t mode = 0;
    platform::IoStatusBlock io{};
    const platform::NTSTATUS status = query(handle, &io, &mode, sizeof(mode), platform::FileModeInformation);
    if (status < 0) return make_ntstatus_error(status);
    return mode;
}

outcome<usn_record_info> read_usn_record(int handle) noexcept {
    const std::uint16_t versions[2] = {2, 2};
    alignas(8) std::uint8_t output[usn_output_bytes] = {};
    const auto read = read_file_usn_data(handle, versions, sizeof(versions), output, sizeof(output));
    if (!read) return read.error();
    const std::uint32_t size = *read < sizeof(output) ? *read : static_cast<std::uint32_t>(sizeof(output));
    if (size < 8) return make_generic_error(std::errc::bad_message);
    const auto record_length = read_at<std::uint32_t>(output, 0);
    const auto major = read_at<std::uint16_t>(output, 4);
    // Only the bytes the record claims and the call returned may be read.
    const std::uint32_t available = record_length < size ? record_length : size;
    usn_record_info info{};
    info.version = major;
    if (major == 2) {
        if (available < usn_min_length_v2) return make_generic_error(std::errc::bad_message);
        info.file_id[0] = read_at<std::uint64_t>(output, 8);
        info.parent_file_id[0] = read_at<std::uint64_t>(output, 16);
        info.usn = read_at<std::int64_t>(output, 24);
        info.security_id = read_at<std::uint32_t>(output, 48);
        info.file_attributes = read_at<std::uint32_t>(output, 52);
    } else if (major == 3 || major == 4) {
        if (available < usn_min_length_v3) return make_generic_error(std::errc::bad_message);
        info.file_id[0] = read_at<std::uint64_t>(output, 8);
        info.file_id[1] = read_at<std::uint64_t>(output, 16);
        info.parent_file_id[0] = read_at<std::uint64_t>(output, 24);
        info.parent_file_id[1] = read_at<std::uint64_t>(output, 32);
        info.usn = read_at<std::int64_t>(output, 40);
        if (major == 3) {
            info.security_id = read_at<std::uint32_t>(output, 64);
            info.file_attributes = read_at<std::uint32_t>(output, 68);
        }
    } else {
        return make_generic_error(std::errc::wrong_protocol_type);
    }
    return info;
}

outcome<bool> clear_read_only(int handle) noexcept {
    platform::FileBasicInfo basic{};
    if (!detail::get_file_information(handle, platform::FileBasicInformation, &basic, sizeof(basic))) {
        return make_win32_error(platform::GetLastError());
    }
    if ((basic.FileAttributes & platform::FILE_ATTRIBUTE_READONLY) == 0) return false;
    basic.FileAttributes &= ~platform::FILE_ATTRIBUTE_READONLY;
    if (basic.FileAttributes == 0) basic.FileAttributes = platform::FILE_ATTRIBUTE_NORMAL;
    if (!detail::set_file_information(handle, platform::FileBasicInformation, &basic, sizeof(basic))) {
        return make_win32_error(platform::GetLastError());
    }
    return true;
}

std::error_code delete_by_handle_ex(int handle) noexcept {
    constexpr std::uint32_t full = platform::FILE_DISPOSITION_FLAG_DELETE | platform::FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                                   platform::FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
    platform::SetLastError(0);
    const std::error_code first = delete_with_flags(handle, full);
    if (!first) return {};
    if (is_win32_error(first, platform::ERROR_ACCESS_DENIED)) {
        const auto cleared = clear_read_only(handle);
        if (cleared && *cleared) return delete_by_handle_ex(handle);
    }
    for (const std::uint32_t flags : {platform::FILE_DISPOSITION_FLAG_DELETE | platform::FILE_DISPOSITION_FLAG_POSIX_SEMANTICS,
                                      platform::FILE_DISPOSITION_FLAG_DELETE}) {
        if (!delete_with_flags(handle, flags)) return {};
    }
    // A refusal that left no error code behind is still a refusal.
    if (first.value() == 0) return make_generic_error(std::errc::io_error);
    return first;
}

std::error_code delete_by_handle(int handle) noexcept {
    const std::error_code extended = delete_by_handle_ex(handle);
    if (!extended || is_win32_error(extended, platform::ERROR_ACCESS_DENIED)) return extended;
    const std::uint8_t remove = 1;
    if (detail::set_file_information(handle, platform::FileDispositionInformation, &remove, sizeof(remove))) return {};
    const std::uint32_t error = platform::GetLastError();
    if (error != platform::ERROR_ACCESS_DENIED) {
        return error == 0 ? make_generic_error(std::errc::io_error) : make_win32_error(error);
    }
    const auto cleared = clear_read_only(handle);
    if (cleared && *cleared) {
        if (detail::set_file_information(handle, platform::FileDispositionInformation, &remove, sizeof(remove))) {
            return {};
        }
        const std::uint32_t retry = platform::GetLastError();
        return retry == 0 ? make_generic_error(std::errc::io_error) : make_win32_error(retry);
    }
    return make_win32_error(platform::ERROR_ACCESS_DENIED);
}

std::error_code delete_file(std::wstring_view path) noexcept {
    auto file = open_file(platform::DELETE | platform::FILE_WRITE_ATTRIBUTES, path.data(), path.size());
    if (!file) file = open_file(platform::DELETE, path.data(), path.size());
    if (!file) return file.error();
    return delete_by_handle(file->Get());
}

outcome<std::int64_t> set_file_position(bool from_end, int handle, std::int64_t offset) noexcept {
    if (handle < 0) return make_generic_error(std::errc::invalid_argument);
    std::int64_t position = 0;
    if (!platform::SetFilePointerEx(handle, offset, &position, from_end ? platform::FILE_END : platform::FILE_BEGIN)) {
        return make_win32_error(platform::GetLastError());
    }
    return position;
}

std::error_code rewind_file(int handle) noexcept {
    if (handle < 0) return make_generic_error(std::errc::invalid_argument);
    const auto set = detail::api_function<detail::api_id::NtSetInformationFile>();
    if (set == nullptr) return make_ntstatus_error(platform::STATUS_NOT_IMPLEMENTED);
    const std::int64_t position = 0;
    platform::IoStatusBlock io{};
    const platform::NTSTATUS status = set(handle, &io, &position, sizeof(position), platform::FilePositionInformation);
    if (status < 0) return make_ntstatus_error(status);
    return {};
}

}  // namespace core_tech::v1
