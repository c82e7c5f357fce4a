#pragma once

#include "core_tech/hybrid_buffer.h"
#include "core_tech/outcome.h"
#include "platform/com/Guid.h"
#include "platform/native/ProcessQuery.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core_tech::v1 {

enum class path_prefix : std::uint32_t { none = 0, long_path = 1, long_unc = 2, device = 3, nt_object = 4 };

path_prefix get_path_prefix(const wchar_t* text, std::size_t length) noexcept;
outcome<std::wstring> normalize_path(const wchar_t* text, std::size_t length) noexcept;
outcome<std::wstring_view> final_path_with_long_retry(hybrid_buffer<1024, wchar_t>& buffer, const wchar_t* text,
                                                      std::size_t length) noexcept;

outcome<std::wstring> query_system_directory() noexcept;
outcome<std::wstring> to_directory_path(outcome<std::wstring> folder) noexcept;
outcome<std::wstring> get_system_directory() noexcept;
outcome<std::wstring> get_syswow64_directory() noexcept;

// The known folders by name: 141 rows, filled once at start-up.
struct known_folder_name {
    platform::GUID id;
    const char* name = nullptr;
};
inline constexpr std::size_t known_folder_count = 141;
extern known_folder_name known_folder_names[known_folder_count];

std::optional<platform::GUID> find_known_folder(const wchar_t* text, std::size_t length) noexcept;
// Throws std::system_error when the thread's COM apartment cannot be entered.
outcome<std::wstring> get_known_folder_path(const platform::GUID& id, platform::TokenHandle token = nullptr);
outcome<std::wstring> expand_environment_strings(platform::TokenHandle token, const wchar_t* text,
                                                 std::size_t length) noexcept;

const wchar_t* copy_ascii_to_wide(wchar_t* destination, std::size_t capacity, const char* source,
                                  std::size_t length) noexcept;
std::wstring ascii_to_wstring(const char* source, std::size_t length);
bool iequals_ascii(const wchar_t* left, std::size_t left_length, const wchar_t* right,
                   std::size_t right_length) noexcept;
std::vector<std::wstring_view> split(std::wstring_view text, std::wstring_view separators);
std::vector<std::wstring_view> split_on_dots(std::wstring_view text);
std::uint8_t hex_digit_value(wchar_t high, wchar_t low) noexcept;
std::uint64_t grow_by_half(std::uint64_t size) noexcept;

}  // namespace core_tech::v1
