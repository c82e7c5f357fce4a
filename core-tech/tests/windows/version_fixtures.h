#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// Byte builders for version fixtures, written apart from the library's own writer so that both sides are checked:
// version blocks, minimal PE files that carry them as RT_VERSION resources, and minimal ELF files with notes.
namespace core_tech::v1::testing {

using bytes = std::vector<std::uint8_t>;

struct string_table {
    std::uint16_t language;
    std::uint16_t code_page;
    std::vector<std::pair<std::u16string, std::u16string>> strings;
};

struct version_fixture {
    std::uint32_t fixed_length = 52;  // the root value's length field
    std::uint32_t signature = 0xFEEF04BD;
    std::uint16_t file_version[4] = {};
    std::uint16_t product_version[4] = {};
    std::uint32_t flags_mask = 0x3F;
    std::uint32_t flags = 0;
    std::uint32_t os = 0x40004;
    std::uint32_t type = 1;
    std::uint32_t subtype = 0;
    std::uint32_t date_ms = 0;
    std::uint32_t date_ls = 0;
    std::vector<string_table> tables;
    std::vector<std::uint32_t> translations;  // language | code page << 16; none: no VarFileInfo
};

bytes make_version_block(const version_fixture& fixture);

struct pe_resource {
    std::uint16_t type;
    std::uint16_t language;
    bytes data;
};

// A PE32+ (or PE32) image with one ".rsrc" section holding the resources; none: no resource directory at all.
bytes make_pe(const std::vector<pe_resource>& resources, bool pe32_plus = true);

// An ELF file (64- or 32-bit) with one note {owner, type, descriptor} in a PT_NOTE segment, or only in a SHT_NOTE
// section when `in_section`.
struct elf_note {
    std::string owner;
    std::uint32_t type;
    bytes descriptor;
};
bytes make_elf(const std::vector<elf_note>& notes, bool wide = true, bool in_section = false,
               std::uint16_t elf_type = 3);

// Name/value texts in the layout of a version note's descriptor.
bytes note_descriptor(const std::vector<std::pair<std::string, std::string>>& pairs);

void write_file(const std::filesystem::path& path, const bytes& content);

// The path of a system library that this process has not loaded ("libbz2.so.1.0"); empty when none is found.
std::filesystem::path spare_system_library();
// An export of that library.
inline constexpr char spare_library_export[] = "BZ2_bzlibVersion";

}  // namespace core_tech::v1::testing
