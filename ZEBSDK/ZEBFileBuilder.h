#pragma once

#include "ZEBSDK/ZEBFile.h"
#include "ZEBSDK/ZEBLoader.h"

#include "platform/core/LargeBuffer.h"

#include <lzma/LzmaDec.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Orlix::Internal::v2 {

// Builds one archive of version 2, 3 or 4 from a file image whose magic and version were already checked.
// Fills `target` only as far as it gets; the caller discards it on failure.
class ZEBFileBuilder {
public:
    ZEBFileBuilder(const std::uint8_t* data, std::size_t size, std::uint16_t version, const std::wstring& label,
                   ZEBFile& target) noexcept;

    // The image lies at the end of `region`: compressed content is decoded into the room ahead of it when it fits
    // there, and the region becomes the archive's storage; otherwise it is only released with the builder.
    void DecodeAheadOfImage(platform::LargeBuffer region) noexcept;

    bool Build(const ZebSignatureCheck& check);

private:
    class Cursor;

    bool ReadHeader();
    bool CheckSignature(const ZebSignatureCheck& check);
    bool BuildBlock();
    SRes DecodeContent(std::size_t& outLength);
    bool ReadStrings(Cursor& cursor);
    bool ReadLinks(Cursor& cursor);
    bool ReadFilesV2(Cursor& cursor);
    bool ReadFiles(Cursor& cursor);
    bool AddBcj2Entry(const std::uint8_t* record, std::uint32_t nameOffset, std::uint16_t nameLength,
                      std::uint32_t unpackedSize);
    bool InRange(std::uint64_t offset, std::uint64_t length) const noexcept;
    ZEBNameKey Key(std::uint32_t offset, std::uint16_t lengthBytes) const noexcept;

    const std::uint8_t* data_;
    std::size_t size_;
    std::uint16_t version_;
    const std::wstring& label_;
    ZEBFile& target_;

    std::size_t headerSize_ = 0;
    std::uint32_t dataOffset_ = 0;
    std::uint16_t stringCount_ = 0;
    std::uint16_t linkCount_ = 0;
    std::uint16_t fileCount_ = 0;
    std::uint32_t flags_ = 0;
    std::uint32_t unpackedSize_ = 0;
    const std::uint8_t* lzmaProps_ = nullptr;

    // The record tables: inside the file image, or the decompressed content that precedes the block.
    const std::uint8_t* tables_ = nullptr;
    std::size_t tablesSize_ = 0;
    // What the archive keeps: a copy of a stored block, or the whole decompressed content with the block in it.
    platform::LargeBuffer storage_;
    // The buffer the image lies at the end of, when the caller gave one.
    platform::LargeBuffer region_;
    const std::uint8_t* block_ = nullptr;
    std::uint32_t blockSize_ = 0;
};

}  // namespace Orlix::Internal::v2
