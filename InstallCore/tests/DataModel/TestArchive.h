#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ZEBSDK/ZEBFile.h"
#include "ZEBSDK/ZEBLoader.h"
#include "ZEBSDK/ZebFormat.h"
#include "platform/text/TextEncoding.h"

namespace InstallCore::testing {

// A stored (version 2) archive image made in memory, loaded through the real reader with a signature check that
// accepts anything: the resource model's own logic is under test here, not the signature.
class TestArchive {
public:
    TestArchive& Add(const std::wstring& name, const std::string& bytes) {
        files_.emplace_back(name, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        return *this;
    }
    TestArchive& AddBytes(const std::wstring& name, std::vector<std::uint8_t> bytes) {
        files_.emplace_back(name, std::move(bytes));
        return *this;
    }

    std::vector<std::uint8_t> Image() const {
        namespace f = Orlix::Internal::v2::zeb_format;
        std::vector<std::uint8_t> block;
        std::vector<std::uint8_t> records;
        for (const auto& [name, data] : files_) {
            const auto nameBytes = platform::WideToUtf16LeBytes(name);
            std::uint8_t record[f::kFileRecordSizeV2] = {};
            f::WriteU32(record, static_cast<std::uint32_t>(block.size()));
            f::WriteU16(record + 4, static_cast<std::uint16_t>(nameBytes.size()));
            block.insert(block.end(), nameBytes.begin(), nameBytes.end());
            f::WriteU32(record + 6, static_cast<std::uint32_t>(block.size()));
            f::WriteU32(record + 10, static_cast<std::uint32_t>(data.size()));
            block.insert(block.end(), data.begin(), data.end());
            records.insert(records.end(), record, record + sizeof(record));
        }
        std::vector<std::uint8_t> image(f::kHeaderSizeV2, 0);
        f::WriteU32(image.data(), f::kMagic);
        f::WriteU16(image.data() + f::kVersionOffset, 2);
        f::WriteU32(image.data() + f::kDataOffsetOffset,
                    static_cast<std::uint32_t>(f::kHeaderSizeV2 + records.size()));
        f::WriteU16(image.data() + f::kStringCountOffset, 0);
        f::WriteU16(image.data() + 108, 0);  // links
        f::WriteU16(image.data() + 110, static_cast<std::uint16_t>(files_.size()));
        image.insert(image.end(), records.begin(), records.end());
        image.insert(image.end(), block.begin(), block.end());
        return image;
    }

    bool Load(Orlix::Internal::v2::ZEBFile& archive) const {
        const auto image = Image();
        return Orlix::Internal::v2::LoadZEBBuffer(
            image.data(), image.size(), L"test archive", archive,
            [](const std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t, const std::uint8_t*) {
                return true;
            });
    }

private:
    std::vector<std::pair<std::wstring, std::vector<std::uint8_t>>> files_;
};

}  // namespace InstallCore::testing
