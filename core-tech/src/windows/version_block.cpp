/*
 * Looks up values in a version block by path and builds such blocks from their contents. Lookup
 * parses the root and descends one child per path component, staying inside each parent's end.
 * Building appends nodes depth first to one byte vector: open_node reserves the length field and
 * close_node fills it in once the children are written, so nodes must be closed innermost first.
 */
#include "core_tech/version_block.h"

#include "platform/core/LastError.h"
#include "platform/text/TextEncoding.h"
#include "version_node.h"

#include <optional>
#include <stdexcept>

namespace core_tech::v1 {
namespace {

using detail::version_node;

bool not_found() noexcept {
    platform::SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
}

std::optional<version_node> find_child(const std::byte* block, const version_node& parent,
                                       std::wstring_view key) noexcept {
    std::size_t offset = parent.children_start;
    while (offset < parent.end) {
        const auto child = detail::parse_version_node(block, parent.end, offset);
        // A malformed child ends the search, since its length is what locates the next sibling. A
        // parsed node is at least 6 bytes long, so the loop always advances.
        if (!child) return std::nullopt;
        if (detail::version_key_equals(block, *child, key, true)) return child;
        offset = detail::align4(child->end);
    }
    return std::nullopt;
}

// --- building ---

void put_u16(std::vector<std::byte>& out, std::size_t offset, std::size_t value) {
    // Lengths are stored in 16 bits, so a larger node is refused instead of being written with a
    // truncated length.
    if (value > 0xFFFF) throw std::length_error("version block node too long");
    out[offset] = static_cast<std::byte>(value & 0xFF);
    out[offset + 1] = static_cast<std::byte>(value >> 8);
}

void pad4(std::vector<std::byte>& out) {
    while (out.size() % 4 != 0) out.push_back(std::byte{0});
}

void append_units(std::vector<std::byte>& out, std::wstring_view text) {
    for (const char16_t unit : platform::WideToUtf16(text)) {
        out.push_back(static_cast<std::byte>(unit & 0xFF));
        out.push_back(static_cast<std::byte>(unit >> 8));
    }
    out.push_back(std::byte{0});
    out.push_back(std::byte{0});
}

// Opens a node; returns its start so that close_node can write the length.
std::size_t open_node(std::vector<std::byte>& out, std::wstring_view key, std::size_t value_length,
                      std::uint16_t type) {
    // The padding goes in before `start` is taken, so it counts towards the parent's length and
    // not towards the preceding sibling's.
    pad4(out);
    const std::size_t start = out.size();
    // Six bytes of header: length, value length and type. The length stays zero until close_node.
    out.resize(start + 6);
    put_u16(out, start + 2, value_length);
    put_u16(out, start + 4, type);
    append_units(out, key);
    pad4(out);
    return start;
}

void close_node(std::vector<std::byte>& out, std::size_t start) { put_u16(out, start, out.size() - start); }

}  // namespace

bool ver_query_value(const std::byte* block, std::size_t size, std::wstring_view sub_block, const void** value,
                     std::uint32_t* length) noexcept {
    // Outputs are reset first, so a failed lookup leaves null and 0 behind.
    if (value != nullptr) *value = nullptr;
    if (length != nullptr) *length = 0;
    const std::size_t limit = detail::version_block_size(block, size);
    auto node = detail::parse_version_node(block, limit, 0);
    if (!node) return not_found();
    std::size_t position = 0;
    while (position < sub_block.size()) {
        // Leading, doubled and trailing backslashes are skipped, so an empty path or a lone
        // backslash selects the root.
        if (sub_block[position] == L'\\') {
            ++position;
            continue;
        }
        std::size_t next = sub_block.find(L'\\', position);
        if (next == std::wstring_view::npos) next = sub_block.size();
        node = find_child(block, *node, sub_block.substr(position, next - position));
        if (!node) return not_found();
        position = next;
    }
    // Points into the caller's block and is valid only as long as that block is. The length below
    // is in 16-bit units for text and in bytes otherwise.
    if (value != nullptr) *value = block + node->value_start;
    if (length != nullptr) {
        *length = static_cast<std::uint32_t>(node->type == 1 ? node->value_bytes / 2 : node->value_bytes);
    }
    return true;
}

std::vector<std::byte> build_version_block(const version_block_contents& contents) {
    std::vector<std::byte> out;
    const std::size_t root = open_node(out, L"VS_VERSION_INFO", fixed_file_info_bytes, 0);
    const auto* fixed = reinterpret_cast<const std::byte*>(&contents.fixed);
    out.insert(out.end(), fixed, fixed + fixed_file_info_bytes);

    const std::size_t string_info = open_node(out, L"StringFileInfo", 0, 1);
    wchar_t table_key[9] = {};
    static constexpr wchar_t digits[] = L"0123456789abcdef";
    const std::uint32_t packed = (std::uint32_t{contents.language} << 16) | contents.code_page;
    // Writes the digits from the highest down. Language 0x0409 with code page 1200 (0x04B0) packs
    // to 0x040904B0 and gives the key "040904b0".
    for (int i = 0; i < 8; ++i) table_key[i] = digits[(packed >> (28 - 4 * i)) & 0xF];
    const std::size_t table = open_node(out, table_key, 0, 1);
    for (const auto& [name, text] : contents.strings) {
        // A text value's length counts UTF-16 units with the terminator: "1.2" is stored as 4,
        // though it takes 8 bytes.
        const std::size_t entry = open_node(out, name, platform::Utf16Length(text) + 1, 1);
        append_units(out, text);
        close_node(out, entry);
    }
    close_node(out, table);
    close_node(out, string_info);

    const std::size_t var_info = open_node(out, L"VarFileInfo", 0, 1);
    const std::size_t translation = open_node(out, L"Translation", 4, 0);
    // The language is in the low half so that it comes first in memory: 0x0409 and 0x04B0 are
    // written as the bytes 09 04 B0 04.
    const std::uint32_t pair = (std::uint32_t{contents.code_page} << 16) | contents.language;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((pair >> (8 * i)) & 0xFF));
    close_node(out, translation);
    close_node(out, var_info);
    close_node(out, root);
    return out;
}

}  // namespace core_tech::v1
