/*
 * Picks the PE or ELF reader from an image's first bytes, and supplies the steps that turn a
 * version note into a version block. A note's descriptor is split into name and value texts, its
 * version strings are packed into the fixed numeric fields, and both go to build_version_block.
 */
#include "core_tech/image_version_reader.h"

#include "core_tech/version_block.h"
#include "image_bytes.h"
#include "platform/loading/LibraryLoading.h"
#include "platform/text/TextEncoding.h"

#include <cstring>

namespace core_tech::v1 {
namespace {

constexpr std::size_t max_note_pairs = 64;

bool is_digit(wchar_t c) { return c >= L'0' && c <= L'9'; }

}  // namespace

bool memory_image_source::read(std::uint64_t offset, void* buffer, std::size_t length) const noexcept {
    // Comparing with the space left avoids offset + length, which could wrap for a huge offset.
    // Reading zero bytes exactly at the end succeeds.
    if (offset > bytes_.size() || length > bytes_.size() - offset) return false;
    if (length != 0) std::memcpy(buffer, bytes_.data() + offset, length);
    return true;
}

std::uint32_t read_image_version_block(const image_source& image, const version_read_options& options,
                                       std::vector<std::byte>& block) {
    block.clear();
    std::byte magic[4] = {};
    if (!image.read(0, magic, sizeof(magic))) return platform::ERROR_BAD_EXE_FORMAT;
    // Stays in force when neither signature matches.
    std::uint32_t error = platform::ERROR_BAD_EXE_FORMAT;
    if (magic[0] == std::byte{'M'} && magic[1] == std::byte{'Z'}) {
        error = detail::read_pe_version_block(image, options, block);
    } else if (magic[0] == std::byte{0x7F} && magic[1] == std::byte{'E'} && magic[2] == std::byte{'L'} &&
               magic[3] == std::byte{'F'}) {
        error = detail::read_elf_version_block(image, block);
    }
    // A reader may fail after writing to the block, so callers get an empty one with every error.
    if (error != 0) block.clear();
    return error;
}

// The descriptor is a run of null-terminated UTF-8 texts, alternately name and value. A name
// without a complete value is dropped and ends the parse.
std::vector<std::pair<std::wstring, std::wstring>> parse_version_note(std::span<const std::byte> descriptor) {
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    const std::string_view text(reinterpret_cast<const char*>(descriptor.data()), descriptor.size());
    std::size_t position = 0;
    auto next_text = [&](std::string_view& out) {
        if (position >= text.size()) return false;
        const std::size_t end = text.find('\0', position);
        if (end == std::string_view::npos) return false;  // an unterminated tail is not a text
        out = text.substr(position, end - position);
        position = end + 1;
        return true;
    };
    std::string_view name;
    std::string_view value;
    while (pairs.size() < max_note_pairs && next_text(name) && next_text(value)) {
        // The value has been consumed already, so skipping an empty name keeps the later pairs in
        // step. Such a pair does not count towards the limit.
        if (name.empty()) continue;
        pairs.emplace_back(platform::Utf8ToWide(name), platform::Utf8ToWide(value));
    }
    return pairs;
}

bool parse_four_part_version(std::wstring_view text, std::uint32_t& most_significant,
                             std::uint32_t& least_significant) noexcept {
    std::uint32_t parts[4] = {};
    std::size_t count = 0;
    std::size_t position = 0;
    while (true) {
        // Also refuses empty text, a trailing or doubled dot and a fifth part, since each of them
        // arrives here without a digit or a free slot.
        if (count == 4 || position >= text.size() || !is_digit(text[position])) return false;
        std::uint32_t value = 0;
        while (position < text.size() && is_digit(text[position])) {
            value = value * 10 + static_cast<std::uint32_t>(text[position] - L'0');
            // Checked after every digit, so the value cannot overflow however long the run of
            // digits is.
            if (value > 0xFFFF) return false;
            ++position;
        }
        parts[count++] = value;
        if (position == text.size()) break;
        if (text[position] != L'.') return false;
        ++position;
    }
    most_significant = (parts[0] << 16) | parts[1];
    least_significant = (parts[2] << 16) | parts[3];
    return true;
}

std::vector<std::byte> version_block_from_note(std::span<const std::byte> descriptor, std::uint32_t file_type) {
    version_block_contents contents;
    contents.strings = parse_version_note(descriptor);
    contents.fixed.file_type = file_type;
    // A version text that does not parse leaves the numeric fields as they were, yet stays among
    // the strings. If a name occurs twice, the last text that parses sets the numbers.
    for (const auto& [name, value] : contents.strings) {
        if (name == L"FileVersion") {
            parse_four_part_version(value, contents.fixed.file_version_ms, contents.fixed.file_version_ls);
        } else if (name == L"ProductVersion") {
            parse_four_part_version(value, contents.fixed.product_version_ms, contents.fixed.product_version_ls);
        }
    }
    return build_version_block(contents);
}

}  // namespace core_tech::v1
