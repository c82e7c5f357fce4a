/*
 * Finds a note by owner and type in a block of bytes already in memory, for both the file reader
 * and the loaded-image search. Sizes are checked before use, and the result is a view into the
 * caller's area.
 */
#include "ImageNotes.h"

#include <cstring>

namespace platform::detail {
namespace {

std::size_t AlignUp(std::size_t value, std::size_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

}  // namespace

bool FindNoteInArea(std::span<const std::byte> area, std::size_t alignment, std::string_view owner, std::uint32_t type,
                    std::span<const std::byte>& found) noexcept {
    const std::size_t size = area.size();
    std::size_t offset = 0;
    // A note header is three 32-bit words. The subtraction cannot wrap, because offset never
    // passes size here.
    while (size - offset >= 12) {
        std::uint32_t header[3];
        std::memcpy(header, area.data() + offset, sizeof(header));
        offset += sizeof(header);
        const std::size_t nameSize = header[0];
        const std::size_t descSize = header[1];
        if (nameSize > size - offset) return false;
        const std::size_t descOffset = AlignUp(offset + nameSize, alignment);
        if (descOffset > size || descSize > size - descOffset) return false;
        const auto* name = reinterpret_cast<const char*>(area.data() + offset);
        // The stored size usually counts the terminator: "GNU\0" has size 4 and is compared as
        // "GNU".
        const std::size_t nameLength = nameSize > 0 && name[nameSize - 1] == '\0' ? nameSize - 1 : nameSize;
        if (header[2] == type && std::string_view(name, nameLength) == owner) {
            found = area.subspan(descOffset, descSize);
            return true;
        }
        offset = AlignUp(descOffset + descSize, alignment);
        // A last note without its padding lands past the end, which would make the loop's
        // subtraction wrap.
        if (offset > size) return false;
    }
    return false;
}

}  // namespace platform::detail
