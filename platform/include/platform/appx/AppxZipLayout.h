#pragma once
// Our own small reader of a package's zip structure: the end records, the central directory and each entry's
// local record, checked against each other. It says which bytes a package signature covers and reads the few
// entries the signature digests (stored or deflated), so the check never depends on a general zip library.
//
// A package must be laid out plainly: one disk, local records back to back from offset 0 in central-directory
// order, the central directory right after the last of them, and nothing but the end records after it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::appx {

// Exactly out.size() bytes at `offset`; false when they cannot be read.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;

struct ZipRecord {
    std::string name;                  // as stored
    std::uint16_t madeBy = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;          // 0 stored, 8 deflated
    std::uint32_t crc32 = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint32_t externalAttributes = 0;
    std::uint64_t localHeaderOffset = 0;
    std::uint64_t dataOffset = 0;
    std::uint64_t recordEnd = 0;       // end of the data and of its data descriptor, if any
    std::uint64_t centralOffset = 0;   // this entry's central-directory record
    std::uint64_t centralSize = 0;
};

struct ZipLayout {
    std::uint64_t fileSize = 0;
    std::vector<ZipRecord> records;    // central-directory order, which is also file order
    std::uint64_t centralDirectoryOffset = 0;
    std::uint64_t centralDirectorySize = 0;

    // The end of central directory record as found, for rebuilding it without the signature.
    std::uint16_t endDiskEntries = 0;
    std::uint16_t endTotalEntries = 0;
    std::uint32_t endDirectorySize = 0;
    std::uint32_t endDirectoryOffset = 0;
    std::vector<std::uint8_t> comment;

    bool zip64 = false;
    std::uint64_t zip64RecordSize = 0;
    std::uint16_t zip64MadeBy = 0;
    std::uint16_t zip64Needed = 0;
    std::uint32_t zip64Disk = 0;
    std::uint32_t zip64DirectoryDisk = 0;
    std::vector<std::uint8_t> zip64Extensible;
    std::uint32_t locatorDisk = 0;
    std::uint32_t locatorTotalDisks = 1;

    const ZipRecord* Find(std::string_view name) const;
};

inline constexpr std::size_t kMaxZipEntries = 1u << 16;
inline constexpr std::uint64_t kMaxCentralDirectorySize = 64ull << 20;

// Nothing (and `why`) when the structure is not a plain zip as described above.
std::optional<ZipLayout> ReadZipLayout(std::uint64_t fileSize, const ReadAt& read, std::string* why = nullptr);

// The whole uncompressed content of a record, at most `maxSize` bytes, its size and CRC checked.
std::optional<std::vector<std::uint8_t>> ReadZipEntry(const ZipLayout& layout, const ZipRecord& record,
                                                      const ReadAt& read, std::size_t maxSize);

// The central directory without the record of `left` (which must be its last) and end records rewritten as they
// read without it: the bytes a package signature's directory digest covers.
std::optional<std::vector<std::uint8_t>> CentralDirectoryWithout(const ZipLayout& layout, const ZipRecord& left,
                                                                 const ReadAt& read);

}  // namespace platform::appx
