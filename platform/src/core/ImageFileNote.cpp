/*
 * Reads one note's descriptor out of a 64-bit ELF file through an open file descriptor, without
 * loading the image, and looks up a value by name in a descriptor made of text pairs.
 * ReadImageFileNote checks the ELF header, walks the program headers and hands the bytes of each
 * note segment to detail::FindNoteInArea. Each offset and size taken from the file is held against
 * the caller's limit before it is read.
 */
#include <elf.h>

#include <cstring>

#include "ImageNotes.h"
#include "platform/core/ExecutableImage.h"
#include "platform/filesystem/FileSystem.h"

namespace platform {
namespace {

constexpr std::uint64_t kMaxNoteSegment = 64 * 1024;
constexpr std::size_t kMaxProgramHeaders = 256;

bool ReadExactly(int fd, std::uint64_t offset, void* out, std::size_t size) {
    int error = 0;
    return ReadFileAt(fd, offset, static_cast<char*>(out), size, error);
}

// Whether [offset, offset + size) lies within the first `limit` bytes.
bool Within(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
    // Subtracting keeps offset + size from wrapping: offset 90, size 20 and limit 100 compare 20
    // with 10 and fail.
    return offset <= limit && size <= limit - offset;
}

}  // namespace

bool ReadImageFileNote(int fd, std::uint64_t limit, std::string_view owner, std::uint32_t type,
                       std::vector<std::byte>& descriptor) {
    Elf64_Ehdr header{};
    if (!Within(0, sizeof(header), limit) || !ReadExactly(fd, 0, &header, sizeof(header))) return false;
    // The entry size must match exactly, because the loop below steps through the table by
    // sizeof(Elf64_Phdr).
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > kMaxProgramHeaders) {
        return false;
    }
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        const std::uint64_t at = header.e_phoff + i * sizeof(segment);
        // The first test catches an e_phoff so large that the sum wrapped round to a small offset.
        if (at < header.e_phoff || !Within(at, sizeof(segment), limit) ||
            !ReadExactly(fd, at, &segment, sizeof(segment))) {
            return false;
        }
        if (segment.p_type != PT_NOTE || segment.p_filesz == 0) continue;
        // A note segment that is too large or out of bounds ends the whole search, even if a later
        // segment holds the note.
        if (segment.p_filesz > kMaxNoteSegment || !Within(segment.p_offset, segment.p_filesz, limit)) return false;
        std::vector<std::byte> area(static_cast<std::size_t>(segment.p_filesz));
        if (!ReadExactly(fd, segment.p_offset, area.data(), area.size())) return false;
        std::span<const std::byte> found;
        if (detail::FindNoteInArea(area, segment.p_align == 8 ? 8 : 4, owner, type, found)) {
            descriptor.assign(found.begin(), found.end());
            return true;
        }
    }
    return false;
}

std::optional<std::string_view> VersionNoteText(std::span<const std::byte> descriptor, std::string_view name) noexcept {
    const std::string_view texts(reinterpret_cast<const char*>(descriptor.data()), descriptor.size());
    std::size_t offset = 0;
    // Pairs of NUL-terminated texts; an unterminated last text ends the walk.
    while (offset < texts.size()) {
        const std::size_t nameEnd = texts.find('\0', offset);
        if (nameEnd == std::string_view::npos) return std::nullopt;
        const std::size_t valueEnd = texts.find('\0', nameEnd + 1);
        if (valueEnd == std::string_view::npos) return std::nullopt;
        // For "a\0b\0" the name ends at 1 and the value at 3, so the value is the one byte at 2.
        // The result points into the descriptor and lives only as long as it does.
        if (texts.substr(offset, nameEnd - offset) == name) return texts.substr(nameEnd + 1, valueEnd - nameEnd - 1);
        offset = valueEnd + 1;
        // The descriptor is padded to its alignment with NULs after the last pair.
        while (offset < texts.size() && texts[offset] == '\0') ++offset;
    }
    return std::nullopt;
}

}  // namespace platform
