/*
 * Gives the image readers two ways to fetch a fixed-size field, and declares the PE and ELF
 * readers that share them.
 */
#pragma once

#include "core_tech/image_version_reader.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

// Little-endian fields of image headers read through an image_source.
namespace core_tech::v1::detail {

template <typename T>
bool read_field(const image_source& image, std::uint64_t offset, T& value) noexcept {
    static_assert(std::is_trivially_copyable_v<T>);
    return image.read(offset, &value, sizeof(T));
}

// Does no bounds check, so the caller must have loaded offset + sizeof(T) bytes. Copying instead
// of casting the pointer allows unaligned offsets.
template <typename T>
T field_at(const std::byte* data, std::size_t offset) noexcept {
    T value{};
    std::memcpy(&value, data + offset, sizeof(T));
    return value;
}


std::uint32_t read_pe_version_block(const image_source& image, const version_read_options& options,
                                    std::vector<std::byte>& block);
std::uint32_t read_elf_version_block(const image_source& image, std::vector<std::byte>& block);

}  // namespace core_tech::v1::detail
