#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

// Writes small uncompressed cabinets byte by byte, so that tests can store names, attributes, times and header
// flags that no cabinet maker would produce.
namespace setup_cabinet_builder {

struct Entry {
    std::string storedName;  // the name bytes exactly as stored
    std::string content;
    std::uint16_t attributes = 0x20;
    std::uint16_t dosDate = (40 << 9) | (5 << 5) | 17;   // 2020-05-17
    std::uint16_t dosTime = (10 << 11) | (30 << 5) | 10;  // 10:30:20
};

inline constexpr std::uint16_t kFlagPreviousCabinet = 0x0001;
inline constexpr std::uint16_t kFlagNextCabinet = 0x0002;

inline void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

inline void Put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline void PutText(std::vector<std::uint8_t>& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

inline void Set32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// One folder without compression; all data in one block (the contents stay below 32 KiB).
inline std::vector<std::uint8_t> Build(const std::vector<Entry>& entries, std::uint16_t flags = 0) {
    std::vector<std::uint8_t> out;
    Put32(out, 0x4643534D);  // "MSCF"
    Put32(out, 0);
    const std::size_t sizeAt = out.size();
    Put32(out, 0);  // cabinet size
    Put32(out, 0);
    const std::size_t filesAt = out.size();
    Put32(out, 0);  // offset of the first file entry
    Put32(out, 0);
    out.push_back(3);
    out.push_back(1);
    Put16(out, 1);
    Put16(out, static_cast<std::uint16_t>(entries.size()));
    Put16(out, flags);
    Put16(out, 0x1234);
    Put16(out, (flags & kFlagPreviousCabinet) != 0 ? 1 : 0);
    if ((flags & kFlagPreviousCabinet) != 0) {
        PutText(out, "previous.cab");
        PutText(out, "disk 0");
    }
    if ((flags & kFlagNextCabinet) != 0) {
        PutText(out, "next.cab");
        PutText(out, "disk 2");
    }
    const std::size_t folderAt = out.size();
    Put32(out, 0);  // offset of the data block
    Put16(out, 1);
    Put16(out, 0);  // no compression
    Set32(out, filesAt, static_cast<std::uint32_t>(out.size()));
    std::string data;
    for (const Entry& entry : entries) {
        Put32(out, static_cast<std::uint32_t>(entry.content.size()));
        Put32(out, static_cast<std::uint32_t>(data.size()));
        Put16(out, 0);
        Put16(out, entry.dosDate);
        Put16(out, entry.dosTime);
        Put16(out, entry.attributes);
        PutText(out, entry.storedName);
        data += entry.content;
    }
    Set32(out, folderAt, static_cast<std::uint32_t>(out.size()));
    Put32(out, 0);  // no checksum
    Put16(out, static_cast<std::uint16_t>(data.size()));
    Put16(out, static_cast<std::uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    Set32(out, sizeAt, static_cast<std::uint32_t>(out.size()));
    return out;
}

// How BuildMszip lays out its blocks.
struct MszipOptions {
    bool referBack = false;       // each block after the first compressed against the one before it
    bool checksums = true;        // the format's block checksums (libmspack checks them)
    std::size_t trailing = 0;     // decoded bytes after the last file that belong to no file
};

// The format's block checksum: the little-endian words XORed, the odd bytes at the end as one big-endian value.
inline std::uint32_t BlockChecksum(const std::uint8_t* data, std::size_t size, std::uint32_t sum) {
    std::size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        sum ^= static_cast<std::uint32_t>(data[i]) | (static_cast<std::uint32_t>(data[i + 1]) << 8) |
               (static_cast<std::uint32_t>(data[i + 2]) << 16) | (static_cast<std::uint32_t>(data[i + 3]) << 24);
    }
    std::uint32_t tail = 0;
    for (; i < size; ++i) tail = (tail << 8) | data[i];
    return sum ^ tail;
}

// One MSZIP folder of 32 KiB blocks, each a whole deflate stream; with referBack a block's stream reaches back into
// the block before it, as MSZIP allows and as packers other than the usual one write.
inline std::vector<std::uint8_t> BuildMszip(const std::vector<Entry>& entries, const MszipOptions& options = {}) {
    std::vector<std::uint8_t> out;
    std::string data;
    for (const Entry& entry : entries) data += entry.content;
    data += std::string(options.trailing, 't');
    constexpr std::size_t kFrame = 32768;
    const std::size_t blocks = (data.size() + kFrame - 1) / kFrame;
    Put32(out, 0x4643534D);  // "MSCF"
    Put32(out, 0);
    const std::size_t sizeAt = out.size();
    Put32(out, 0);
    Put32(out, 0);
    const std::size_t filesAt = out.size();
    Put32(out, 0);
    Put32(out, 0);
    out.push_back(3);
    out.push_back(1);
    Put16(out, 1);
    Put16(out, static_cast<std::uint16_t>(entries.size()));
    Put16(out, 0);
    Put16(out, 0x1234);
    Put16(out, 0);
    const std::size_t folderAt = out.size();
    Put32(out, 0);
    Put16(out, static_cast<std::uint16_t>(blocks));
    Put16(out, 1);  // MSZIP
    Set32(out, filesAt, static_cast<std::uint32_t>(out.size()));
    std::uint32_t offset = 0;
    for (const Entry& entry : entries) {
        Put32(out, static_cast<std::uint32_t>(entry.content.size()));
        Put32(out, offset);
        Put16(out, 0);
        Put16(out, entry.dosDate);
        Put16(out, entry.dosTime);
        Put16(out, entry.attributes);
        PutText(out, entry.storedName);
        offset += static_cast<std::uint32_t>(entry.content.size());
    }
    Set32(out, folderAt, static_cast<std::uint32_t>(out.size()));
    for (std::size_t block = 0; block < blocks; ++block) {
        const std::size_t start = block * kFrame;
        const std::size_t size = std::min(kFrame, data.size() - start);
        z_stream z{};
        deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        if (options.referBack && block > 0) {
            deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(data.data() + start - kFrame), kFrame);
        }
        std::vector<std::uint8_t> packed(2 + deflateBound(&z, size));
        packed[0] = 'C';
        packed[1] = 'K';
        z.next_in = reinterpret_cast<Bytef*>(data.data() + start);
        z.avail_in = static_cast<uInt>(size);
        z.next_out = packed.data() + 2;
        z.avail_out = static_cast<uInt>(packed.size() - 2);
        deflate(&z, Z_FINISH);
        packed.resize(2 + z.total_out);
        deflateEnd(&z);
        const std::size_t headerAt = out.size();
        Put32(out, 0);
        Put16(out, static_cast<std::uint16_t>(packed.size()));
        Put16(out, static_cast<std::uint16_t>(size));
        if (options.checksums) {
            const std::uint32_t sum = BlockChecksum(packed.data(), packed.size(), 0);
            Set32(out, headerAt, BlockChecksum(out.data() + headerAt + 4, 4, sum));
        }
        out.insert(out.end(), packed.begin(), packed.end());
    }
    Set32(out, sizeAt, static_cast<std::uint32_t>(out.size()));
    return out;
}

}  // namespace setup_cabinet_builder
