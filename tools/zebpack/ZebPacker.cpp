#include "tools/zebpack/ZebPacker.h"

#include "ZEBSDK/ZEBFile.h"
#include "ZEBSDK/ZebFormat.h"
#include "platform/text/TextEncoding.h"
#include "tools/zebpack/Bcj2Encoder.h"

#include <lzma/LzmaEnc.h>

#include <cstdlib>
#include <cstring>
#include <set>

namespace zebpack {

namespace fmt = Orlix::Internal::v2::zeb_format;

namespace {

void* LzmaAlloc(void*, size_t size) { return std::malloc(size); }
void LzmaFree(void*, void* address) { std::free(address); }
ISzAlloc g_alloc = {LzmaAlloc, LzmaFree};

struct Range {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

class BlockWriter {
public:
    Range Add(const std::vector<std::uint8_t>& bytes) {
        Range r{static_cast<std::uint32_t>(block.size()), static_cast<std::uint32_t>(bytes.size())};
        block.insert(block.end(), bytes.begin(), bytes.end());
        return r;
    }
    Range AddText(const std::wstring& text) { return Add(platform::WideToUtf16LeBytes(text)); }
    std::vector<std::uint8_t> block;
};

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::u16string Folded(const std::wstring& name) {
    std::u16string folded = platform::WideToUtf16(name);
    for (auto& unit : folded) unit = Orlix::Internal::v2::FoldZebUnit(unit);
    return folded;
}

bool CheckName(const std::wstring& name, std::set<std::u16string>& seen, std::string& error) {
    if (platform::WideToUtf16LeBytes(name).size() > 0xFFFF) {
        error = "name too long: " + platform::WideToUtf8(name);
        return false;
    }
    if (!seen.insert(Folded(name)).second) {
        error = "two names fold alike: " + platform::WideToUtf8(name);
        return false;
    }
    return true;
}

bool Compress(const std::vector<std::uint8_t>& content, const PackOptions& options, std::vector<std::uint8_t>& out,
              std::uint8_t props[5], std::string& error) {
    CLzmaEncProps encProps;
    LzmaEncProps_Init(&encProps);
    encProps.level = options.level;
    encProps.dictSize = options.dictionarySize;
    encProps.reduceSize = static_cast<UInt32>(content.size());
    encProps.lc = options.lc;
    encProps.lp = options.lp;
    encProps.pb = options.pb;
    encProps.writeEndMark = 0;
    encProps.numThreads = 1;
    SizeT outSize = content.size() + content.size() / 3 + 256;
    out.resize(outSize);
    SizeT propsSize = 5;
    const SRes result = LzmaEncode(out.data(), &outSize, content.data(), content.size(), &encProps, props,
                                   &propsSize, 0, nullptr, &g_alloc, &g_alloc);
    if (result != SZ_OK || propsSize != 5) {
        error = "LZMA encoding failed with " + std::to_string(result);
        return false;
    }
    out.resize(outSize);
    return true;
}

}  // namespace

bool ZebPacker::Pack(const std::vector<PackString>& strings, const std::vector<PackLink>& links,
                     const std::vector<PackFile>& files, const PackOptions& options, const ZebSigner& signer,
                     std::vector<std::uint8_t>& archive, std::string& error) {
    const std::uint16_t version = options.version;
    if (version < 2 || version > 4) {
        error = "unsupported version";
        return false;
    }
    if (version == 4 && !links.empty()) {
        error = "version 4 has no link table";
        return false;
    }
    if (strings.size() > 0xFFFF || links.size() > 0xFFFF || files.size() > 0xFFFF) {
        error = "too many entries";
        return false;
    }
    std::set<std::u16string> stringNames;
    for (const auto& s : strings)
        if (!CheckName(s.name, stringNames, error)) return false;
    std::set<std::u16string> fileNames;
    for (const auto& f : files)
        if (!CheckName(f.name, fileNames, error)) return false;

    BlockWriter block;
    std::vector<std::uint8_t> tables;
    for (const auto& s : strings) {
        const Range name = block.AddText(s.name);
        const Range value = block.AddText(s.value);
        Put32(tables, name.offset);
        Put16(tables, static_cast<std::uint16_t>(name.length));
        Put32(tables, value.offset);
        Put32(tables, value.length);
    }
    for (const auto& l : links) {
        if (l.events.size() > 0xFFFF) {
            error = "too many link events";
            return false;
        }
        const Range name = block.AddText(l.name);
        const Range link = block.AddText(l.link);
        const Range url = block.AddText(l.url);
        Put32(tables, name.offset);
        Put16(tables, static_cast<std::uint16_t>(name.length));
        Put32(tables, link.offset);
        Put32(tables, link.length);
        Put32(tables, url.offset);
        Put32(tables, url.length);
        Put16(tables, static_cast<std::uint16_t>(l.events.size()));
        for (const auto& e : l.events) {
            const Range event = block.AddText(e);
            Put32(tables, event.offset);
            Put32(tables, event.length);
        }
    }
    for (const auto& f : files) {
        const Range name = block.AddText(f.name);  // each name directly before its data
        if (version == 2) {
            const Range data = block.Add(f.data);
            Put32(tables, name.offset);
            Put16(tables, static_cast<std::uint16_t>(name.length));
            Put32(tables, data.offset);
            Put32(tables, data.length);
            continue;
        }
        Put32(tables, name.offset);
        Put16(tables, static_cast<std::uint16_t>(name.length));
        if (!f.bcj2) {
            const Range data = block.Add(f.data);
            Put32(tables, 0);
            tables.push_back(1);
            Put32(tables, data.offset);
            Put32(tables, data.length);
            for (int i = 0; i < 6; ++i) Put32(tables, 0);
            continue;
        }
        const Bcj2Streams streams = Bcj2Encoder::Encode(f.data);
        Put32(tables, static_cast<std::uint32_t>(f.data.size()));
        tables.push_back(4);
        for (const auto* stream : {&streams.main, &streams.call, &streams.jump, &streams.rangeCoder}) {
            const Range r = block.Add(*stream);
            Put32(tables, r.offset);
            Put32(tables, r.length);
        }
    }

    const std::size_t headerSize =
        version == 2 ? fmt::kHeaderSizeV2 : (version == 3 ? fmt::kHeaderSizeV3 : fmt::kHeaderSizeV4);
    const std::uint64_t dataOffset = headerSize + tables.size();
    if (dataOffset + block.block.size() > 0xFFFFFFFFull) {
        error = "archive too large";
        return false;
    }
    std::vector<std::uint8_t> content = tables;
    content.insert(content.end(), block.block.begin(), block.block.end());
    const bool compress = version != 2 && options.compress;
    if (compress && content.size() > fmt::kMaxUnpackedContent) {
        error = "content too large to compress";
        return false;
    }

    archive.assign(headerSize, 0);
    std::uint8_t* h = archive.data();
    fmt::WriteU32(h, fmt::kMagic);
    fmt::WriteU16(h + fmt::kVersionOffset, version);
    fmt::WriteU32(h + fmt::kDataOffsetOffset, static_cast<std::uint32_t>(dataOffset));
    fmt::WriteU16(h + fmt::kStringCountOffset, static_cast<std::uint16_t>(strings.size()));
    std::size_t flagsAt = 0;
    if (version == 4) {
        fmt::WriteU16(h + 108, static_cast<std::uint16_t>(files.size()));
        flagsAt = 110;
    } else {
        fmt::WriteU16(h + 108, static_cast<std::uint16_t>(links.size()));
        fmt::WriteU16(h + 110, static_cast<std::uint16_t>(files.size()));
        flagsAt = 112;
    }
    if (version != 2) {
        fmt::WriteU32(h + flagsAt, compress ? fmt::kFlagLzma : 0);
        fmt::WriteU32(h + flagsAt + 4, static_cast<std::uint32_t>(content.size()));
    }
    if (compress) {
        std::vector<std::uint8_t> packed;
        std::uint8_t props[5];
        if (!Compress(content, options, packed, props, error)) return false;
        std::memcpy(archive.data() + flagsAt + 8, props, 5);
        archive.insert(archive.end(), packed.begin(), packed.end());
    } else {
        archive.insert(archive.end(), content.begin(), content.end());
    }

    std::array<std::uint8_t, 96> signature{};
    if (!signer.Sign(archive, signature, error)) return false;  // signature field still zero here
    std::memcpy(archive.data() + fmt::kSignatureOffset, signature.data(), signature.size());
    return true;
}

}  // namespace zebpack
