#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

// One node of a version block: {wLength, wValueLength, wType, key, padding, value, padding, children}.
namespace core_tech::v1::detail {

inline std::uint16_t read_u16(const std::byte* data, std::size_t offset) noexcept {
    std::uint16_t value = 0;
    std::memcpy(&value, data + offset, sizeof(value));
    return value;
}

inline std::size_t align4(std::size_t offset) noexcept { return (offset + 3) & ~std::size_t{3}; }

struct version_node {
    std::size_t start = 0;
    std::size_t end = 0;           // start + wLength
    std::size_t key_start = 0;
    std::size_t key_units = 0;     // without the terminator
    std::size_t value_start = 0;
    std::size_t value_bytes = 0;   // cut to the node
    std::uint16_t value_length = 0;
    std::uint16_t type = 0;        // 1: text
    std::size_t children_start = 0;
};

// The node at `offset`, which must lie within `limit`; nothing when it does not fit or its key has no terminator.
inline std::optional<version_node> parse_version_node(const std::byte* block, std::size_t limit,
                                                      std::size_t offset) noexcept {
    if (offset > limit || limit - offset < 6) return std::nullopt;
    const std::uint16_t length = read_u16(block, offset);
    if (length < 6 || length > limit - offset) return std::nullopt;
    version_node node;
    node.start = offset;
    node.end = offset + length;
    node.value_length = read_u16(block, offset + 2);
    node.type = read_u16(block, offset + 4);
    node.key_start = offset + 6;
    std::size_t cursor = node.key_start;
    while (true) {
        if (node.end - cursor < 2) return std::nullopt;
        if (read_u16(block, cursor) == 0) break;
        cursor += 2;
    }
    node.key_units = (cursor - node.key_start) / 2;
    node.value_start = std::min(align4(cursor + 2), node.end);
    const std::size_t wanted = node.type == 1 ? std::size_t{node.value_length} * 2 : node.value_length;
    node.value_bytes = std::min(wanted, node.end - node.value_start);
    node.children_start = std::min(align4(node.value_start + node.value_bytes), node.end);
    return node;
}

// Whether the node's key equals `key` (ASCII letters folded when `fold_case`).
inline bool version_key_equals(const std::byte* block, const version_node& node, std::wstring_view key,
                               bool fold_case) noexcept {
    if (node.key_units != key.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        std::uint32_t a = read_u16(block, node.key_start + 2 * i);
        auto b = static_cast<std::uint32_t>(key[i]);
        if (fold_case) {
            if (a >= 'A' && a <= 'Z') a += 'a' - 'A';
            if (b >= 'A' && b <= 'Z') b += 'a' - 'A';
        }
        if (a != b) return false;
    }
    return true;
}

// The size of the block as its root says: the smaller of `size` and the root's length field.
inline std::size_t version_block_size(const std::byte* block, std::size_t size) noexcept {
    if (block == nullptr || size < 2) return 0;
    const std::size_t own = read_u16(block, 0);
    return own < size ? own : size;
}

}  // namespace core_tech::v1::detail
