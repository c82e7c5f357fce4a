#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Version blocks: the VS_VERSIONINFO tree of a version resource, byte for byte as Windows lays it out (UTF-16LE
// keys, 32-bit alignment, a fixed-information root value), read with ver_query_value and made with
// build_version_block.
namespace core_tech::v1 {

inline constexpr std::uint32_t fixed_file_info_signature = 0xFEEF04BD;
inline constexpr std::uint32_t fixed_file_info_bytes = 52;
inline constexpr std::uint32_t ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr std::uint32_t ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

// VS_FIXEDFILEINFO.
struct fixed_file_info {
    std::uint32_t signature = fixed_file_info_signature;
    std::uint32_t struct_version = 0x00010000;
    std::uint32_t file_version_ms = 0;
    std::uint32_t file_version_ls = 0;
    std::uint32_t product_version_ms = 0;
    std::uint32_t product_version_ls = 0;
    std::uint32_t file_flags_mask = 0x3F;
    std::uint32_t file_flags = 0;
    std::uint32_t file_os = 0;
    std::uint32_t file_type = 0;
    std::uint32_t file_subtype = 0;
    std::uint32_t file_date_ms = 0;
    std::uint32_t file_date_ls = 0;
};
static_assert(sizeof(fixed_file_info) == fixed_file_info_bytes);

inline constexpr std::uint32_t VFT_UNKNOWN = 0;
inline constexpr std::uint32_t VFT_APP = 1;
inline constexpr std::uint32_t VFT_DLL = 2;

// VerQueryValueW. `sub_block` is "\" for the fixed information, "\VarFileInfo\Translation",
// "\StringFileInfo\<8 hex digits>\<name>" ...; keys compare without regard to ASCII case. On success `value` points
// into the block and `length` is the value's size: characters with the terminator for a text value, bytes
// otherwise. False with the last error ERROR_RESOURCE_TYPE_NOT_FOUND when the path leads nowhere. The block's size
// is cut to its own length field; nothing is read outside either.
bool ver_query_value(const std::byte* block, std::size_t size, std::wstring_view sub_block, const void** value,
                     std::uint32_t* length) noexcept;

// What build_version_block writes: the fixed information, one string table and one translation.
struct version_block_contents {
    fixed_file_info fixed;
    std::uint16_t language = 0x0409;
    std::uint16_t code_page = 1200;
    std::vector<std::pair<std::wstring, std::wstring>> strings;  // name, value
};

// The VS_VERSIONINFO bytes. Throws std::length_error when the tree exceeds the 16-bit length fields.
std::vector<std::byte> build_version_block(const version_block_contents& contents);

}  // namespace core_tech::v1
