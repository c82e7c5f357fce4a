#include "platform/core/ExecutableImage.h"

#include <cstring>
#include <link.h>

namespace platform {
namespace {

struct NoteSearch {
    std::uintptr_t address = 0;  // 0: the program
    std::string_view owner;
    std::uint32_t type = 0;
    LoadedImageNote found;
    bool done = false;
};

bool Contains(const dl_phdr_info& info, std::uintptr_t address) {
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info.dlpi_phdr[i];
        if (header.p_type != PT_LOAD) continue;
        const std::uintptr_t start = info.dlpi_addr + header.p_vaddr;
        if (address >= start && address - start < header.p_memsz) return true;
    }
    return false;
}

std::size_t AlignUp(std::size_t value, std::size_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// Walks one PT_NOTE segment: {namesz, descsz, type, name, desc}, name and desc padded to the segment's alignment.
bool FindInSegment(const std::byte* segment, std::size_t size, std::size_t alignment, NoteSearch& search) {
    std::size_t offset = 0;
    while (size - offset >= 12) {
        std::uint32_t header[3];
        std::memcpy(header, segment + offset, sizeof(header));
        offset += sizeof(header);
        const std::size_t nameSize = header[0];
        const std::size_t descSize = header[1];
        if (nameSize > size - offset) return false;
        const std::size_t descOffset = AlignUp(offset + nameSize, alignment);
        if (descOffset > size || descSize > size - descOffset) return false;
        const auto* name = reinterpret_cast<const char*>(segment + offset);
        const std::size_t nameLength = nameSize > 0 && name[nameSize - 1] == '\0' ? nameSize - 1 : nameSize;
        if (header[2] == search.type && std::string_view(name, nameLength) == search.owner) {
            search.found = {segment + descOffset, descSize};
            return true;
        }
        offset = AlignUp(descOffset + descSize, alignment);
        if (offset > size) return false;
    }
    return false;
}

int VisitObject(dl_phdr_info* info, std::size_t, void* context) {
    auto& search = *static_cast<NoteSearch*>(context);
    // The first object reported is the program itself.
    if (search.address != 0 && !Contains(*info, search.address)) return 0;
    search.done = true;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_NOTE) continue;
        const std::size_t alignment = header.p_align == 8 ? 8 : 4;
        const auto* segment = reinterpret_cast<const std::byte*>(info->dlpi_addr + header.p_vaddr);
        if (FindInSegment(segment, header.p_memsz, alignment, search)) return 1;
    }
    return 1;
}

}  // namespace

bool FindLoadedImageNote(const void* addressInImage, std::string_view owner, std::uint32_t type,
                         LoadedImageNote& note) noexcept {
    NoteSearch search;
    search.address = reinterpret_cast<std::uintptr_t>(addressInImage);
    search.owner = owner;
    search.type = type;
    ::dl_iterate_phdr(&VisitObject, &search);
    if (search.found.data == nullptr) return false;
    note = search.found;
    return true;
}

}  // namespace platform
