/*
 * Turns a ZEB image in memory into the maps and buffers of a ZEBFile. Build reads the header, has
 * the signature checked, then makes the data block available, by copying it or by decompressing
 * the content. One Cursor then walks the record tables in file order, and each record's offsets
 * are checked against the block before they become pointers in the target's maps. The block's
 * memory passes to the target only at the end, so an earlier failure leaves entries there that
 * must not be used.
 */
#include "ZEBSDK/ZEBFileBuilder.h"

#include "Integration/core_log.h"
#include "ZEBSDK/Bcj2Decoder.h"
#include "ZEBSDK/LzmaInPlaceDecoder.h"
#include "ZEBSDK/ZebFormat.h"

#include <lzma/LzmaDec.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace Orlix::Internal::v2 {

using namespace zeb_format;

namespace {

// Allocator callbacks in the form the LZMA library expects; the first argument, the allocator
// object itself, is not needed because malloc keeps its own state.
void* LzmaAlloc(void*, size_t size) { return std::malloc(size); }
void LzmaFree(void*, void* address) { std::free(address); }
ISzAlloc g_lzmaAlloc = {LzmaAlloc, LzmaFree};

// A heap buffer without zero-filling; null when memory is short.
std::unique_ptr<std::uint8_t[]> AllocateBuffer(std::size_t size) noexcept {
    try {
        return std::make_unique_for_overwrite<std::uint8_t[]>(size == 0 ? 1 : size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

// Reads fixed-size records in order out of the tables; refuses to step past their end.
class ZEBFileBuilder::Cursor {
public:
    Cursor(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}
    const std::uint8_t* Take(std::size_t length) noexcept {
        // position_ never exceeds size_, so this subtraction cannot wrap, while position_ + length
        // could. With 30 bytes and records of 14, two are handed out and the third request gets
        // null because only 2 bytes remain; the position then stays where it was.
        if (size_ - position_ < length) return nullptr;
        const std::uint8_t* record = data_ + position_;
        position_ += length;
        return record;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

// Only pointers and references are kept, so the image, the label and the target must outlive the
// builder's work.
ZEBFileBuilder::ZEBFileBuilder(const std::uint8_t* data, std::size_t size, std::uint16_t version,
                               const std::wstring& label, ZEBFile& target) noexcept
    : data_(data), size_(size), version_(version), label_(label), target_(target) {}

// Has to come before Build, and `region` must be the buffer the image pointer given to the
// constructor points into. DecodeContent checks that by address and otherwise allocates a new
// buffer.
void ZEBFileBuilder::DecodeAheadOfImage(platform::LargeBuffer region) noexcept { region_ = std::move(region); }

// The order matters: the signature is checked before the content is decompressed or a record is
// read, and also because decoding in place may overwrite the image the check reads.
bool ZEBFileBuilder::Build(const ZebSignatureCheck& check) {
    if (!ReadHeader() || !CheckSignature(check) || !BuildBlock()) return false;
    Cursor cursor(tables_, tablesSize_);
    if (!ReadStrings(cursor)) return false;
    // Version 4 has no link table. In versions 2 and 3 it lies between strings and files, so it
    // must be walked for the cursor to stand at the first file record.
    if (version_ != 4 && !ReadLinks(cursor)) return false;
    if (!(version_ == 2 ? ReadFilesV2(cursor) : ReadFiles(cursor))) return false;
    target_.storage_ = std::move(storage_);
    target_.data_ = block_;
    target_.dataSize_ = blockSize_;
    target_.version_ = version_;
    return true;
}

bool ZEBFileBuilder::ReadHeader() {
    headerSize_ = version_ == 2 ? kHeaderSizeV2 : (version_ == 3 ? kHeaderSizeV3 : kHeaderSizeV4);
    if (size_ < headerSize_) {
        CORE_LOG(4, L"ZEB file is shorter than its header (%zu bytes): %ls", size_, label_.c_str());
        return false;
    }
    dataOffset_ = ReadU32(data_ + kDataOffsetOffset);
    stringCount_ = ReadU16(data_ + kStringCountOffset);
    // Version 4 drops the 16-bit link count, so what follows sits two bytes lower than in version
    // 3: the flags at 110 instead of 112, the unpacked size at 114 instead of 116.
    if (version_ == 4) {
        fileCount_ = ReadU16(data_ + 108);
        flags_ = ReadU32(data_ + 110);
        unpackedSize_ = ReadU32(data_ + 114);
        lzmaProps_ = data_ + 118;
    } else {
        linkCount_ = ReadU16(data_ + 108);
        fileCount_ = ReadU16(data_ + 110);
        // Version 2 has none of these fields; its flags stay 0 and its content is taken as stored.
        if (version_ == 3) {
            flags_ = ReadU32(data_ + 112);
            unpackedSize_ = ReadU32(data_ + 116);
            lzmaProps_ = data_ + 120;
        }
    }
    return true;
}

bool ZEBFileBuilder::CheckSignature(const ZebSignatureCheck& check) {
    // A signature cannot cover itself, so its field is zeroed before the check. That is done on a
    // copy, which leaves the image untouched; everything behind the header is passed as it lies in
    // the image.
    std::vector<std::uint8_t> header(data_, data_ + headerSize_);
    std::uint8_t signature[kSignatureSize];
    std::memcpy(signature, header.data() + kSignatureOffset, kSignatureSize);
    std::memset(header.data() + kSignatureOffset, 0, kSignatureSize);
    // An empty check function counts as a failed check, so forgetting to pass one cannot let an
    // archive load.
    if (!check || !check(header.data(), static_cast<std::uint32_t>(headerSize_), data_ + headerSize_,
                         static_cast<std::uint32_t>(size_ - headerSize_), signature)) {
        CORE_LOG(4, L"Signature check failed. Invalid signature.");
        return false;
    }
    return true;
}

bool ZEBFileBuilder::BuildBlock() {
    const bool compressed = version_ != 2 && (flags_ & kFlagLzma) != 0;
    // Must precede the subtraction below, which would wrap to a huge table size.
    if (dataOffset_ < headerSize_) {
        CORE_LOG(4, L"ZEB file data offset %u lies inside its header: %ls", dataOffset_, label_.c_str());
        return false;
    }
    // The data offset counts as if the content were stored: with a 128-byte header and an offset
    // of 628, the tables take 500 bytes. In a compressed archive these are the first 500 bytes of
    // the decoded content, so the offset may lie beyond the end of the file there.
    const std::size_t tablesSize = dataOffset_ - headerSize_;
    if (!compressed) {
        if (dataOffset_ > size_) {
            CORE_LOG(4, L"ZEB file data offset %u lies beyond its end: %ls", dataOffset_, label_.c_str());
            return false;
        }
        blockSize_ = static_cast<std::uint32_t>(size_ - dataOffset_);
        // The image belongs to the caller, so the block is copied into memory the archive can
        // keep. The tables stay in the image, as they are needed only while Build runs.
        storage_ = platform::LargeBuffer::Allocate(blockSize_);
        if (!storage_) return false;
        std::memcpy(storage_.Data(), data_ + dataOffset_, blockSize_);
        block_ = storage_.Data();
        tables_ = data_ + headerSize_;
        tablesSize_ = tablesSize;
        return true;
    }

    // Both limits are tested before memory of the declared size is requested.
    if (unpackedSize_ > kMaxUnpackedContent || tablesSize > unpackedSize_) {
        CORE_LOG(4, L"ZEB file declares an impossible unpacked size %u (data offset %u): %ls", unpackedSize_,
                 dataOffset_, label_.c_str());
        return false;
    }
    std::size_t outLength = 0;
    const SRes result = DecodeContent(outLength);
    if (result != SZ_OK) {
        CORE_LOG(4, L"Failed to uncompress file with error code: %d", static_cast<int>(result));
        return false;
    }
    // The stream may yield less than declared, so the tables are measured again against what
    // really came out. With 500 bytes of tables, 400 decoded bytes are refused, while 800 leave a
    // block of 300.
    if (tablesSize > outLength) {
        CORE_LOG(4, L"ZEB file content ends before its data block: %ls", label_.c_str());
        return false;
    }
    // The block stays where it was decoded, behind the tables.
    blockSize_ = static_cast<std::uint32_t>(outLength - tablesSize);
    block_ = storage_.Data() + tablesSize;
    tables_ = storage_.Data();
    tablesSize_ = tablesSize;
    return true;
}

// Decodes the content into the room ahead of the image when the caller gave one big enough, else into one buffer of
// the final size; either way the content stays where it was decoded.
SRes ZEBFileBuilder::DecodeContent(std::size_t& outLength) {
    const std::uint8_t* stream = data_ + headerSize_;
    const std::size_t streamSize = size_ - headerSize_;
    // Compared as integers because the stream and the region may be unrelated buffers, whose
    // pointers have no portable order. A stream of 300 bytes at offset 700 of a 1000-byte region
    // ends exactly at its end and qualifies.
    const auto streamAt = reinterpret_cast<std::uintptr_t>(stream);
    const auto regionAt = reinterpret_cast<std::uintptr_t>(region_.Data());
    const bool imageAtRegionEnd =
        region_ && streamAt >= regionAt && streamAt - regionAt + streamSize == region_.Size();
    // The region needs to hold only the output, which may run over the compressed bytes;
    // DecodeLzmaInPlace deals with that overlap.
    if (imageAtRegionEnd && region_.Size() >= unpackedSize_) {
        // From here the output may overwrite the image, including the header and the LZMA
        // properties. Whatever is needed later must already be in members or come from storage_.
        storage_ = std::move(region_);
        storage_.PrefaultInBackground();
        ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
        const SRes result = DecodeLzmaInPlace(storage_.Data(), unpackedSize_, outLength,
                                              static_cast<std::size_t>(stream - storage_.Data()), streamSize,
                                              lzmaProps_, kLzmaPropsSize, status);
        storage_.StopPrefault();
        return result;
    }
    storage_ = platform::LargeBuffer::Allocate(unpackedSize_);
    if (!storage_) return SZ_ERROR_MEM;
    storage_.PrefaultInBackground();
    // Both lengths go in as limits and come back as the bytes produced and consumed, so they need
    // variables of their own.
    SizeT length = unpackedSize_;
    SizeT inLength = streamSize;
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    // With LZMA_FINISH_ANY, decoding may stop at the output limit without an end mark. A stream
    // that runs out of input early still shows up in the result code, so `status` is not examined.
    const SRes result = LzmaDecode(storage_.Data(), &length, stream, &inLength, lzmaProps_, kLzmaPropsSize,
                                   LZMA_FINISH_ANY, &status, &g_lzmaAlloc);
    storage_.StopPrefault();
    outLength = length;
    return result;
}

// Record offsets count from the start of the block, not of the file. Each must pass here before a
// pointer is formed from it.
bool ZEBFileBuilder::InRange(std::uint64_t offset, std::uint64_t length) const noexcept {
    return RangeWithin(offset, length, blockSize_);
}

// Record lengths are in bytes, key lengths in code units: 10 bytes make 5 units. Callers have
// already checked the range and refused odd lengths, which the division would silently round down.
ZEBNameKey ZEBFileBuilder::Key(std::uint32_t offset, std::uint16_t lengthBytes) const noexcept {
    return ZEBNameKey{block_ + offset, static_cast<std::uint16_t>(lengthBytes / 2)};
}

bool ZEBFileBuilder::ReadStrings(Cursor& cursor) {
    for (std::uint32_t i = 0; i < stringCount_; ++i) {
        const std::uint8_t* record = cursor.Take(kStringRecordSize);
        if (record == nullptr) {
            CORE_LOG(4, L"Failed to read string data. Missing string data.");
            return false;
        }
        const std::uint32_t nameOffset = ReadU32(record);
        const std::uint16_t nameLength = ReadU16(record + 4);
        const std::uint32_t valueOffset = ReadU32(record + 6);
        const std::uint32_t valueLength = ReadU32(record + 10);
        if (!InRange(nameOffset, nameLength) || !InRange(valueOffset, valueLength)) {
            CORE_LOG(4, L"Failed to read string data. Missing string data.");
            return false;
        }
        if (nameLength % 2 != 0 || valueLength % 2 != 0) {
            CORE_LOG(4, L"Failed to read string data. Invalid string data.");
            return false;
        }
        const ZEBStringValue value{block_ + valueOffset, valueLength / 2};
        // Names that differ only in ASCII case are the same key, so "Logo" after "logo" makes the
        // emplace fail, and with it the whole load.
        if (!target_.strings_.emplace(Key(nameOffset, nameLength), value).second) return false;
    }
    return true;
}

// Checks the links but stores nothing from them. Each record is followed by as many event records
// as it announces, so the table's length is known only by walking it, and a wrong step here would
// misplace every file record.
bool ZEBFileBuilder::ReadLinks(Cursor& cursor) {
    for (std::uint32_t i = 0; i < linkCount_; ++i) {
        const std::uint8_t* record = cursor.Take(kLinkRecordBaseSize);
        if (record == nullptr) {
            CORE_LOG(4, L"Failed to read link data. Missing link data.");
            return false;
        }
        const std::uint32_t nameOffset = ReadU32(record);
        const std::uint16_t nameLength = ReadU16(record + 4);
        const std::uint32_t linkOffset = ReadU32(record + 6);
        const std::uint32_t linkLength = ReadU32(record + 10);
        const std::uint32_t urlOffset = ReadU32(record + 14);
        const std::uint32_t urlLength = ReadU32(record + 18);
        const std::uint16_t eventCount = ReadU16(record + 22);
        if (!InRange(nameOffset, nameLength) || !InRange(linkOffset, linkLength)) {
            CORE_LOG(4, L"Failed to read link data. Missing link data.");
            return false;
        }
        if (nameLength % 2 != 0 || linkLength % 2 != 0) {
            CORE_LOG(4, L"Failed to read link data. Invalid link data.");
            return false;
        }
        if (!InRange(urlOffset, urlLength)) {
            CORE_LOG(4, L"Failed to read URL data. Missing URL data.");
            return false;
        }
        if (urlLength % 2 != 0) {
            CORE_LOG(4, L"Failed to read URL data. Invalid URL data.");
            return false;
        }
        for (std::uint32_t e = 0; e < eventCount; ++e) {
            const std::uint8_t* event = cursor.Take(kLinkEventSize);
            if (event == nullptr || !InRange(ReadU32(event), ReadU32(event + 4))) {
                CORE_LOG(4, L"Failed to read event data. Missing event data.");
                return false;
            }
            if (ReadU32(event + 4) % 2 != 0) {
                CORE_LOG(4, L"Failed to read event data. Invalid event data.");
                return false;
            }
        }
    }
    return true;
}

// Version 2 records hold one plain range per file, without stream count or unpacked size, so the
// entry points straight into the block.
bool ZEBFileBuilder::ReadFilesV2(Cursor& cursor) {
    for (std::uint32_t i = 0; i < fileCount_; ++i) {
        const std::uint8_t* record = cursor.Take(kFileRecordSizeV2);
        if (record == nullptr) {
            CORE_LOG(4, L"Failed to read file data. Missing file data.");
            return false;
        }
        const std::uint32_t nameOffset = ReadU32(record);
        const std::uint16_t nameLength = ReadU16(record + 4);
        const std::uint32_t dataOffset = ReadU32(record + 6);
        const std::uint32_t dataSize = ReadU32(record + 10);
        if (!InRange(nameOffset, nameLength) || !InRange(dataOffset, dataSize)) {
            CORE_LOG(4, L"Failed to read file data. Missing file data.");
            return false;
        }
        if (nameLength % 2 != 0) {
            CORE_LOG(4, L"Failed to read file data. Invalid file data.");
            return false;
        }
        const ZEBFileValue value{block_ + dataOffset, dataSize};
        if (!target_.files_.emplace(Key(nameOffset, nameLength), value).second) return false;
    }
    return true;
}

// Records have a fixed size with places for four streams. One stream is a plain file, four are a
// BCJ2-coded one that must be decoded, and another count gives an empty entry.
bool ZEBFileBuilder::ReadFiles(Cursor& cursor) {
    for (std::uint32_t i = 0; i < fileCount_; ++i) {
        const std::uint8_t* record = cursor.Take(kFileRecordSize);
        if (record == nullptr) {
            CORE_LOG(4, L"Failed to read file data. Missing file data.");
            return false;
        }
        const std::uint32_t nameOffset = ReadU32(record);
        const std::uint16_t nameLength = ReadU16(record + 4);
        const std::uint32_t unpackedSize = ReadU32(record + 6);
        const std::uint8_t streamCount = record[10];
        const std::uint32_t offset0 = ReadU32(record + 11);
        const std::uint32_t size0 = ReadU32(record + 15);
        // The name is checked first: it appears in the messages below.
        if (!InRange(nameOffset, nameLength)) {
            CORE_LOG(4, L"Failed to read file data. Missing file data.");
            return false;
        }
        if (nameLength % 2 != 0) {
            CORE_LOG(4, L"Failed to read file data. Invalid file data.");
            return false;
        }
        if (streamCount == 4) {
            if (!AddBcj2Entry(record, nameOffset, nameLength, unpackedSize)) return false;
            continue;
        }
        ZEBFileValue value{block_, 0};
        if (streamCount == 1) {
            if (!InRange(offset0, size0)) {
                CORE_LOG(4, L"Failed to read file data. Missing file data.");
                return false;
            }
            // The stream's own size becomes the entry's size; the unpacked size in the record
            // matters only for BCJ2 entries.
            value = ZEBFileValue{block_ + offset0, size0};
        } else {
            CORE_LOG(4, L"Binary dll/exe has unknown number of streams. Outputting 0 byte file.");
            if (!InRange(offset0, 0)) {
                CORE_LOG(4, L"Failed to read file data. Missing file data.");
                return false;
            }
            value = ZEBFileValue{block_ + offset0, 0};
        }
        if (!target_.files_.emplace(Key(nameOffset, nameLength), value).second) return false;
    }
    return true;
}

// Expects the name's range and even length to be checked already, as ReadFiles does. The decoded
// bytes need a buffer of their own because they exist nowhere in the block.
bool ZEBFileBuilder::AddBcj2Entry(const std::uint8_t* record, std::uint32_t nameOffset, std::uint16_t nameLength,
                                  std::uint32_t unpackedSize) {
    Bcj2Decoder::Stream streams[4];
    for (int s = 0; s < 4; ++s) {
        // Offset and size pairs follow each other every 8 bytes: stream 2 has its offset at byte
        // 27 and its size at byte 31.
        const std::uint32_t offset = ReadU32(record + 11 + 8 * s);
        const std::uint32_t size = ReadU32(record + 15 + 8 * s);
        if (!InRange(offset, size)) {
            CORE_LOG(4, L"Failed to read file data. Missing file data.");
            return false;
        }
        streams[s] = Bcj2Decoder::Stream{block_ + offset, size};
    }
    const ZEBNameKey key = Key(nameOffset, nameLength);
    // The decoded size is the main, call and jump streams together; anything else cannot decode, and the
    // check bounds the allocation by the file's own size.
    const std::uint64_t expected =
        std::uint64_t{streams[0].size} + streams[1].size + streams[2].size;
    // The sum is taken in 64 bits, as three 32-bit sizes could wrap and match by accident. Streams
    // of 1000, 40 and 8 bytes must declare 1048. Call and jump streams consist of 4-byte
    // addresses, so a size such as 6 is refused.
    if (expected != unpackedSize || streams[1].size % 4 != 0 || streams[2].size % 4 != 0) {
        CORE_LOG(4, L"Failed to decode file %ls - skipping", key.ToWide().c_str());
        return false;
    }
    auto decoded = AllocateBuffer(unpackedSize);
    if (!decoded) {
        CORE_LOG(4, L"Insufficient memory extracting %ls - skipping", key.ToWide().c_str());
        return false;
    }
    if (!Bcj2Decoder::Decode(streams[0], streams[1], streams[2], streams[3], decoded.get(), unpackedSize)) {
        CORE_LOG(4, L"Failed to decode file %ls - skipping", key.ToWide().c_str());
        return false;
    }
    // On a duplicate name nothing was inserted, and the buffer is freed on return. Otherwise the
    // push below moves only the ownership; the bytes stay at the address the entry holds.
    if (!target_.files_.emplace(key, ZEBFileValue{decoded.get(), unpackedSize}).second) return false;
    target_.decoded_.push_back(std::move(decoded));
    return true;
}

}  // namespace Orlix::Internal::v2
