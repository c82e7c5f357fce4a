/*
 * Builds version resources, PE images and ELF files byte by byte for the tests, with each header
 * field written at its fixed offset. Numbers are stored little-endian whatever the host's byte
 * order. A version block is first assembled as a tree of nodes and then flattened, and the result
 * can be passed to the PE builder as resource data. The ELF builder takes notes whose descriptors
 * can be made from name and value texts. Inputs are mostly not validated, so tests can create
 * damaged files on purpose.
 */
#include "version_fixtures.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <stdexcept>

namespace core_tech::v1::testing {
namespace {

// Writes the low 16 bits, low byte first. The buffer must already reach past the position, since
// the index is not checked; the wider variants below have the same precondition.
void put16(bytes& out, std::size_t at, std::uint32_t value) {
    out[at] = static_cast<std::uint8_t>(value);
    out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}
void put32(bytes& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put64(bytes& out, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
// Grows the buffer first, because put32 only overwrites existing bytes.
void append32(bytes& out, std::uint32_t value) {
    out.resize(out.size() + 4);
    put32(out, out.size() - 4, value);
}
// Alignment is counted from the start of this buffer, so it carries over to the final file only if
// the buffer is placed at an offset with the same alignment. A size of 38 with alignment 4 becomes
// 40.
void pad(bytes& out, std::size_t alignment) {
    while (out.size() % alignment != 0) out.push_back(0);
}

// One block of the version tree. The stored value length is kept apart from the value's size
// because its unit varies: bytes for binary values (type 0), UTF-16 units for text (type 1).
struct node {
    std::u16string key;
    bytes value;
    std::uint16_t value_length;
    std::uint16_t type;
    std::vector<node> children;
};

// Flattens a node as a 6-byte header, the key with its terminator, padding to 4, the value, then
// the children. For "VS_VERSION_INFO" the header and key take 6 + 32 = 38 bytes, so the value
// starts at 40. The length field has 16 bits, so a whole block must stay below 64 KiB.
bytes serialise(const node& n) {
    bytes out(6, 0);
    for (char16_t c : n.key) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    pad(out, 4);
    out.insert(out.end(), n.value.begin(), n.value.end());
    for (const node& child : n.children) {
        // Each child is built in a buffer of its own that starts at 0, so its inner padding is
        // right only if it is placed on a 4-byte boundary here.
        pad(out, 4);
        const bytes inner = serialise(child);
        out.insert(out.end(), inner.begin(), inner.end());
    }
    // The total is known only after the children have been added. Padding after a block is put in
    // by its parent and so is not part of the block's own length.
    put16(out, 0, static_cast<std::uint32_t>(out.size()));
    put16(out, 2, n.value_length);
    put16(out, 4, n.type);
    return out;
}

bytes utf16_text(const std::u16string& text) {
    bytes out;
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// Forms the key of a string table, language first, by taking hex digits from the top down: 0x0409
// and 0x04B0 give "040904b0".
std::u16string hex8(std::uint16_t language, std::uint16_t code_page) {
    static const char digits[] = "0123456789abcdef";
    const std::uint32_t value = (std::uint32_t{language} << 16) | code_page;
    std::u16string key;
    for (int i = 7; i >= 0; --i) key.push_back(static_cast<char16_t>(digits[(value >> (4 * i)) & 0xF]));
    return key;
}

}  // namespace

bytes make_version_block(const version_fixture& f) {
    bytes fixed(52, 0);
    put32(fixed, 0, f.signature);
    put32(fixed, 4, 0x00010000);
    // Two parts share one number, the first in the high half: 10 and 0 give 0x000A0000, and 19041
    // and 1 give 0x4A610001.
    put32(fixed, 8, (std::uint32_t{f.file_version[0]} << 16) | f.file_version[1]);
    put32(fixed, 12, (std::uint32_t{f.file_version[2]} << 16) | f.file_version[3]);
    put32(fixed, 16, (std::uint32_t{f.product_version[0]} << 16) | f.product_version[1]);
    put32(fixed, 20, (std::uint32_t{f.product_version[2]} << 16) | f.product_version[3]);
    put32(fixed, 24, f.flags_mask);
    put32(fixed, 28, f.flags);
    put32(fixed, 32, f.os);
    put32(fixed, 36, f.type);
    put32(fixed, 40, f.subtype);
    put32(fixed, 44, f.date_ms);
    put32(fixed, 48, f.date_ls);
    // Cuts or extends the value to the requested length. A length of 48 drops the last date field,
    // while lengths over 52 are filled with zeros.
    fixed.resize(f.fixed_length, 0);

    node root{u"VS_VERSION_INFO", fixed, static_cast<std::uint16_t>(f.fixed_length), 0, {}};
    if (!f.tables.empty()) {
        node info{u"StringFileInfo", {}, 0, 1, {}};
        for (const string_table& table : f.tables) {
            node t{hex8(table.language, table.code_page), {}, 0, 1, {}};
            for (const auto& [name, value] : table.strings) {
                bytes text = utf16_text(value);
                // Text lengths count characters with the terminator, not bytes: "10.0.19041.1" is
                // stored as 13 although it takes 26 bytes.
                t.children.push_back({name, text, static_cast<std::uint16_t>(value.size() + 1), 1, {}});
            }
            info.children.push_back(t);
        }
        // push_back copies the node, so the tables must be complete before this point. The same
        // holds for each table above.
        root.children.push_back(info);
    }
    if (!f.translations.empty()) {
        bytes values;
        // The language is in the low half and so comes first in the file: 0x04B00409 becomes 09 04
        // B0 04.
        for (std::uint32_t pair : f.translations) append32(values, pair);
        node var{u"Translation", values, static_cast<std::uint16_t>(values.size()), 0, {}};
        root.children.push_back({u"VarFileInfo", {}, 0, 1, {var}});
    }
    return serialise(root);
}

// The headers fill the first 0x200 bytes and the resource section follows directly. Only the
// header fields set here are non-zero, so the result is meant for parsing, not for running.
bytes make_pe(const std::vector<pe_resource>& resources, bool pe32_plus) {
    constexpr std::uint32_t pe_offset = 0x40;
    constexpr std::uint32_t section_rva = 0x1000;
    constexpr std::uint32_t raw_offset = 0x200;
    // The optional header is its fixed part, 112 or 96 bytes, plus 16 data directories of 8 bytes
    // each.
    const std::uint16_t optional_size = pe32_plus ? 240 : 224;
    bytes image(raw_offset, 0);
    image[0] = 'M';
    image[1] = 'Z';
    put32(image, 0x3C, pe_offset);
    image[pe_offset] = 'P';
    image[pe_offset + 1] = 'E';
    const std::size_t coff = pe_offset + 4;
    put16(image, coff, pe32_plus ? 0x8664 : 0x14C);
    put16(image, coff + 2, resources.empty() ? 0 : 1);
    put16(image, coff + 16, optional_size);
    put16(image, coff + 18, 0x2022);
    const std::size_t optional = coff + 20;
    put16(image, optional, pe32_plus ? 0x20B : 0x10B);
    // The directory count sits at a different offset in the two formats, and the directories start
    // right after it.
    const std::size_t count_at = optional + (pe32_plus ? 108 : 92);
    put32(image, count_at, 16);
    // Without resources the image ends after its headers, with no section and a zero resource
    // directory entry.
    if (resources.empty()) return image;

    // The resource tree: type -> name 1 -> languages -> data entries, resources of one type side by side, then
    // the data.
    std::vector<std::uint16_t> types;
    // Collects each type once in order of first appearance, so resources of the same type share
    // one branch.
    for (const pe_resource& r : resources) {
        if (std::find(types.begin(), types.end(), r.type) == types.end()) types.push_back(r.type);
    }
    bytes tree;
    // Appends a zeroed directory of 16 bytes plus 8 per entry, with the count in its field for
    // numeric ids, and returns its offset in the tree. Offsets are used because growing the vector
    // may move its storage.
    auto directory = [&tree](std::size_t entries) {
        const std::size_t at = tree.size();
        tree.resize(at + 16 + 8 * entries, 0);
        put16(tree, at + 14, static_cast<std::uint32_t>(entries));
        return at;
    };
    const std::size_t root = directory(types.size());
    // For each resource, the position of the field that must point at its data entry. The fields
    // are filled in by the second loop, as the data entries come after all the directories.
    std::vector<std::size_t> data_entries(resources.size());
    for (std::size_t t = 0; t < types.size(); ++t) {
        std::vector<std::size_t> members;
        for (std::size_t i = 0; i < resources.size(); ++i) {
            if (resources[i].type == types[t]) members.push_back(i);
        }
        const std::size_t names = directory(1);
        const std::size_t languages = directory(members.size());
        put32(tree, root + 16 + 8 * t, types[t]);
        // The high bit marks an offset that leads to another directory instead of a data entry.
        // For a single resource the directories lie at 0, 24 and 48.
        put32(tree, root + 20 + 8 * t, 0x80000000u | static_cast<std::uint32_t>(names));
        put32(tree, names + 16, 1);
        put32(tree, names + 20, 0x80000000u | static_cast<std::uint32_t>(languages));
        for (std::size_t m = 0; m < members.size(); ++m) {
            put32(tree, languages + 16 + 8 * m, resources[members[m]].language);
            data_entries[members[m]] = languages + 20 + 8 * m;
        }
    }
    for (std::size_t i = 0; i < resources.size(); ++i) {
        // The tree's size is a multiple of 4 here, as directories are multiples of 8 and each data
        // block is padded below. The data therefore starts exactly 16 bytes after the entry, as
        // the address below assumes. With a single resource the entry is at 72 and the data at 88.
        const std::size_t entry = tree.size();
        tree.resize(entry + 16, 0);
        put32(tree, data_entries[i], static_cast<std::uint32_t>(entry));
        pad(tree, 4);
        tree.insert(tree.end(), resources[i].data.begin(), resources[i].data.end());
        // Data entries hold an address in the loaded image, unlike the directory entries, which
        // hold offsets within the tree.
        put32(tree, entry, section_rva + static_cast<std::uint32_t>(entry + 16));
        put32(tree, entry + 4, static_cast<std::uint32_t>(resources[i].data.size()));
        pad(tree, 4);
    }
    // Taken before the padding: the directory entry and the virtual size use the real length, the
    // raw size in the file the padded one.
    const std::uint32_t tree_size = static_cast<std::uint32_t>(tree.size());
    pad(tree, 0x200);

    const std::size_t directories = count_at + 4;
    // The resource directory is the third of the 8-byte entries, hence the offset of 16.
    put32(image, directories + 16, section_rva);
    put32(image, directories + 20, tree_size);
    const std::size_t section = optional + optional_size;
    const char name[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};
    for (int i = 0; i < 8; ++i) image[section + i] = static_cast<std::uint8_t>(name[i]);
    put32(image, section + 8, tree_size);
    put32(image, section + 12, section_rva);
    put32(image, section + 16, static_cast<std::uint32_t>(tree.size()));
    put32(image, section + 20, raw_offset);
    put32(image, section + 36, 0x40000040);
    // The image is still exactly 0x200 bytes long, so the appended tree lands at the raw offset
    // promised in the section header.
    image.insert(image.end(), tree.begin(), tree.end());
    return image;
}

// Writes the ELF header, one table and the notes behind it. The table holds either a single
// program header or a null section and a note section; the header fields of the other table stay
// zero, so a reader can find the notes in one way only.
bytes make_elf(const std::vector<elf_note>& notes, bool wide, bool in_section, std::uint16_t elf_type) {
    bytes area;
    for (const elf_note& note : notes) {
        // The owner's size includes its terminator but not the padding: "QDX" is stored as 4. The
        // descriptor then starts 12 + 4 = 16 bytes into the note.
        append32(area, static_cast<std::uint32_t>(note.owner.size() + 1));
        append32(area, static_cast<std::uint32_t>(note.descriptor.size()));
        append32(area, note.type);
        area.insert(area.end(), note.owner.begin(), note.owner.end());
        area.push_back(0);
        pad(area, 4);
        area.insert(area.end(), note.descriptor.begin(), note.descriptor.end());
        pad(area, 4);
    }
    const std::size_t header_size = wide ? 64 : 52;
    const std::size_t entry_size = in_section ? (wide ? 64 : 40) : (wide ? 56 : 32);
    const std::size_t entries = in_section ? 2 : 1;  // a section table starts with the null section
    const std::size_t table = header_size;
    // For a 64-bit file with a segment this is 64 + 56 = 120, an offset that a test uses to damage
    // the note's header.
    const std::size_t notes_at = table + entries * entry_size;
    bytes out(notes_at, 0);
    out[0] = 0x7F;
    out[1] = 'E';
    out[2] = 'L';
    out[3] = 'F';
    out[4] = wide ? 2 : 1;
    out[5] = 1;
    out[6] = 1;
    put16(out, 16, elf_type);
    // Machine 62 is x86-64 and 3 is 32-bit x86.
    put16(out, 18, wide ? 62 : 3);
    put32(out, 20, 1);
    if (wide) {
        put64(out, in_section ? 0x28 : 0x20, table);
        put16(out, 0x34, 64);
        put16(out, in_section ? 0x3A : 0x36, static_cast<std::uint32_t>(entry_size));
        put16(out, in_section ? 0x3C : 0x38, static_cast<std::uint32_t>(entries));
    } else {
        put32(out, in_section ? 0x20 : 0x1C, static_cast<std::uint32_t>(table));
        put16(out, 0x28, 52);
        put16(out, in_section ? 0x2E : 0x2A, static_cast<std::uint32_t>(entry_size));
        put16(out, in_section ? 0x30 : 0x2C, static_cast<std::uint32_t>(entries));
    }
    // Picks the last table entry, which leaves the null section in front of it zeroed.
    const std::size_t entry = table + (entries - 1) * entry_size;
    if (!in_section && wide) {
        put32(out, entry, 4);  // PT_NOTE
        put64(out, entry + 8, notes_at);
        put64(out, entry + 32, area.size());
        put64(out, entry + 40, area.size());
        put64(out, entry + 48, 4);
    } else if (!in_section) {
        // The 32-bit program header has narrower fields in other places, so the offsets differ
        // from the branch above and not just the widths.
        put32(out, entry, 4);
        put32(out, entry + 4, static_cast<std::uint32_t>(notes_at));
        put32(out, entry + 16, static_cast<std::uint32_t>(area.size()));
        put32(out, entry + 20, static_cast<std::uint32_t>(area.size()));
        put32(out, entry + 28, 4);
    } else if (wide) {
        put32(out, entry + 4, 7);  // SHT_NOTE
        put64(out, entry + 24, notes_at);
        put64(out, entry + 32, area.size());
        put64(out, entry + 48, 4);
    } else {
        put32(out, entry + 4, 7);
        put32(out, entry + 16, static_cast<std::uint32_t>(notes_at));
        put32(out, entry + 20, static_cast<std::uint32_t>(area.size()));
        put32(out, entry + 32, 4);
    }
    out.insert(out.end(), area.begin(), area.end());
    return out;
}

// Each text is ended by a zero byte, with no count or lengths, so a zero inside a name or value
// would shift the pairs after it.
bytes note_descriptor(const std::vector<std::pair<std::string, std::string>>& pairs) {
    bytes out;
    for (const auto& [name, value] : pairs) {
        out.insert(out.end(), name.begin(), name.end());
        out.push_back(0);
        out.insert(out.end(), value.begin(), value.end());
        out.push_back(0);
    }
    return out;
}

void write_file(const std::filesystem::path& path, const bytes& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    // A failed open also leaves the stream in a failed state, so this one check covers opening and
    // writing.
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::filesystem::path spare_system_library() {
    for (const char* folder : {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib/aarch64-linux-gnu",
                               "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/lib64", "/usr/lib"}) {
        // The first match wins. The error_code overload turns a missing or unreadable folder into
        // "not found", so the search goes on instead of throwing.
        const std::filesystem::path candidate = std::filesystem::path(folder) / "libbz2.so.1.0";
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    }
    return {};
}

}  // namespace core_tech::v1::testing
