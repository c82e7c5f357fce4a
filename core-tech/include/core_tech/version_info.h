#pragma once

#include "core_tech/module_helpers.h"
#include "core_tech/outcome.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// The fixed and the text parts of version information, of files (PE version resources, our ELF version notes) and
// of loaded modules.
namespace core_tech::v1 {

inline constexpr std::uint32_t FILE_VER_GET_LOCALISED = 0x01;
inline constexpr std::uint32_t FILE_VER_GET_NEUTRAL = 0x02;

struct file_version {
    std::uint16_t file_major = 0;
    std::uint16_t file_minor = 0;
    std::uint16_t file_build = 0;
    std::uint16_t file_revision = 0;
    std::uint16_t product_major = 0;
    std::uint16_t product_minor = 0;
    std::uint16_t product_build = 0;
    std::uint16_t product_revision = 0;
    std::uint32_t flags = 0;  // dwFileFlags & dwFileFlagsMask
    std::uint32_t os = 0;
    std::uint32_t type = 0;
    std::uint32_t subtype = 0;
    std::uint16_t date[4] = {};  // high and low half of dwFileDateMS, then of dwFileDateLS
};

enum class version_string_kind : std::uint32_t {
    comments = 0,
    company_name = 1,
    file_description = 2,
    file_version = 3,
    internal_name = 4,
    legal_copyright = 5,
    legal_trademarks = 6,
    original_filename = 7,
    private_build = 8,
    product_name = 9,
    product_version = 10,
    special_build = 11,
};

// The resource name of a kind; "unknown" for any other value.
const wchar_t* version_string_name(std::uint32_t kind) noexcept;

struct version_string_request {
    std::uint32_t kind = 0;
    outcome<std::wstring> value{std::make_error_code(std::errc::no_message_available)};
};

struct translation {
    std::uint16_t language = 0;
    std::uint32_t code_page = 0;
};

// GetFileVersionInfoExW: the whole version block of a file; {last error, "win32"} on failure.
outcome<std::vector<std::byte>> read_version_info(std::uint32_t flags, std::wstring_view path) noexcept;

outcome<file_version> get_file_version(std::wstring_view path) noexcept;

std::error_code get_file_version_strings(const wchar_t* path, std::size_t length, version_string_request* requests,
                                         std::size_t count) noexcept;
std::error_code get_module_version_string(module_handle module, version_string_request* requests,
                                          std::size_t count) noexcept;

// The text part of a version block: the translation, then each request's value.
std::error_code version_strings_from_block(const std::byte* block, std::size_t size,
                                           version_string_request* requests, std::size_t count) noexcept;
outcome<std::wstring> query_version_string(const std::byte* block, std::size_t size, const translation& chosen,
                                           const wchar_t* name) noexcept;

namespace detail {
// The string tables of the block's "StringFileInfo" (keys of exactly 8 characters); empty when there is none.
std::vector<translation> read_translations(const std::byte* block, std::size_t size);
// The index of the best translation for the block's default language and the user's language.
std::size_t choose_translation(const std::vector<translation>& translations, std::uint16_t default_language,
                               std::uint16_t user_language) noexcept;
}  // namespace detail

}  // namespace core_tech::v1
