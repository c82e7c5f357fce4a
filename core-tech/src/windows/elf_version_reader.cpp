/*
 * Finds the version note in an ELF image and turns it into a Windows-style version block. The
 * header is first reduced to an elf_layout, which guides the reading of the program headers into a
 * list of areas; the section headers are read only when no note segment exists. The search then
 * loads the areas of the wanted type one at a time, walks their notes and builds the block from
 * the first match. Malformed input gives ERROR_BAD_EXE_FORMAT, and a well-formed image without the
 * note gives ERROR_RESOURCE_TYPE_NOT_FOUND.
 */
#include "core_tech/version_block.h"
#include "image_bytes.h"
#include "platform/loading/LibraryLoading.h"

#include <stdexcept>
#include <string_view>

namespace core_tech::v1::detail {
namespace {

constexpr std::uint32_t pt_interp = 3;
constexpr std::uint32_t pt_note = 4;
constexpr std::uint32_t sht_note = 7;
constexpr std::uint16_t et_exec = 2;
constexpr std::uint16_t et_dyn = 3;
// Note sizes come from the file, so this 1 MiB limit bounds the allocation made in search.
constexpr std::uint64_t max_note_area = 1u << 20;

// One program or section header, reduced to what the note search needs.
struct area {
    std::uint32_t type;
    std::uint64_t offset;
    std::uint64_t size;
    std::uint64_t align;
};

struct elf_layout {
    bool wide = false;  // ELF64
    std::uint16_t type = 0;
    // The index in these three arrays is the `kind` that read_areas takes.
    std::uint64_t table[2] = {};        // program headers, section headers
    std::uint16_t entry_size[2] = {};
    std::uint16_t count[2] = {};
};

// Assumes the caller has already matched the magic bytes; here the class byte alone decides the
// field widths and offsets.
bool read_layout(const image_source& image, elf_layout& layout) {
    std::byte header[64] = {};
    // An ELF32 header is 52 bytes long, so asking for 64 at once would refuse a very short 32-bit
    // file. The full 64 are read once the class is known.
    if (!image.read(0, header, 52)) return false;
    const auto elf_class = static_cast<std::uint8_t>(header[4]);
    layout.wide = elf_class == 2;
    if (elf_class != 1 && elf_class != 2) return false;
    if (layout.wide && !image.read(0, header, 64)) return false;
    layout.type = field_at<std::uint16_t>(header, 16);
    if (layout.wide) {
        layout.table[0] = field_at<std::uint64_t>(header, 0x20);
        layout.table[1] = field_at<std::uint64_t>(header, 0x28);
        layout.entry_size[0] = field_at<std::uint16_t>(header, 0x36);
        layout.count[0] = field_at<std::uint16_t>(header, 0x38);
        layout.entry_size[1] = field_at<std::uint16_t>(header, 0x3A);
        layout.count[1] = field_at<std::uint16_t>(header, 0x3C);
    } else {
        layout.table[0] = field_at<std::uint32_t>(header, 0x1C);
        layout.table[1] = field_at<std::uint32_t>(header, 0x20);
        layout.entry_size[0] = field_at<std::uint16_t>(header, 0x2A);
        layout.count[0] = field_at<std::uint16_t>(header, 0x2C);
        layout.entry_size[1] = field_at<std::uint16_t>(header, 0x2E);
        layout.count[1] = field_at<std::uint16_t>(header, 0x30);
    }
    return true;
}

// Program headers (kind 0) or section headers (kind 1).
bool read_areas(const image_source& image, const elf_layout& layout, int kind, std::vector<area>& areas) {
    areas.clear();
    // The size of one standard header entry for this class. The file may declare larger entries,
    // which are stepped over by their declared size, but smaller ones would not hold the fields
    // read below.
    const std::size_t needed = layout.wide ? (kind == 0 ? 56 : 64) : (kind == 0 ? 32 : 40);
    // An absent table is a success with an empty list, so the caller can go on to the other table.
    if (layout.count[kind] == 0 || layout.table[kind] == 0) return true;
    if (layout.entry_size[kind] < needed) return false;
    std::vector<std::byte> raw(needed);
    for (std::uint16_t i = 0; i < layout.count[kind]; ++i) {
        // The index is widened to 64 bits before the multiplication, so the product cannot
        // overflow.
        if (!image.read(layout.table[kind] + std::uint64_t{i} * layout.entry_size[kind], raw.data(), raw.size())) {
            return false;
        }
        const std::byte* p = raw.data();
        // Each branch picks type, file offset, size in the file and alignment, in the order of
        // area's members. The 32-bit values widen to 64 bits, so search needs no case for the
        // class.
        if (kind == 0 && layout.wide) {
            areas.push_back({field_at<std::uint32_t>(p, 0), field_at<std::uint64_t>(p, 8), field_at<std::uint64_t>(p, 32),
                             field_at<std::uint64_t>(p, 48)});
        } else if (kind == 0) {
            areas.push_back({field_at<std::uint32_t>(p, 0), field_at<std::uint32_t>(p, 4), field_at<std::uint32_t>(p, 16),
                             field_at<std::uint32_t>(p, 28)});
        } else if (layout.wide) {
            areas.push_back({field_at<std::uint32_t>(p, 4), field_at<std::uint64_t>(p, 24), field_at<std::uint64_t>(p, 32),
                             field_at<std::uint64_t>(p, 48)});
        } else {
            areas.push_back({field_at<std::uint32_t>(p, 4), field_at<std::uint32_t>(p, 16), field_at<std::uint32_t>(p, 20),
                             field_at<std::uint32_t>(p, 32)});
        }
    }
    return true;
}

// The alignment must be a power of two, since the mask depends on it: align_up(17, 4) is 20 and
// align_up(17, 8) is 24.
std::size_t align_up(std::size_t value, std::size_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// The descriptor of our version note inside one note area, when it is there.
bool find_version_note(const std::vector<std::byte>& notes, std::size_t alignment, std::span<const std::byte>& found) {
    const std::string_view owner(version_note_owner);
    std::size_t offset = 0;
    // The offset never exceeds the size when this is evaluated, so the unsigned subtraction cannot
    // wrap. The check at the end of the loop keeps it so.
    while (notes.size() - offset >= 12) {
        const auto name_size = field_at<std::uint32_t>(notes.data(), offset);
        const auto descriptor_size = field_at<std::uint32_t>(notes.data(), offset + 4);
        const auto type = field_at<std::uint32_t>(notes.data(), offset + 8);
        offset += 12;
        if (name_size > notes.size() - offset) return false;
        const std::size_t descriptor = align_up(offset + name_size, alignment);
        // The start is checked first because padding can carry it past the end, and the
        // subtraction after it would then wrap.
        if (descriptor > notes.size() || descriptor_size > notes.size() - descriptor) return false;
        std::string_view name(reinterpret_cast<const char*>(notes.data() + offset), name_size);
        // The stored name size normally counts the terminating null, which the owner text does not
        // have. One is removed, so names stored either way match.
        if (!name.empty() && name.back() == '\0') name.remove_suffix(1);
        if (type == version_note_type && name == owner) {
            found = std::span<const std::byte>(notes.data() + descriptor, descriptor_size);
            return true;
        }
        offset = align_up(descriptor + descriptor_size, alignment);
        if (offset > notes.size()) return false;
    }
    return false;
}

// 0 and the block when an area of `note_type` holds the note; ERROR_RESOURCE_TYPE_NOT_FOUND when none does.
std::uint32_t search(const image_source& image, const std::vector<area>& areas, std::uint32_t note_type,
                     std::uint32_t file_type, std::vector<std::byte>& block) {
    for (const area& a : areas) {
        if (a.type != note_type || a.size == 0) continue;
        // An oversized or unreadable area of the wanted type ends the whole search with an error,
        // even if a later area holds the note.
        if (a.size > max_note_area) return platform::ERROR_BAD_EXE_FORMAT;
        std::vector<std::byte> notes(static_cast<std::size_t>(a.size));
        if (!image.read(a.offset, notes.data(), notes.size())) return platform::ERROR_BAD_EXE_FORMAT;
        std::span<const std::byte> descriptor;
        // Alignment 8 is honoured; any other value, including 0 and 1, is treated as 4.
        if (find_version_note(notes, a.align == 8 ? 8 : 4, descriptor)) {
            try {
                // The descriptor still refers to `notes`, so the block has to be built before this
                // iteration ends.
                block = version_block_from_note(descriptor, file_type);
            } catch (const std::length_error&) {
                return platform::ERROR_BAD_EXE_FORMAT;  // texts too long for a version block
            }
            return 0;
        }
    }
    return ERROR_RESOURCE_TYPE_NOT_FOUND;
}

}  // namespace

// Leaves `block` untouched unless the note is found. The segments are needed even if they hold no
// notes, because the interpreter entry among them helps to decide the file type.
std::uint32_t read_elf_version_block(const image_source& image, std::vector<std::byte>& block) {
    elf_layout layout;
    if (!read_layout(image, layout)) return platform::ERROR_BAD_EXE_FORMAT;
    std::vector<area> segments;
    if (!read_areas(image, layout, 0, segments)) return platform::ERROR_BAD_EXE_FORMAT;
    bool interpreter = false;
    bool has_note_segment = false;
    for (const area& a : segments) {
        interpreter = interpreter || a.type == pt_interp;
        has_note_segment = has_note_segment || a.type == pt_note;
    }
    // Position-independent programs and shared libraries are both ET_DYN; the one that names an
    // interpreter is taken as the program. A relocatable file is neither type and becomes
    // VFT_UNKNOWN.
    const std::uint32_t file_type =
        layout.type == et_exec || (layout.type == et_dyn && interpreter) ? VFT_APP
        : layout.type == et_dyn                                          ? VFT_DLL
                                                                         : VFT_UNKNOWN;
    // Once a note segment exists its result is final, and the sections are not tried if the
    // version note is missing from it.
    if (has_note_segment) return search(image, segments, pt_note, file_type, block);
    // Objects without program headers (relocatable files) keep their notes in sections only.
    std::vector<area> sections;
    if (!read_areas(image, layout, 1, sections)) return platform::ERROR_BAD_EXE_FORMAT;
    return search(image, sections, sht_note, file_type, block);
}

}  // namespace core_tech::v1::detail
