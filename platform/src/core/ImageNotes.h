#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <cstdint>

namespace platform::detail {

// Walks one note area ({namesz, descsz, type, name, desc}, name and desc padded to `alignment`) for the first note
// with this owner and type; its descriptor in `found`. Bounded by the area: a note that runs past it ends the walk.
bool FindNoteInArea(std::span<const std::byte> area, std::size_t alignment, std::string_view owner, std::uint32_t type,
                    std::span<const std::byte>& found) noexcept;

}  // namespace platform::detail
