/*
 * Finds a note in an image already loaded into the process: the one containing a given address, or
 * the program itself for a null address. FindLoadedImageNote passes a NoteSearch through
 * dl_iterate_phdr to VisitObject, which picks the object and searches its note segments in place.
 */
#include "platform/core/ExecutableImage.h"

#include <cstring>
#include <link.h>

#include "ImageNotes.h"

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
        // The end is exclusive, and the subtraction avoids computing it: a segment at 0x1000 of
        // size 0x200 holds 0x11ff but not 0x1200.
        if (address >= start && address - start < header.p_memsz) return true;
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
        const std::span<const std::byte> segment(reinterpret_cast<const std::byte*>(info->dlpi_addr + header.p_vaddr),
                                                 header.p_memsz);
        std::span<const std::byte> found;
        if (detail::FindNoteInArea(segment, alignment, search.owner, search.type, found)) {
            // The result points into the mapped image, so it is valid only while that image stays
            // loaded.
            search.found = {found.data(), found.size()};
            return 1;
        }
    }
    // The right image has been searched, so the iteration stops even without a match; other images
    // must not answer for it.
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
    // No image held the address or the image has no such note; the caller's note stays untouched.
    if (search.found.data == nullptr) return false;
    note = search.found;
    return true;
}

}  // namespace platform
