#pragma once

#include "core_tech/generic_buffer.h"
#include "core_tech/outcome.h"
#include "platform/core/UniqueFd.h"
#include "platform/native/NativeFile.h"

#include <cstdint>
#include <string_view>
#include <system_error>

namespace core_tech::v1 {

using file_stat = platform::FileStatInfo;
using network_open_info = platform::FileNetworkOpenInfo;

// The longest native path, in characters.
inline constexpr std::size_t max_native_path_characters = 32767;

// What nt_create_file passes to the native create.
struct nt_create_params {
    std::uint32_t desired_access = 0;
    std::uint32_t create_disposition = platform::FILE_OPEN;
    std::uint32_t create_options = 0;
    std::uint32_t share_access = platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE;
    std::uint32_t object_attributes = platform::OBJ_OPENIF;
    std::uintptr_t* information = nullptr;  // receives the I/O status information, success or not
    std::error_code* status = nullptr;      // receives the I/O status as an "ntstatus" code, success or not
};

// A Win32 path as a native path: the caller's text when it already is one, otherwise characters built in
// `scratch`.
outcome<std::wstring_view> to_native_path(std::wstring_view path, generic_buffer_wrapper& scratch) noexcept;
outcome<platform::UniqueFd> with_native_path(std::wstring_view path, const nt_create_params& params) noexcept;
outcome<std::wstring_view> copy_to_scratch(generic_buffer_wrapper& allocator, std::wstring_view text) noexcept;

outcome<file_stat> file_stat_by_handle(int handle) noexcept;
outcome<file_stat> file_stat_by_path(std::wstring_view path) noexcept;
outcome<file_stat> file_stat_by_name(generic_buffer_wrapper& scratch, std::wstring_view path) noexcept;
outcome<network_open_info> network_open_info_by_handle(int handle) noexcept;

// FSCTL_READ_FILE_USN_DATA; the number of bytes written into `output`.
outcome<std::uint32_t> read_file_usn_data(int handle, const void* input, std::uint32_t input_length, void* output,
                                          std::uint32_t output_length) noexcept;

}  // namespace core_tech::v1
