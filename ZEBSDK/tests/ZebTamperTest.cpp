#include "ZEBSDK/ZEBFile.h"
#include "ZebTestSupport.h"

#include "../../InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Orlix::Internal::v2::LoadZEBFile;
using Orlix::Internal::v2::ZEBFile;
namespace fmt = Orlix::Internal::v2::zeb_format;
using namespace zeb_testing;

// Version 3, stored: one string, one link with one event, a stored file and a BCJ2 file. Fixed offsets:
constexpr std::size_t kStringRecord = 125;
constexpr std::size_t kLinkRecord = kStringRecord + 14;
constexpr std::size_t kLinkEvent = kLinkRecord + 24;
constexpr std::size_t kStoredRecord = kLinkEvent + 8;
constexpr std::size_t kBcj2Record = kStoredRecord + 43;
constexpr std::size_t kDataOffset = kBcj2Record + 43;

std::vector<std::uint8_t> StoredV3() {
    zebpack::PackOptions options;
    options.version = 3;
    options.compress = false;
    return Pack({{L"title", L"Setup"}}, {{L"help", L"l", L"u", {L"e"}}},
                {{L"config\\ini\\config.ini", Bytes("[a]\r\nb=c\r\n"), false},
                 {L"bin\\x.so", X86Like(4096, 3), true}},
                options);
}

std::vector<std::uint8_t> CompressedV4() {
    zebpack::PackOptions options;
    options.dictionarySize = 1u << 16;
    return Pack({}, {}, {{L"a.txt", std::vector<std::uint8_t>(20000, 'a'), false}}, options);
}

struct TamperCase {
    const char* label;
    std::function<std::vector<std::uint8_t>()> make;
    std::function<void(std::vector<std::uint8_t>&)> change;
    bool resign;  // sign again so that the check behind the signature is reached
    const char* expected;
};

void Put32(std::vector<std::uint8_t>& a, std::size_t at, std::uint32_t v) { fmt::WriteU32(a.data() + at, v); }
void Put16(std::vector<std::uint8_t>& a, std::size_t at, std::uint16_t v) { fmt::WriteU16(a.data() + at, v); }

const TamperCase kCases[] = {
    {"FlippedDataByte", StoredV3, [](auto& a) { a.back() ^= 1; }, false, "Signature check failed. Invalid signature."},
    {"FlippedSignatureByte", StoredV3, [](auto& a) { a[fmt::kSignatureOffset + 7] ^= 0x80; }, false,
     "Signature check failed. Invalid signature."},
    {"FlippedHeaderByte", StoredV3, [](auto& a) { a[fmt::kStringCountOffset] ^= 1; }, false,
     "Signature check failed. Invalid signature."},
    {"ZeroSignature", StoredV3,
     [](auto& a) { std::fill_n(a.begin() + fmt::kSignatureOffset, fmt::kSignatureSize, 0); }, false,
     "Signature check failed. Invalid signature."},
    {"FlippedCompressedByte", CompressedV4, [](auto& a) { a[a.size() / 2] ^= 4; }, false,
     "Signature check failed. Invalid signature."},
    {"TruncatedByOne", StoredV3, [](auto& a) { a.pop_back(); }, false, "Signature check failed. Invalid signature."},
    {"ShorterThanHeader", StoredV3, [](auto& a) { a.resize(120); }, false, "shorter than its header"},
    {"OnlyMagic", StoredV3, [](auto& a) { a.resize(4); }, false, "too short"},
    {"WrongMagic", StoredV3, [](auto& a) { a[0] = 'Y'; }, false,
     "ZEB file signature check failed. Actual: 21424559, Expected: 2142455a"},
    {"WrongVersion", StoredV3, [](auto& a) { Put16(a, fmt::kVersionOffset, 5); }, true,
     "Unsupported or unknown ZEB file version 5 for file:"},
    {"VersionOne", StoredV3, [](auto& a) { Put16(a, fmt::kVersionOffset, 1); }, true,
     "Unsupported or unknown ZEB file version 1 for file:"},
    {"DataOffsetBeyondEnd", StoredV3, [](auto& a) { Put32(a, fmt::kDataOffsetOffset, 0xFFFFFFFFu); }, true,
     "lies beyond its end"},
    {"DataOffsetInsideHeader", StoredV3, [](auto& a) { Put32(a, fmt::kDataOffsetOffset, 10); }, true,
     "lies inside its header"},
    {"StringCountOversized", StoredV3, [](auto& a) { Put16(a, fmt::kStringCountOffset, 0xFFFF); }, true,
     "string data."},
    {"FileCountOversized", StoredV3, [](auto& a) { Put16(a, 110, 0xFFFF); }, true,
     "Failed to read file data. Missing file data."},
    {"LinkCountOversized", StoredV3, [](auto& a) { Put16(a, 108, 0x7FFF); }, true, "data."},
    {"StringNameRangeWraps", StoredV3, [](auto& a) { Put32(a, kStringRecord, 0xFFFFFFF0u); Put16(a, kStringRecord + 4, 0x20); },
     true, "Failed to read string data. Missing string data."},
    {"StringValueTooLong", StoredV3, [](auto& a) { Put32(a, kStringRecord + 10, 0xFFFFFFFEu); }, true,
     "Failed to read string data. Missing string data."},
    {"StringNameOdd", StoredV3, [](auto& a) { Put16(a, kStringRecord + 4, 3); }, true,
     "Failed to read string data. Invalid string data."},
    {"LinkUrlRangeWraps", StoredV3, [](auto& a) { Put32(a, kLinkRecord + 14, 0xFFFFFFFFu); Put32(a, kLinkRecord + 18, 2); },
     true, "Failed to read URL data. Missing URL data."},
    {"LinkEventRangeWraps", StoredV3, [](auto& a) { Put32(a, kLinkEvent, 0xFFFFFFFCu); Put32(a, kLinkEvent + 4, 8); },
     true, "Failed to read event data. Missing event data."},
    {"LinkEventOdd", StoredV3, [](auto& a) { Put32(a, kLinkEvent + 4, 1); }, true,
     "Failed to read event data. Invalid event data."},
    {"FileRangeWraps", StoredV3, [](auto& a) { Put32(a, kStoredRecord + 11, 0xFFFFFFFFu); Put32(a, kStoredRecord + 15, 2); },
     true, "Failed to read file data. Missing file data."},
    {"FileNameOdd", StoredV3, [](auto& a) { Put16(a, kStoredRecord + 4, 5); }, true,
     "Failed to read file data. Invalid file data."},
    {"Bcj2StreamRangeWraps", StoredV3, [](auto& a) { Put32(a, kBcj2Record + 19, 0xFFFFFFFCu); Put32(a, kBcj2Record + 23, 8); },
     true, "Failed to read file data. Missing file data."},
    {"Bcj2UnpackedSizeWrong", StoredV3, [](auto& a) { Put32(a, kBcj2Record + 6, fmt::ReadU32(a.data() + kBcj2Record + 6) + 1); },
     true, "Failed to decode file bin\\x.so"},
    {"Bcj2UnpackedSizeHuge", StoredV3, [](auto& a) { Put32(a, kBcj2Record + 6, 0xFFFFFFFFu); }, true,
     "Failed to decode file bin\\x.so"},
    {"Bcj2RangeCoderShort", StoredV3, [](auto& a) { Put32(a, kBcj2Record + 39, fmt::ReadU32(a.data() + kBcj2Record + 39) - 1); },
     true, "Failed to decode file bin\\x.so"},
    {"Bcj2RangeCoderCorrupt", StoredV3,
     [](auto& a) {
         const std::uint32_t offset = fmt::ReadU32(a.data() + kBcj2Record + 35);
         a[kDataOffset + offset + 1] ^= 0x55;
     },
     true, "Failed to decode file bin\\x.so"},
    {"UnpackedSizeHuge", CompressedV4, [](auto& a) { Put32(a, 114, 0xFFFFFFFFu); }, true, "impossible unpacked size"},
    {"UnpackedSizeBelowTables", CompressedV4, [](auto& a) { Put32(a, 114, 10); }, true, "impossible unpacked size"},
    {"LzmaStreamTruncated", CompressedV4, [](auto& a) { a.resize(a.size() - 8); }, true,
     "Failed to uncompress file with error code:"},
    {"LzmaPropsInvalid", CompressedV4, [](auto& a) { a[118] = 0xFF; }, true, "Failed to uncompress file with error code:"},
};

class ZebTamperTest : public ::testing::TestWithParam<TamperCase> {};

TEST_P(ZebTamperTest, IsRefusedAndTargetKeepsItsContent) {
    const auto& c = GetParam();
    InstallCore::testing::LoggedSession log;
    const auto validPath = log.Root().Path() / "valid.zeb";
    const auto badPath = log.Root().Path() / "bad.zeb";
    WriteFile(validPath, StoredV3());
    auto archive = c.make();
    c.change(archive);
    if (c.resign) Resign(archive);
    WriteFile(badPath, archive);

    ZEBFile target;
    ASSERT_TRUE(LoadZEBFile(platform::Utf8ToWide(validPath.string()), target));
    const std::uint8_t* before = target.GetData();
    EXPECT_FALSE(LoadZEBFile(platform::Utf8ToWide(badPath.string()), target));
    EXPECT_EQ(target.GetData(), before);
    EXPECT_EQ(target.GetFileCount(), 2u);
    std::wstring value;
    EXPECT_TRUE(target.GetString(L"TITLE", value));
    const auto messages = log.Messages();
    EXPECT_TRUE(AnyContains(messages, c.expected)) << "expected: " << c.expected
                                                   << "\nlast: " << (messages.empty() ? "" : messages.back());
}

INSTANTIATE_TEST_SUITE_P(Cases, ZebTamperTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ZebFileErrorsTest, MissingEmptyAndFolderPathsFail) {
    InstallCore::testing::LoggedSession log;
    const auto empty = log.Root().Path() / "empty.zeb";
    WriteFile(empty, {});
    ZEBFile target;
    EXPECT_FALSE(LoadZEBFile(L"", target));
    EXPECT_FALSE(LoadZEBFile(platform::Utf8ToWide((log.Root().Path() / "none.zeb").string()), target));
    EXPECT_FALSE(LoadZEBFile(platform::Utf8ToWide(log.Root().Path().string()), target));
    EXPECT_FALSE(LoadZEBFile(platform::Utf8ToWide(empty.string()), target));
    const auto messages = log.Messages();
    EXPECT_TRUE(AnyContains(messages, "File does not exits: "));
    EXPECT_TRUE(AnyContains(messages, "Failed to create memory mapped file for: " + empty.string()));
}

TEST(ZebFileErrorsTest, DuplicateNamesInAnyCaseFailTheLoad) {
    platform::testing::TestMachineRoot root;
    zebpack::PackOptions options;
    options.version = 4;
    options.compress = false;
    auto archive = Pack({}, {}, {{L"Name", Bytes("1"), false}, {L"nbme", Bytes("2"), false}}, options);
    // Turn the second name "nbme" into "NAME" in the block (the packer itself refuses such a pair).
    const std::uint32_t dataOffset = fmt::ReadU32(archive.data() + fmt::kDataOffsetOffset);
    const std::uint32_t nameOffset = fmt::ReadU32(archive.data() + 123 + 43);
    const char upper[] = "NAME";
    for (int i = 0; i < 4; ++i) archive[dataOffset + nameOffset + 2 * i] = static_cast<std::uint8_t>(upper[i]);
    Resign(archive);
    WriteFile(root.Path() / "dup.zeb", archive);
    ZEBFile target;
    EXPECT_FALSE(LoadZEBFile(platform::Utf8ToWide((root.Path() / "dup.zeb").string()), target));
}

TEST(ZebFileErrorsTest, UnknownStreamCountGivesAnEmptyEntry) {
    platform::testing::TestMachineRoot root;
    zebpack::PackOptions options;
    options.compress = false;
    auto archive = Pack({}, {}, {{L"a.bin", Bytes("data"), false}}, options);
    archive[123 + 10] = 2;
    Resign(archive);
    WriteFile(root.Path() / "s.zeb", archive);
    ZEBFile target;
    ASSERT_TRUE(LoadZEBFile(platform::Utf8ToWide((root.Path() / "s.zeb").string()), target));
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 7;
    ASSERT_TRUE(target.GetFile(L"A.BIN", data, size));
    EXPECT_EQ(size, 0u);
}

}  // namespace
