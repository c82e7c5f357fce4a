#include "core_tech/file_helpers.h"

#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "core_tech/hybrid_buffer.h"
#include "core_tech/object_query.h"
#include "platform/core/LastError.h"
#include "platform/native/NativeFile.h"

#include <cstring>
#include <string>

namespace core_tech::v1 {
namespace {

constexpr std::wstring_view global_root_prefix = L"\\??\\GLOBALROOT";
constexpr std::uint32_t error_invalid_function = 1;
constexpr std::uint32_t error_pipe_busy = 231;
constexpr std::uint32_t final_path_access = platform::SYNCHRONIZE | platform::FILE_READ_ATTRIBUTES;

std::uint32_t volume_flags(final_path_kind kind) {
    switch (kind) {
        case final_path_kind::volume_guid: return platform::VOLUME_NAME_GUID;
        case final_path_kind::nt:
        case final_path_kind::global_root: return platform::VOLUME_NAME_NT;
        case final_path_kind::no_volume: return platform::VOLUME_NAME_NONE;
        default: return platform::VOLUME_NAME_DOS;
    }
}

std::uint32_t mapped_last_error() {
    const std::uint32_t error = platform::GetLastError();
    const platform::NTSTATUS status = platform::GetLastNtStatus();
    if (error == platform::ERROR_PATH_NOT_FOUND && status == platform::STATUS_INVALID_DEVICE_REQUEST) {
        return error_invalid_function;
    }
    if (error == error_pipe_busy && status == platform::STATUS_PIPE_NOT_AVAILABLE) return error_invalid_function;
    return error;
}

outcome<std::wstring_view> write_into(generic_buffer_wrapper& buffer, std::wstring_view head, std::wstring_view tail) {
    const std::wstring text = std::wstring(head) + std::wstring(tail);  // the tail may live in the buffer
    const buffer_block block = buffer.reserve(text.size() * sizeof(wchar_t));
    if (block.data == nullptr || block.capacity / sizeof(wchar_t) < text.size()) {
        return make_generic_error(std::errc::no_buffer_space);
    }
    std::memcpy(block.data, text.data(), text.size() * sizeof(wchar_t));
    return std::wstring_view(static_cast<const wchar_t*>(block.data), text.size());
}

outcome<std::wstring_view> fallback(int handle, generic_buffer_wrapper& buffer, final_path_kind kind, int depth) {
    const auto name = query_object_name(handle, buffer);
    if (!name) return name.error();
    const std::wstring_view object = *name;
    constexpr std::wstring_view mup = L"\\Device\\Mup";
    if ((!object.empty() && object.back() == L'\\') ||
        (object.size() > 12 && object.substr(0, 13) == L"\\Device\\Mup\\;") || object == mup) {
        return make_generic_error(std::errc::not_supported);
    }
    if (kind == final_path_kind::nt) return object;
    if (kind == final_path_kind::global_root) {
        return write_into(buffer, L"\\??\\GLOBALROOT\\", object.empty() ? object : object.substr(1));
    }
    if (kind == final_path_kind::volume_guid && object.substr(0, 12) == L"\\Device\\Mup\\") {
        return make_generic_error(std::errc::not_supported);
    }
    if (depth > 0) return make_generic_error(std::errc::not_supported);
    const std::wstring root = std::wstring(object) + L"\\";
    auto resolved = final_path_by_name(false, buffer, kind, depth + 1, root);
    if (!resolved) return resolved;
    std::wstring_view path = *resolved;
    if (!path.empty() && path.back() == L'\\') path.remove_suffix(1);
    return path;
}

template <typename Call>
outcome<std::wstring> to_string(Call call) noexcept {
    try {
        hybrid_buffer<512, wchar_t> storage;
        auto buffer = make_generic_buffer(storage);
        const auto view = call(buffer);
        if (!view) return view.error();
        return std::wstring(*view);
    } catch (...) {
        return make_error_from_current_exception();
    }
}

}  // namespace

outcome<std::wstring_view> final_path_by_handle(int handle, generic_buffer_wrapper& buffer, final_path_kind kind,
                                                int depth) noexcept {
    try {
        const std::size_t prefix = kind == final_path_kind::global_root ? global_root_prefix.size() : 0;
        const std::uint32_t flags = platform::FILE_NAME_NORMALIZED | volume_flags(kind);
        std::size_t n = 0;
        std::uint32_t error = 0;
        while (true) {
            const buffer_block block = buffer.reserve((prefix + n) * sizeof(wchar_t));
            const std::size_t capacity = block.data == nullptr ? 0 : block.capacity / sizeof(wchar_t);
            if (capacity < prefix + n || capacity <= prefix) return make_generic_error(std::errc::no_buffer_space);
            auto* characters = static_cast<wchar_t*>(block.data);
            const std::size_t offered = capacity - prefix;
            const std::uint32_t offered32 = offered > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(offered);
            platform::SetLastError(0);
            const std::uint32_t result =
                platform::GetFinalPathNameByHandleW(handle, characters + prefix, offered32, flags);
            if (result == 0) {
                error = mapped_last_error();
                break;
            }
            if (result > offered32) {
                n = result;
                continue;
            }
            if (prefix != 0) std::memcpy(characters, global_root_prefix.data(), prefix * sizeof(wchar_t));
            return std::wstring_view(characters, prefix + result);
        }
        const std::error_code failure =
            error == 0 ? make_generic_error(std::errc::io_error) : make_win32_error(error);
        if (kind == final_path_kind::nt || kind == final_path_kind::global_root || error == error_invalid_function) {
            auto recovered = fallback(handle, buffer, kind, depth);
            if (recovered) return recovered;
        }
        return failure;
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<std::wstring_view> final_path_by_name(bool, generic_buffer_wrapper& buffer, final_path_kind kind, int depth,
                                              std::wstring_view path) noexcept {
    const bool native = !path.empty() && path[0] == L'\\' && (path.size() < 2 || path[1] != L'\\');
    if (native) {
        nt_create_params params;
        params.desired_access = final_path_access;
        params.create_disposition = platform::FILE_OPEN;
        params.create_options = platform::FILE_OPEN_FOR_BACKUP_INTENT;
        auto file = with_native_path(path, params);
        if (!file) return file.error();
        return final_path_by_handle(file->Get(), buffer, kind, depth);
    }
    // There is no 32-bit file-system redirection here, so the redirection switch has nothing to turn off.
    std::wstring terminated;
    try {
        terminated.assign(path);
    } catch (...) {
        return make_error_from_current_exception();
    }
    platform::SetLastError(0);
    const int handle = platform::CreateFileW(terminated.c_str(), 0,
                                             platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE |
                                                 platform::FILE_SHARE_DELETE,
                                             nullptr, platform::OPEN_EXISTING, platform::FILE_FLAG_BACKUP_SEMANTICS, -1);
    if (handle < 0) return make_error_from_last_error();
    platform::UniqueFd file(handle);
    return final_path_by_handle(file.Get(), buffer, kind, depth);
}

outcome<std::wstring_view> get_final_path(generic_buffer_wrapper& buffer, std::wstring_view path) noexcept {
    return final_path_by_name(false, buffer, final_path_kind::dos, 0, path);
}

outcome<std::wstring_view> get_final_path_of_handle(generic_buffer_wrapper& buffer, int handle) noexcept {
    return final_path_by_handle(handle, buffer, final_path_kind::dos, 0);
}

outcome<std::wstring> final_path_string(std::wstring_view path) noexcept {
    return to_string([&](generic_buffer_wrapper& buffer) { return get_final_path(buffer, path); });
}

outcome<std::wstring> final_path_string_of_handle(int handle) noexcept {
    return to_string([&](generic_buffer_wrapper& buffer) { return get_final_path_of_handle(buffer, handle); });
}

}  // namespace core_tech::v1
