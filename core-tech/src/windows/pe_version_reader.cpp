/*
 * Finds the version resource in a PE image and copies its raw block out without loading the image.
 * The headers are read first, because they supply the section table and the resource directory's
 * address that later lookups depend on. From there the resource tree is walked in three levels:
 * type, name and language. Addresses inside the image are turned into file offsets through the
 * section table before a read. Failures come back as Win32 error codes, with 0 for success.
 */
#include "core_tech/version_block.h"
#include "image_bytes.h"
#include "platform/loading/LibraryLoading.h"

#include <optional>

namespace core_tech::v1::detail {
namespace {

constexpr std::uint32_t rt_version = 16;
constexpr std::uint32_t subdirectory_flag = 0x80000000u;
constexpr std::uint32_t name_is_string_flag = 0x80000000u;
constexpr std::size_t section_header_bytes = 40;
constexpr std::uint16_t max_sections = 96;  // the loader's own limit
// A version block's root states its length in 16 bits, so a well-formed block cannot be longer
// than 0xFFFF bytes.
constexpr std::size_t max_version_bytes = 0x10000;
constexpr std::uint16_t pe32_magic = 0x10B;
constexpr std::uint16_t pe32_plus_magic = 0x20B;
constexpr std::uint32_t resource_directory_index = 2;

struct section {
    std::uint32_t virtual_address;
    std::uint32_t virtual_size;
    std::uint32_t raw_size;
    std::uint32_t raw_offset;
};

// A raw directory entry: the top bit of each word is a flag and the rest is an id or an offset.
// Offsets count from the start of the resource data, not from the image or the file.
struct resource_entry {
    std::uint32_t name;
    std::uint32_t offset;
};

class pe_image {
public:
    // Keeps a reference to the image, so the source must outlive this object. Nothing is read
    // until load_headers, and the other methods rely on what it stores.
    explicit pe_image(const image_source& image) : image_(image) {}

    // 0, or the Win32 error of headers that do not hold together.
    std::uint32_t load_headers() {
        std::uint32_t pe_offset = 0;
        // The 32-bit word at 0x3C gives the offset of the PE signature, the bytes "PE" and two
        // zeros.
        if (!read_field(image_, 0x3C, pe_offset)) return platform::ERROR_BAD_EXE_FORMAT;
        std::uint32_t signature = 0;
        if (!read_field(image_, pe_offset, signature) || signature != 0x00004550u) return platform::ERROR_BAD_EXE_FORMAT;
        // Widened to 64 bits so that a pe_offset close to 0xFFFFFFFF cannot wrap round to the
        // start of the image in the sums below.
        const std::uint64_t coff = std::uint64_t{pe_offset} + 4;
        std::uint16_t section_count = 0;
        std::uint16_t optional_size = 0;
        if (!read_field(image_, coff + 2, section_count) || !read_field(image_, coff + 16, optional_size)) {
            return platform::ERROR_BAD_EXE_FORMAT;
        }
        if (section_count > max_sections) return platform::ERROR_BAD_EXE_FORMAT;
        const std::uint64_t optional = coff + 20;
        std::uint16_t magic = 0;
        if (!read_field(image_, optional, magic)) return platform::ERROR_BAD_EXE_FORMAT;
        std::uint64_t count_offset = 0;
        if (magic == pe32_magic) {
            // The directory count sits at 92 in a PE32 optional header and at 108 in a PE32+ one,
            // whose address-sized fields are wider.
            count_offset = 92;
        } else if (magic == pe32_plus_magic) {
            count_offset = 108;
        } else {
            return platform::ERROR_BAD_EXE_FORMAT;
        }
        std::uint32_t directory_count = 0;
        if (count_offset + 4 > optional_size || !read_field(image_, optional + count_offset, directory_count)) {
            return platform::ERROR_BAD_EXE_FORMAT;
        }
        // Directories are 8 bytes each (address, size) and follow the count. The resource
        // directory has index 2, so it lies at 92 + 4 + 16 = 112 for PE32 and at 108 + 4 + 16 =
        // 128 for PE32+.
        const std::uint64_t directory = optional + count_offset + 4 + 8 * resource_directory_index;
        // An image that declares fewer directories is still well formed. Its address and size stay
        // 0, and has_resources then reports false instead of this method failing.
        if (directory_count > resource_directory_index && directory + 8 <= optional + optional_size) {
            if (!read_field(image_, directory, resource_rva_) || !read_field(image_, directory + 4, resource_size_)) {
                return platform::ERROR_BAD_EXE_FORMAT;
            }
        }
        std::vector<std::byte> table(std::size_t{section_count} * section_header_bytes);
        // The section table starts where the optional header's declared size ends, whatever the
        // magic implies. With no sections there is nothing to read, and file_offset will then find
        // no address.
        if (!table.empty() && !image_.read(optional + optional_size, table.data(), table.size())) {
            return platform::ERROR_BAD_EXE_FORMAT;
        }
        for (std::size_t i = 0; i < section_count; ++i) {
            const std::byte* header = table.data() + i * section_header_bytes;
            // The values follow the order of the struct's members, not of the header: the address
            // at 12 comes before the virtual size at 8.
            sections_.push_back({field_at<std::uint32_t>(header, 12), field_at<std::uint32_t>(header, 8),
                                 field_at<std::uint32_t>(header, 16), field_at<std::uint32_t>(header, 20)});
        }
        return 0;
    }

    bool has_resources() const noexcept { return resource_rva_ != 0 && resource_size_ != 0; }

    // The file offset of `length` bytes at an address of the loaded image, when they lie in one section's data.
    std::optional<std::uint64_t> file_offset(std::uint32_t rva, std::uint32_t length) const noexcept {
        for (const section& s : sections_) {
            if (rva < s.virtual_address) continue;
            const std::uint64_t inside = std::uint64_t{rva} - s.virtual_address;
            // The test uses the raw size because bytes past it exist only in memory, not in the
            // file. With a section at 0x3000, raw size 0x400 and raw offset 0x1200, 16 bytes at
            // 0x3010 give inside = 0x10 and file offset 0x1210. The sum is 64-bit, so a large
            // length cannot wrap.
            if (inside + length <= s.raw_size) return std::uint64_t{s.raw_offset} + inside;
        }
        return std::nullopt;
    }

    // The entries of the resource directory at `offset` (from the start of the resource data).
    bool directory(std::uint32_t offset, std::vector<resource_entry>& entries) const {
        // Cleared before any check, so a failed call leaves the list empty. Pointers into the
        // earlier contents are invalid from here on.
        entries.clear();
        const auto header = file_offset(resource_rva_ + offset, 16);
        if (!header || offset > resource_size_) return false;
        std::uint16_t named = 0;
        std::uint16_t ids = 0;
        if (!read_field(image_, *header + 12, named) || !read_field(image_, *header + 14, ids)) return false;
        // Named entries come first and id entries follow directly in the same array, so one read
        // covers both. The two 16-bit counts are added as size_t and cannot overflow.
        const std::size_t count = std::size_t{named} + ids;
        if (count == 0) return true;
        const std::uint64_t bytes = std::uint64_t{count} * 8;
        // Bounds the allocation below by the declared size of the resource data.
        if (bytes > resource_size_) return false;
        std::vector<std::byte> raw(static_cast<std::size_t>(bytes));
        if (!image_.read(*header + 16, raw.data(), raw.size())) return false;
        for (std::size_t i = 0; i < count; ++i) {
            entries.push_back({field_at<std::uint32_t>(raw.data(), 8 * i), field_at<std::uint32_t>(raw.data(), 8 * i + 4)});
        }
        return true;
    }

    // Follows a language entry to its 16-byte data descriptor and copies the bytes it describes
    // into `block`. Data longer than max_version_bytes is cut, not refused.
    bool read_data(std::uint32_t entry_offset, std::vector<std::byte>& block) const {
        const auto entry = file_offset(resource_rva_ + entry_offset, 16);
        if (!entry || entry_offset > resource_size_) return false;
        std::uint32_t data_rva = 0;
        std::uint32_t data_size = 0;
        if (!read_field(image_, *entry, data_rva) || !read_field(image_, *entry + 4, data_size)) return false;
        const std::uint32_t length = data_size < max_version_bytes ? data_size : max_version_bytes;
        // The descriptor holds an address relative to the image, unlike directory offsets, so
        // resource_rva_ is not added here.
        const auto data = file_offset(data_rva, length);
        if (!data) return false;
        block.resize(length);
        return length == 0 || image_.read(*data, block.data(), length);
    }

private:
    const image_source& image_;
    std::vector<section> sections_;
    std::uint32_t resource_rva_ = 0;
    std::uint32_t resource_size_ = 0;
};

// Matches numeric ids by their low 16 bits and skips entries named by a string. `subdirectory`
// states which kind of entry is wanted, so an entry that leads to data is not taken for another
// level. The result points into `entries` and lasts until that vector changes.
const resource_entry* find_id(const std::vector<resource_entry>& entries, std::uint32_t id, bool subdirectory) {
    for (const resource_entry& entry : entries) {
        if ((entry.name & name_is_string_flag) == 0 && (entry.name & 0xFFFF) == id &&
            ((entry.offset & subdirectory_flag) != 0) == subdirectory) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

std::uint32_t read_pe_version_block(const image_source& image, const version_read_options& options,
                                    std::vector<std::byte>& block) {
    pe_image pe(image);
    if (const std::uint32_t error = pe.load_headers(); error != 0) return error;
    if (!pe.has_resources()) return ERROR_RESOURCE_DATA_NOT_FOUND;

    std::vector<resource_entry> entries;
    if (!pe.directory(0, entries)) return platform::ERROR_BAD_EXE_FORMAT;
    const resource_entry* type = find_id(entries, rt_version, true);
    if (type == nullptr) return ERROR_RESOURCE_TYPE_NOT_FOUND;

    // Second level: the resource's name; a version resource has one (normally id 1).
    if (!pe.directory(type->offset & ~subdirectory_flag, entries)) return platform::ERROR_BAD_EXE_FORMAT;
    const resource_entry* name = nullptr;
    for (const resource_entry& entry : entries) {
        if ((entry.offset & subdirectory_flag) != 0) {
            name = &entry;
            break;
        }
    }
    if (name == nullptr) return ERROR_RESOURCE_TYPE_NOT_FOUND;
    // Copied out because the next call to directory invalidates `name`.
    const std::uint32_t languages_offset = name->offset & ~subdirectory_flag;
    if (!pe.directory(languages_offset, entries)) return platform::ERROR_BAD_EXE_FORMAT;

    // Third level: the languages; each entry leads to the data.
    const std::uint16_t preferred = options.localised ? options.user_language : 0;
    const resource_entry* chosen = find_id(entries, preferred, false);
    if (chosen == nullptr) {
        for (const resource_entry& entry : entries) {
            if ((entry.offset & subdirectory_flag) == 0) {
                chosen = &entry;
                break;
            }
        }
    }
    if (chosen == nullptr) return ERROR_RESOURCE_TYPE_NOT_FOUND;
    if (!pe.read_data(chosen->offset, block)) return platform::ERROR_BAD_EXE_FORMAT;
    return 0;
}

}  // namespace core_tech::v1::detail
