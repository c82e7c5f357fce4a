#include "ZEBSDK/ZEBFile.h"
#include "ZebTestSupport.h"

#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

using Orlix::Internal::v2::LoadZEBFile;
using Orlix::Internal::v2::ZEBFile;
using namespace zeb_testing;

struct RoundTripCase {
    const char* label;
    std::uint16_t version;
    bool compress;
};

class ZebRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {
protected:
    platform::testing::TestMachineRoot root_;
};

std::wstring FileText(const ZEBFile& archive, const std::wstring& name) {
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    if (!archive.GetFile(name, data, size)) return L"<missing>";
    return std::wstring(data, data + size);
}

TEST_P(ZebRoundTripTest, PackedArchiveLoadsWithEveryEntry) {
    const auto& c = GetParam();
    const auto code = X86Like(70000, 7);
    const bool bcj2 = c.version != 2;
    std::vector<zebpack::PackFile> files = {
        {L"config\\ini\\config.ini", Bytes("[main]\r\nkey=value\r\n"), false},
        {L"empty.txt", {}, false},
        {L"odd.bin", Bytes("abc"), false},
        {L"bin\\helper.so", code, bcj2},
        {L"bin\\tiny.so", {0xE8, 0x00, 0x01}, bcj2},
        {L"\u00C4rger.txt", Bytes("upper umlaut"), false},
        {L"\u00E4rger.txt", Bytes("lower umlaut"), false},
    };
    std::vector<zebpack::PackString> strings = {{L"IDS_TITLE", L"Title \u05D0"}, {L"Empty", L""}};
    std::vector<zebpack::PackLink> links;
    if (c.version != 4) links = {{L"help", L"link", L"https://example.invalid/", {L"click", L"hover"}}};

    zebpack::PackOptions options;
    options.version = c.version;
    options.compress = c.compress;
    options.dictionarySize = 1u << 20;
    const auto archive = Pack(strings, links, files, options);
    const auto path = root_.Path() / "test.zeb";
    WriteFile(path, archive);

    ZEBFile loaded;
    ASSERT_TRUE(LoadZEBFile(platform::Utf8ToWide(path.string()), loaded));
    EXPECT_EQ(loaded.GetVersion(), c.version);
    EXPECT_EQ(loaded.GetFileCount(), files.size());
    EXPECT_EQ(loaded.GetStringCount(), strings.size());
    for (const auto& f : files) {
        const std::uint8_t* data = nullptr;
        std::uint32_t size = 0;
        ASSERT_TRUE(loaded.GetFile(f.name, data, size)) << platform::WideToUtf8(f.name);
        ASSERT_EQ(size, f.data.size());
        EXPECT_TRUE(size == 0 || std::equal(f.data.begin(), f.data.end(), data)) << platform::WideToUtf8(f.name);
    }
    std::wstring value;
    ASSERT_TRUE(loaded.GetString(L"ids_title", value));
    EXPECT_EQ(value, L"Title \u05D0");
    ASSERT_TRUE(loaded.GetString(L"EMPTY", value));
    EXPECT_EQ(value, L"");
    EXPECT_FALSE(loaded.GetString(L"missing", value));

    // ASCII folds, nothing else does.
    EXPECT_EQ(FileText(loaded, L"CONFIG\\INI\\Config.INI"), L"[main]\r\nkey=value\r\n");
    EXPECT_EQ(FileText(loaded, L"\u00C4RGER.TXT"), L"upper umlaut");
    EXPECT_EQ(FileText(loaded, L"\u00E4rger.txt"), L"lower umlaut");
    EXPECT_EQ(FileText(loaded, L"config/ini/config.ini"), L"<missing>");

    // Entries stay valid when the archive moves.
    ZEBFile moved(std::move(loaded));
    EXPECT_EQ(loaded.GetVersion(), 0);
    EXPECT_EQ(loaded.GetData(), nullptr);
    EXPECT_EQ(FileText(moved, L"odd.bin"), L"abc");
    moved.Close();
    EXPECT_EQ(moved.GetFileCount(), 0u);
    EXPECT_EQ(FileText(moved, L"odd.bin"), L"<missing>");
}

INSTANTIATE_TEST_SUITE_P(Versions, ZebRoundTripTest,
                         ::testing::Values(RoundTripCase{"v2", 2, false}, RoundTripCase{"v3_stored", 3, false},
                                           RoundTripCase{"v3_lzma", 3, true}, RoundTripCase{"v4_stored", 4, false},
                                           RoundTripCase{"v4_lzma", 4, true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ZebLookupTest, NamesTooLongForTheFormatAreNeverFound) {
    platform::testing::TestMachineRoot root;
    zebpack::PackOptions options;
    options.compress = false;
    WriteFile(root.Path() / "a.zeb", Pack({{L"s", L"v"}}, {}, {{L"a", Bytes("x"), false}}, options));
    ZEBFile loaded;
    ASSERT_TRUE(LoadZEBFile(platform::Utf8ToWide((root.Path() / "a.zeb").string()), loaded));
    const std::wstring huge(40000, L'a');
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    std::wstring value;
    EXPECT_FALSE(loaded.GetFile(huge, data, size));
    EXPECT_FALSE(loaded.GetString(huge, value));
}

TEST(ZebLookupTest, ArchiveWithoutStringsAnswersFalse) {
    platform::testing::TestMachineRoot root;
    WriteFile(root.Path() / "a.zeb", Pack({}, {}, {{L"a", Bytes("x"), false}}, {}));
    ZEBFile loaded;
    ASSERT_TRUE(LoadZEBFile(platform::Utf8ToWide((root.Path() / "a.zeb").string()), loaded));
    std::wstring value;
    EXPECT_FALSE(loaded.GetString(L"a", value));
    EXPECT_EQ(FileText(loaded, L"A"), L"x");
}

TEST(ZebPackerTest, RefusesNamesThatFoldAlike) {
    std::vector<std::uint8_t> archive;
    std::string error;
    EXPECT_FALSE(zebpack::ZebPacker::Pack({}, {}, {{L"Dir\\File", {}, false}, {L"dir\\FILE", {}, false}}, {},
                                          BuildSigner(), archive, error));
    EXPECT_NE(error.find("fold alike"), std::string::npos);
    EXPECT_FALSE(zebpack::ZebPacker::Pack({{L"ID", L"1"}, {L"id", L"2"}}, {}, {}, {}, BuildSigner(), archive, error));
    // Non-ASCII letters do not fold: these are two names.
    EXPECT_TRUE(zebpack::ZebPacker::Pack({}, {}, {{L"\u00C4", {}, false}, {L"\u00E4", {}, false}}, {}, BuildSigner(),
                                         archive, error))
        << error;
}

}  // namespace

namespace {

// The archives the build packs beside `install` load with the built-in key.
TEST(ZebBuildArchivesTest, PackedResourceArchivesLoad) {
    const char* bin = std::getenv("QDX_BIN_DIR");
    if (bin == nullptr) GTEST_SKIP() << "QDX_BIN_DIR is not set";
    int found = 0;
    for (const char* name : {"default.zeb", "automation.zeb"}) {
        const auto path = std::filesystem::path(bin) / name;
        if (!std::filesystem::exists(path)) continue;
        ++found;
        Orlix::Internal::v2::ZEBFile archive;
        ASSERT_TRUE(Orlix::Internal::v2::LoadZEBFile(platform::Utf8ToWide(path.string()), archive)) << name;
        EXPECT_EQ(archive.GetVersion(), 4);
        EXPECT_GT(archive.GetFileCount(), 0u);
    }
    if (found == 0) GTEST_SKIP() << "no packed archives in " << bin;
}

}  // namespace
