/*
 * Parses a zip file through a caller-supplied read function and accepts only a tightly packed
 * layout: local records back to back from offset 0, then the central directory, then the end
 * records up to the last byte. ReadZipLayout works from the end records to the central directory
 * and then to each local record, filling one ZipLayout that the later calls rely on. ReadZipEntry
 * uses the data offsets found there to extract and check one entry. CentralDirectoryWithout
 * rebuilds the directory and end records as they would read without the last entry.
 */
#include "platform/appx/AppxZipLayout.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace platform::appx {
namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
// Sizes of the fixed parts; names, extra fields and comments come on top. A comment's length is a
// 16-bit field, hence kMaxComment.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kZip64EndFixedSize = 56;
constexpr std::size_t kCentralFixedSize = 46;
constexpr std::size_t kLocalFixedSize = 30;
constexpr std::size_t kMaxComment = 0xFFFF;
constexpr std::uint16_t kZip64ExtraTag = 0x0001;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDescriptor = 0x0008;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;

using Bytes = std::vector<std::uint8_t>;

// Zip numbers are little-endian: the bytes 34 12 (hex) read as 0x1234. The getters do not check
// bounds, so callers first make sure the bytes are there.
std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint64_t Get64(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint64_t>(Get32(b, at)) | (static_cast<std::uint64_t>(Get32(b, at + 4)) << 32);
}
void Put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(Bytes& out, std::uint32_t v) {
    Put16(out, static_cast<std::uint16_t>(v));
    Put16(out, static_cast<std::uint16_t>(v >> 16));
}
void Put64(Bytes& out, std::uint64_t v) {
    Put32(out, static_cast<std::uint32_t>(v));
    Put32(out, static_cast<std::uint32_t>(v >> 32));
}

// Checks the range against the file size before anything is allocated. The size is compared with
// fileSize - offset because offset + size could wrap: in a file of 100 bytes, offset 90 and size
// 20 fail since 20 > 10. A size of 0 gives an empty result without calling read.
std::optional<Bytes> ReadBytes(const ReadAt& read, std::uint64_t fileSize, std::uint64_t offset, std::uint64_t size) {
    if (offset > fileSize || size > fileSize - offset || size > std::numeric_limits<std::size_t>::max()) {
        return std::nullopt;
    }
    Bytes out(static_cast<std::size_t>(size));
    if (size != 0 && !read(offset, out)) return std::nullopt;
    return out;
}

bool Fail(std::string* why, const char* text) {
    if (why != nullptr) *why = text;
    return false;
}

// The zip64 extra field replaces the fields that read all ones, in the order uncompressed, compressed, offset.
bool ApplyZip64Extra(std::span<const std::uint8_t> extra, ZipRecord& record, bool& sawOffset) {
    // Taken before any field is replaced, since the extra field holds values just for those that
    // read all ones. If only the compressed size does, the first eight bytes are the compressed
    // size.
    const bool needUncompressed = record.uncompressedSize == 0xFFFFFFFFu;
    const bool needCompressed = record.compressedSize == 0xFFFFFFFFu;
    const bool needOffset = record.localHeaderOffset == 0xFFFFFFFFu;
    std::size_t at = 0;
    while (at + 4 <= extra.size()) {
        const std::uint16_t tag = Get16(extra, at);
        const std::uint16_t size = Get16(extra, at + 2);
        if (at + 4 + size > extra.size()) return false;
        if (tag == kZip64ExtraTag) {
            std::size_t field = at + 4;
            const std::size_t end = field + size;
            auto take = [&](std::uint64_t& value) {
                if (field + 8 > end) return false;
                value = Get64(extra, field);
                field += 8;
                return true;
            };
            if (needUncompressed && !take(record.uncompressedSize)) return false;
            if (needCompressed && !take(record.compressedSize)) return false;
            if (needOffset && !take(record.localHeaderOffset)) return false;
            sawOffset = needOffset;
            return true;
        }
        at += 4 + size;
    }
    // Without a zip64 field the record stands only if no value was waiting for one.
    return !needUncompressed && !needCompressed && !needOffset;
}

bool ReadEndRecords(std::uint64_t fileSize, const ReadAt& read, ZipLayout& layout, std::uint64_t& entries,
                    std::uint64_t& directoryEnd, std::string* why) {
    if (fileSize < kEndSize) return Fail(why, "too short for a zip file");
    // The end record ends the file: its comment runs to the last byte.
    const std::uint64_t tailSize = std::min<std::uint64_t>(fileSize, kEndSize + kMaxComment);
    // The end record can begin at most 22 + 65535 = 65557 bytes before the end, so no more than
    // that is read.
    const auto tail = ReadBytes(read, fileSize, fileSize - tailSize, tailSize);
    if (!tail) return Fail(why, "cannot read the end of the file");
    std::optional<std::size_t> found;
    // The decrement sits in the condition, so the first position tried is the tail size minus 22
    // and the last is 0. A match also needs a comment length that reaches exactly the last byte,
    // so the signature bytes alone, say inside a comment, are not enough.
    for (std::size_t at = tail->size() - kEndSize + 1; at-- > 0;) {
        if (Get32(*tail, at) == kEndSignature && at + kEndSize + Get16(*tail, at + 20) == tail->size()) {
            found = at;
            break;
        }
    }
    if (!found) return Fail(why, "no end of central directory record");
    const std::span<const std::uint8_t> end(tail->data() + *found, kEndSize);
    // Turns the position in the tail into a file offset: in a file of 100000 bytes the tail starts
    // at 34443, and a record found at 65535 lies at 99978.
    const std::uint64_t endOffset = fileSize - tailSize + *found;
    if (Get16(end, 4) != 0 || Get16(end, 6) != 0) return Fail(why, "a multi-disk zip file");
    // These fields are kept as stored, since CentralDirectoryWithout looks at which of them read
    // all ones.
    layout.endDiskEntries = Get16(end, 8);
    layout.endTotalEntries = Get16(end, 10);
    layout.endDirectorySize = Get32(end, 12);
    layout.endDirectoryOffset = Get32(end, 16);
    layout.comment.assign(tail->begin() + static_cast<std::ptrdiff_t>(*found + kEndSize), tail->end());
    if (layout.endDiskEntries != layout.endTotalEntries) return Fail(why, "entry counts differ");
    // Effective values from the plain end record; a zip64 end record below replaces all four.
    entries = layout.endTotalEntries;
    layout.centralDirectoryOffset = layout.endDirectoryOffset;
    layout.centralDirectorySize = layout.endDirectorySize;
    directoryEnd = endOffset;

    const bool wantsZip64 = layout.endTotalEntries == 0xFFFF || layout.endDirectorySize == 0xFFFFFFFFu ||
                            layout.endDirectoryOffset == 0xFFFFFFFFu;
    // The locator is looked for whether or not a field reads all ones, so layout.zip64 depends on
    // the locator's signature and a small archive can be zip64 too.
    if (endOffset >= kLocatorSize) {
        const auto locator = ReadBytes(read, fileSize, endOffset - kLocatorSize, kLocatorSize);
        if (!locator) return Fail(why, "cannot read the zip64 locator");
        if (Get32(*locator, 0) == kZip64LocatorSignature) {
            layout.zip64 = true;
            layout.locatorDisk = Get32(*locator, 4);
            const std::uint64_t recordOffset = Get64(*locator, 8);
            layout.locatorTotalDisks = Get32(*locator, 16);
            if (layout.locatorDisk != 0 || layout.locatorTotalDisks != 1) return Fail(why, "a multi-disk zip file");
            if (recordOffset > endOffset - kLocatorSize ||
                endOffset - kLocatorSize - recordOffset < kZip64EndFixedSize) {
                return Fail(why, "zip64 end record out of place");
            }
            // The length comes from the gap up to the locator and not from the stored size, so the
            // record has to reach right up to the locator.
            const std::uint64_t recordSize = endOffset - kLocatorSize - recordOffset;
            if (recordSize > kZip64EndFixedSize + kMaxComment) return Fail(why, "zip64 end record too long");
            const auto record = ReadBytes(read, fileSize, recordOffset, recordSize);
            if (!record || Get32(*record, 0) != kZip64EndSignature) return Fail(why, "no zip64 end record");
            layout.zip64RecordSize = Get64(*record, 4);
            // The stored size leaves out the signature and the size field itself, 12 bytes
            // together: a record of 56 bytes stores 44.
            if (layout.zip64RecordSize != recordSize - 12) return Fail(why, "zip64 end record size differs");
            layout.zip64MadeBy = Get16(*record, 12);
            layout.zip64Needed = Get16(*record, 14);
            layout.zip64Disk = Get32(*record, 16);
            layout.zip64DirectoryDisk = Get32(*record, 20);
            const std::uint64_t diskEntries = Get64(*record, 24);
            entries = Get64(*record, 32);
            layout.centralDirectorySize = Get64(*record, 40);
            layout.centralDirectoryOffset = Get64(*record, 48);
            layout.zip64Extensible.assign(record->begin() + kZip64EndFixedSize, record->end());
            if (layout.zip64Disk != 0 || layout.zip64DirectoryDisk != 0 || diskEntries != entries) {
                return Fail(why, "a multi-disk zip file");
            }
            directoryEnd = recordOffset;
        }
    }
    if (wantsZip64 && !layout.zip64) return Fail(why, "zip64 fields without a zip64 end record");
    return true;
}

bool ReadCentralDirectory(const ReadAt& read, ZipLayout& layout, std::uint64_t entries, std::string* why) {
    // Both limits come before the read, so the numbers in the file cannot ask for a buffer of any
    // size they like.
    if (entries > kMaxZipEntries) return Fail(why, "too many entries");
    if (layout.centralDirectorySize > kMaxCentralDirectorySize) return Fail(why, "central directory too large");
    const auto directory =
        ReadBytes(read, layout.fileSize, layout.centralDirectoryOffset, layout.centralDirectorySize);
    if (!directory) return Fail(why, "central directory out of the file");
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        if (at + kCentralFixedSize > directory->size() || Get32(*directory, at) != kCentralSignature) {
            return Fail(why, "central directory record malformed");
        }
        ZipRecord record;
        record.madeBy = Get16(*directory, at + 4);
        record.flags = Get16(*directory, at + 8);
        record.method = Get16(*directory, at + 10);
        record.crc32 = Get32(*directory, at + 16);
        record.compressedSize = Get32(*directory, at + 20);
        record.uncompressedSize = Get32(*directory, at + 24);
        const std::size_t nameLength = Get16(*directory, at + 28);
        const std::size_t extraLength = Get16(*directory, at + 30);
        const std::size_t commentLength = Get16(*directory, at + 32);
        const std::uint16_t disk = Get16(*directory, at + 34);
        record.externalAttributes = Get32(*directory, at + 38);
        record.localHeaderOffset = Get32(*directory, at + 42);
        // The fixed part plus three variable ones: a 5-byte name with no extra field or comment
        // gives 51 bytes. The sum has to fit the directory before the name and extra field are
        // taken from it.
        const std::size_t size = kCentralFixedSize + nameLength + extraLength + commentLength;
        if (at + size > directory->size()) return Fail(why, "central directory record runs past the directory");
        if (disk != 0) return Fail(why, "a multi-disk zip file");
        record.name.assign(reinterpret_cast<const char*>(directory->data() + at + kCentralFixedSize), nameLength);
        bool sawOffset = false;
        if (!ApplyZip64Extra(std::span<const std::uint8_t>(*directory).subspan(at + kCentralFixedSize + nameLength,
                                                                                extraLength),
                             record, sawOffset)) {
            return Fail(why, "zip64 extra field malformed");
        }
        record.centralOffset = layout.centralDirectoryOffset + at;
        record.centralSize = size;
        layout.records.push_back(std::move(record));
        at += size;
    }
    if (at != directory->size()) return Fail(why, "central directory size differs from its records");
    return true;
}

// Compares a local record with its directory record and fills in dataOffset and recordEnd, which
// ReadZipEntry and the back-to-back check in ReadZipLayout need.
bool CheckLocalRecord(const ReadAt& read, ZipLayout& layout, ZipRecord& record, std::string* why) {
    const auto header = ReadBytes(read, layout.fileSize, record.localHeaderOffset, kLocalFixedSize);
    if (!header || Get32(*header, 0) != kLocalSignature) return Fail(why, "local header missing");
    const std::uint16_t flags = Get16(*header, 6);
    const std::uint16_t method = Get16(*header, 8);
    const std::size_t nameLength = Get16(*header, 26);
    const std::size_t extraLength = Get16(*header, 28);
    if (flags != record.flags || method != record.method) return Fail(why, "local header differs from the directory");
    if ((flags & kFlagEncrypted) != 0) return Fail(why, "an encrypted entry");
    if (method != kMethodStored && method != kMethodDeflated) return Fail(why, "an unknown compression method");
    const auto name = ReadBytes(read, layout.fileSize, record.localHeaderOffset + kLocalFixedSize, nameLength);
    if (!name || std::string_view(reinterpret_cast<const char*>(name->data()), name->size()) != record.name) {
        return Fail(why, "local name differs from the directory");
    }
    // With the descriptor flag set, the checksum and sizes follow the data and are compared there.
    // Otherwise they must agree here, except that a size of all ones is let through as a zip64
    // placeholder.
    if ((flags & kFlagDescriptor) == 0) {
        const std::uint32_t crc = Get32(*header, 14);
        const std::uint32_t compressed = Get32(*header, 18);
        const std::uint32_t uncompressed = Get32(*header, 22);
        if (crc != record.crc32 ||
            (compressed != 0xFFFFFFFFu && compressed != record.compressedSize) ||
            (uncompressed != 0xFFFFFFFFu && uncompressed != record.uncompressedSize)) {
            return Fail(why, "local sizes differ from the directory");
        }
    }
    // Uses the extra length of the local header, which may differ from the directory's. For a
    // record at 0 with a 5-byte name and a 10-byte extra field the data starts at 45.
    record.dataOffset = record.localHeaderOffset + kLocalFixedSize + nameLength + extraLength;
    if (record.dataOffset > layout.fileSize || record.compressedSize > layout.fileSize - record.dataOffset) {
        return Fail(why, "entry data runs past the file");
    }
    record.recordEnd = record.dataOffset + record.compressedSize;
    if ((flags & kFlagDescriptor) != 0) {
        // A signature and a checksum of 4 bytes each, then two sizes of 8 bytes in a zip64 archive
        // or 4 otherwise: 24 or 16 in all. The choice follows the archive as a whole, not the
        // single entry.
        const std::size_t descriptorSize = layout.zip64 ? 24 : 16;
        const auto descriptor = ReadBytes(read, layout.fileSize, record.recordEnd, descriptorSize);
        if (!descriptor || Get32(*descriptor, 0) != kDescriptorSignature || Get32(*descriptor, 4) != record.crc32) {
            return Fail(why, "data descriptor missing or different");
        }
        const std::uint64_t compressed = layout.zip64 ? Get64(*descriptor, 8) : Get32(*descriptor, 8);
        const std::uint64_t uncompressed = layout.zip64 ? Get64(*descriptor, 16) : Get32(*descriptor, 12);
        if (compressed != record.compressedSize || uncompressed != record.uncompressedSize) {
            return Fail(why, "data descriptor sizes differ");
        }
        record.recordEnd += descriptorSize;
    }
    return true;
}

}  // namespace

// Compares names as stored in the directory, byte for byte and undecoded; of two equal names the
// first wins. The pointer leads into records, so it is valid only while the layout lives and
// records is unchanged.
const ZipRecord* ZipLayout::Find(std::string_view name) const {
    for (const ZipRecord& record : records) {
        if (record.name == name) return &record;
    }
    return nullptr;
}

std::optional<ZipLayout> ReadZipLayout(std::uint64_t fileSize, const ReadAt& read, std::string* why) {
    ZipLayout layout;
    layout.fileSize = fileSize;
    std::uint64_t entries = 0;
    std::uint64_t directoryEnd = 0;
    if (!ReadEndRecords(fileSize, read, layout, entries, directoryEnd, why)) return std::nullopt;
    if (layout.centralDirectoryOffset > directoryEnd ||
        directoryEnd - layout.centralDirectoryOffset != layout.centralDirectorySize) {
        if (why != nullptr) *why = "central directory does not end where the end records start";
        return std::nullopt;
    }
    if (!ReadCentralDirectory(read, layout, entries, why)) return std::nullopt;
    // Starting at 0 refuses bytes ahead of the first record. A record at 0 with a 5-byte name, no
    // extra field, 100 bytes of data and no descriptor ends at 30 + 5 + 100 = 135, so the next one
    // must start at 135.
    std::uint64_t expected = 0;
    for (ZipRecord& record : layout.records) {
        if (record.localHeaderOffset != expected) {
            if (why != nullptr) *why = "local records are not back to back in directory order";
            return std::nullopt;
        }
        if (!CheckLocalRecord(read, layout, record, why)) return std::nullopt;
        expected = record.recordEnd;
    }
    if (expected != layout.centralDirectoryOffset) {
        if (why != nullptr) *why = "bytes between the last record and the central directory";
        return std::nullopt;
    }
    return layout;
}

// The record has to come from ReadZipLayout, which sets dataOffset. Content that differs from the
// directory in size or checksum gives nothing, never a partial result.
std::optional<Bytes> ReadZipEntry(const ZipLayout& layout, const ZipRecord& record, const ReadAt& read,
                                  std::size_t maxSize) {
    if (record.uncompressedSize > maxSize) return std::nullopt;
    const auto data = ReadBytes(read, layout.fileSize, record.dataOffset, record.compressedSize);
    if (!data) return std::nullopt;
    Bytes out;
    if (record.method == kMethodStored) {
        if (record.compressedSize != record.uncompressedSize) return std::nullopt;
        out = *data;
    } else {
        out.resize(static_cast<std::size_t>(record.uncompressedSize));
        z_stream stream{};
        // Negative window bits select raw deflate, the form zip uses, without a zlib header.
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::nullopt;
        stream.next_in = const_cast<Bytef*>(data->data());
        stream.avail_in = static_cast<uInt>(data->size());
        // One spare byte: content longer than the directory says shows as output that does not fit.
        Bytes spare(out.size() + 1);
        stream.next_out = spare.data();
        stream.avail_out = static_cast<uInt>(spare.size());
        const int result = inflate(&stream, Z_FINISH);
        const std::size_t produced = spare.size() - stream.avail_out;
        const bool consumed = stream.avail_in == 0;
        inflateEnd(&stream);
        // The stream must end, use up its input and yield the exact size. If the directory says 10
        // bytes, the spare buffer holds 11, and content of 11 bytes shows as produced being 11.
        if (result != Z_STREAM_END || !consumed || produced != out.size()) return std::nullopt;
        std::copy_n(spare.begin(), out.size(), out.begin());
    }
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), out.data(), static_cast<uInt>(out.size()));
    if (static_cast<std::uint32_t>(crc) != record.crc32) return std::nullopt;
    return out;
}

std::optional<Bytes> CentralDirectoryWithout(const ZipLayout& layout, const ZipRecord& left, const ReadAt& read) {
    // Compares addresses, so left must be the last element of layout.records itself and not a
    // copy. Leaving out an earlier entry would move the local records behind it and change their
    // offsets.
    if (layout.records.empty() || &layout.records.back() != &left) return std::nullopt;
    const std::uint64_t size = layout.centralDirectorySize - left.centralSize;
    auto out = ReadBytes(read, layout.fileSize, layout.centralDirectoryOffset, size);
    if (!out) return std::nullopt;
    // Without the last entry the directory starts where that entry's local record started.
    const std::uint64_t offset = left.localHeaderOffset;
    const std::uint64_t count = layout.records.size() - 1;
    if (layout.zip64) {
        Put32(*out, kZip64EndSignature);
        // The size stays as it was, because the fixed part has the same length and the extensible
        // data is copied whole.
        Put64(*out, layout.zip64RecordSize);
        Put16(*out, layout.zip64MadeBy);
        Put16(*out, layout.zip64Needed);
        Put32(*out, layout.zip64Disk);
        Put32(*out, layout.zip64DirectoryDisk);
        Put64(*out, count);
        Put64(*out, count);
        Put64(*out, size);
        Put64(*out, offset);
        out->insert(out->end(), layout.zip64Extensible.begin(), layout.zip64Extensible.end());
        Put32(*out, kZip64LocatorSignature);
        Put32(*out, layout.locatorDisk);
        // The zip64 end record follows directly after the shortened directory. If the last entry
        // started at 5000 and the remaining directory takes 120 bytes, that is 5120.
        Put64(*out, offset + size);
        Put32(*out, layout.locatorTotalDisks);
    }
    Put32(*out, kEndSignature);
    Put16(*out, 0);
    Put16(*out, 0);
    // Fields that read all ones stay that way, so the real value is still looked up in the zip64
    // record; the others get the new value.
    Put16(*out, layout.endDiskEntries == 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(count));
    Put16(*out, layout.endTotalEntries == 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(count));
    Put32(*out, layout.endDirectorySize == 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size));
    Put32(*out, layout.endDirectoryOffset == 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(offset));
    Put16(*out, static_cast<std::uint16_t>(layout.comment.size()));
    out->insert(out->end(), layout.comment.begin(), layout.comment.end());
    return out;
}

}  // namespace platform::appx
