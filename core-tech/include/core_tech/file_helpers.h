#pragma once

#include "core_tech/generic_buffer.h"
#include "core_tech/native_path.h"
#include "core_tech/outcome.h"
#include "platform/com/Guid.h"
#include "platform/core/UniqueFd.h"
#include "platform/native/UnicodeString.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace core_tech::v1 {

enum class final_path_kind : std::uint32_t { dos = 0, volume_guid = 1, nt = 2, no_volume = 3, global_root = 4 };

struct usn_record_info {
    std::uint64_t file_id[2];         // low, high
    std::uint64_t parent_file_id[2];  // low, high
    std::int64_t usn;
    std::uint32_t security_id;
    std::uint32_t file_attributes;
    std::uint64_t version;
};

outcome<platform::UniqueFd> open_file(std::uint32_t desired_access, const wchar_t* path, std::size_t length) noexcept;
outcome<platform::UniqueFd> open_file_win32(std::uint32_t desired_access, std::wstring_view path) noexcept;
outcome<platform::UniqueFd> nt_open_path(std::uint32_t desired_access, std::wstring_view path) noexcept;
outcome<platform::UniqueFd> nt_open_file(const platform::UnicodeString& name, std::uint32_t desired_access) noexcept;
outcome<platform::UniqueFd> nt_create_file(const platform::UnicodeString& name, const nt_create_params& params) noexcept;
outcome<platform::UniqueFd> reopen_file(int handle, std::uint32_t desired_access) noexcept;

std::optional<std::wstring> to_long_path(std::wstring_view path);
std::wstring remove_path_prefix(std::wstring path);

outcome<file_stat> get_file_stat(std::wstring_view path) noexcept;
outcome<network_open_info> query_file_attributes(std::wstring_view path) noexcept;
outcome<network_open_info> query_network_open_info(int handle) noexcept;
outcome<bool> file_exists(std::wstring_view path) noexcept;
outcome<std::uint32_t> query_file_mode(int handle) noexcept;
outcome<usn_record_info> read_usn_record(int handle) noexcept;

outcome<bool> clear_read_only(int handle) noexcept;
std::error_code delete_by_handle_ex(int handle) noexcept;
std::error_code delete_by_handle(int handle) noexcept;
std::error_code delete_file(std::wstring_view path) noexcept;

outcome<std::wstring_view> final_path_by_handle(int handle, generic_buffer_wrapper& buffer, final_path_kind kind,
                                                int depth) noexcept;
outcome<std::wstring_view> final_path_by_name(bool redirection, generic_buffer_wrapper& buffer, final_path_kind kind,
                                              int depth, std::wstring_view path) noexcept;
outcome<std::wstring_view> get_final_path(generic_buffer_wrapper& buffer, std::wstring_view path) noexcept;
outcome<std::wstring_view> get_final_path_of_handle(generic_buffer_wrapper& buffer, int handle) noexcept;
outcome<std::wstring> final_path_string(std::wstring_view path) noexcept;
outcome<std::wstring> final_path_string_of_handle(int handle) noexcept;

outcome<std::int64_t> set_file_position(bool from_end, int handle, std::int64_t offset) noexcept;
std::error_code rewind_file(int handle) noexcept;

outcome<std::string> to_utf8(std::wstring_view text) noexcept;
void guid_to_wstring(const platform::GUID& guid, wchar_t (&output)[38]) noexcept;
void guid_to_string(const platform::GUID& guid, char (&output)[38]) noexcept;
outcome<std::uint16_t> parse_u16(std::string_view text) noexcept;

namespace detail {
// SetFileInformationByHandle / GetFileInformationByHandleEx over the native entries: false with the last error.
bool set_file_information(int handle, std::uint32_t native_class, const void* information,
                          std::uint32_t length) noexcept;
bool get_file_information(int handle, std::uint32_t native_class, void* information, std::uint32_t length) noexcept;
}  // namespace detail

}  // namespace core_tech::v1
