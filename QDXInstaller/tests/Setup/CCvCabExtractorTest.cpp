#include "QDXInstaller/src/Setup/CCvCabExtractor.h"
#include "QDXInstaller/tests/Setup/CabinetBuilder.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace ccv_cab_extractor_test {
namespace {

namespace fs = std::filesystem;
using setup_cabinet_builder::Build;
using setup_cabinet_builder::BuildMszip;
using setup_cabinet_builder::Entry;

class CabExtractorTest : public ::testing::Test {
protected:
    void SetUp() override {
        destination_ = root_.Path() / "destination";
        fs::create_directories(destination_);
        fs::permissions(destination_, fs::perms(0755));
    }

    // Writes the cabinet, expands it into the destination and returns the extractor's verdict.
    bool Expand(const std::vector<std::uint8_t>& cabinet, CCvCabExtractor& extractor) {
        const fs::path file = root_.Path() / "test.cab";
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(cabinet.data()), static_cast<std::streamsize>(cabinet.size()));
        int error = 0;
        const platform::UniqueFd cabinetFd = platform::OpenFileForReading(file, error);
        const platform::UniqueFd folderFd = platform::OpenFolderNoFollow(destination_, error);
        EXPECT_TRUE(cabinetFd && folderFd);
        EXPECT_TRUE(extractor.Create());
        return extractor.Copy(cabinetFd.Get(), folderFd.Get(), file.wstring());
    }

    static std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    static unsigned Mode(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }

    std::size_t CountEntries() const {
        return static_cast<std::size_t>(std::distance(fs::recursive_directory_iterator(root_.Path()),
                                                      fs::recursive_directory_iterator()));
    }

    platform::testing::TestMachineRoot root_;
    fs::path destination_;
};

struct NameCase {
    const char* label;
    std::string storedName;
    std::uint16_t attributes;
    const char* expectedPath;  // relative to the destination, UTF-8
};

class CabExtractorNames : public CabExtractorTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(CabExtractorNames, LandWhereTheNameSays) {
    const NameCase& c = GetParam();
    CCvCabExtractor extractor;
    ASSERT_TRUE(Expand(Build({{c.storedName, "content of " + std::string(c.label), c.attributes}}), extractor))
        << extractor.GetType();
    EXPECT_EQ(Read(destination_ / fs::u8path(c.expectedPath)), "content of " + std::string(c.label));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CabExtractorNames,
    ::testing::Values(NameCase{"plain", "readme.txt", 0x20, "readme.txt"},
                      NameCase{"subfolder", "docs\\guide\\readme.txt", 0x20, "docs/guide/readme.txt"},
                      NameCase{"utf8", "caf\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC.txt", 0xA0, "caf\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC.txt"},
                      NameCase{"cp1252", "caf\xE9 \x80 \x93.txt", 0x20, "caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9C.txt"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

struct RefusedCase {
    const char* label;
    std::string storedName;
    std::uint16_t attributes;
};

class CabExtractorRefusedNames : public CabExtractorTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(CabExtractorRefusedNames, RefuseTheCabinetWithNothingWritten) {
    const RefusedCase& c = GetParam();
    const std::size_t before = CountEntries();
    CCvCabExtractor extractor;
    // A harmless entry first: it must not be written either.
    EXPECT_FALSE(Expand(Build({{"first.txt", "first"}, {c.storedName, "escaped", c.attributes}}), extractor));
    // The decoder itself refuses an empty name as a damaged cabinet; every other name is ours to refuse.
    EXPECT_EQ(extractor.GetType(), c.storedName.empty() ? CCvCabExtractor::kErrorCorruptCabinet
                                                        : CCvCabExtractor::kErrorUserAbort);
    EXPECT_TRUE(fs::is_empty(destination_));
    EXPECT_FALSE(fs::exists(root_.Path() / "escaped.txt"));
    EXPECT_EQ(CountEntries(), before + 1);  // only the cabinet file itself
}

INSTANTIATE_TEST_SUITE_P(
    Table, CabExtractorRefusedNames,
    ::testing::Values(RefusedCase{"parent", "..\\escaped.txt", 0x20}, RefusedCase{"parentSlash", "../escaped.txt", 0x20},
                      RefusedCase{"nestedParent", "docs\\..\\..\\escaped.txt", 0x20},
                      RefusedCase{"absolute", "\\tmp\\escaped.txt", 0x20},
                      RefusedCase{"absoluteSlash", "/tmp/escaped.txt", 0x20},
                      RefusedCase{"drive", "C:\\escaped.txt", 0x20}, RefusedCase{"driveRelative", "C:escaped.txt", 0x20},
                      RefusedCase{"dot", ".\\escaped.txt", 0x20}, RefusedCase{"emptyPart", "docs\\\\escaped.txt", 0x20},
                      RefusedCase{"empty", "", 0x20}, RefusedCase{"badUtf8", "\xC0\xAE\xC0\xAE/escaped.txt", 0xA0},
                      RefusedCase{"unassignedCp1252", "bad\x81.txt", 0x20}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.label); });

TEST_F(CabExtractorTest, TimeAndReadOnlyAttributeAreApplied) {
    Entry readOnly{"locked.txt", "locked", 0x21};
    readOnly.attributes |= CCvCabExtractor::kAttributeUtcTime;
    Entry executableFlag{"tool.sh", "tool", 0x60};
    CCvCabExtractor extractor;
    ASSERT_TRUE(Expand(Build({readOnly, executableFlag}), extractor));
    EXPECT_EQ(Mode(destination_ / "locked.txt"), 0444u);
    // The cabinet's executable flag does not make a program; only the program list does.
    EXPECT_EQ(Mode(destination_ / "tool.sh"), 0644u);
    std::tm utc{};
    utc.tm_year = 120;
    utc.tm_mon = 4;
    utc.tm_mday = 17;
    utc.tm_hour = 10;
    utc.tm_min = 30;
    utc.tm_sec = 20;
    struct stat info {};
    ASSERT_EQ(::stat((destination_ / "locked.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, ::timegm(&utc));
}

TEST_F(CabExtractorTest, AnExistingReadOnlyFileIsReplaced) {
    const fs::path existing = destination_ / "readme.txt";
    std::ofstream(existing) << "old";
    fs::permissions(existing, fs::perms(0444));
    CCvCabExtractor extractor;
    ASSERT_TRUE(Expand(Build({{"readme.txt", "new"}}), extractor));
    EXPECT_EQ(Read(existing), "new");
}

TEST_F(CabExtractorTest, ProgramsOfTheListGetExecutableMode) {
    CCvCabExtractor extractor;
    extractor.SetProgramListName("programs.list");
    ASSERT_TRUE(Expand(Build({{"programs.list", "bin\\tool\ninstall\r\n"},
                              {"install", "#"},
                              {"bin\\tool", "#"},
                              {"bin\\data", "data"}}),
                       extractor));
    EXPECT_EQ(Mode(destination_ / "install"), 0755u);
    EXPECT_EQ(Mode(destination_ / "bin" / "tool"), 0755u);
    EXPECT_EQ(Mode(destination_ / "bin" / "data"), 0644u);
    EXPECT_EQ(Mode(destination_ / "bin"), 0755u);
    EXPECT_FALSE(fs::exists(destination_ / "programs.list"));
}

TEST_F(CabExtractorTest, TheProgramListMayComeAfterThePrograms) {
    CCvCabExtractor extractor;
    extractor.SetProgramListName("programs.list");
    ASSERT_TRUE(Expand(Build({{"install", "#"}, {"readme", "text"}, {"programs.list", "install\n"}}), extractor));
    EXPECT_EQ(Mode(destination_ / "install"), 0755u);
    EXPECT_EQ(Mode(destination_ / "readme"), 0644u);
}

TEST_F(CabExtractorTest, SpannedCabinetsAreRefused) {
    for (const std::uint16_t flags : {setup_cabinet_builder::kFlagNextCabinet, setup_cabinet_builder::kFlagPreviousCabinet}) {
        CCvCabExtractor extractor;
        EXPECT_FALSE(Expand(Build({{"part.txt", "part"}}, flags), extractor)) << flags;
        EXPECT_EQ(extractor.GetErrorText(), L"Application aborted");
        EXPECT_TRUE(fs::is_empty(destination_));
    }
}

TEST_F(CabExtractorTest, BytesThatAreNoCabinetGiveNotACabinet) {
    CCvCabExtractor extractor;
    EXPECT_FALSE(Expand(std::vector<std::uint8_t>(100, 'x'), extractor));
    EXPECT_EQ(extractor.GetType(), CCvCabExtractor::kErrorNotACabinet);
    EXPECT_EQ(extractor.GetErrorText(), L"Not a cabinet");
}

TEST_F(CabExtractorTest, AnMszipCabinetOfTheBuildExpands) {
    std::ifstream in(QDX_SETUP_STANDIN_CAB, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CCvCabExtractor extractor;
    extractor.SetProgramListName("programs.list");
    ASSERT_TRUE(Expand(bytes, extractor)) << extractor.GetType();
    EXPECT_EQ(Mode(destination_ / "install"), 0755u);
    EXPECT_EQ(Read(destination_ / "data" / "readme.txt"), "A file in a subfolder of the stand-in payload.\n");
}

TEST_F(CabExtractorTest, IsCabinetTellsACabinetFromOtherBytes) {
    const fs::path cabinet = root_.Path() / "real.cab";
    const fs::path other = root_.Path() / "other.bin";
    const std::vector<std::uint8_t> bytes = Build({{"a.txt", "a"}});
    std::ofstream(cabinet, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    std::ofstream(other, std::ios::binary) << "MSCF but nothing after it";
    int error = 0;
    const platform::UniqueFd cabinetFd = platform::OpenFileForReading(cabinet, error);
    const platform::UniqueFd otherFd = platform::OpenFileForReading(other, error);
    CCvCabExtractor extractor;
    EXPECT_FALSE(extractor.IsCabinet(cabinetFd.Get()));  // not before Create
    ASSERT_TRUE(extractor.Create());
    EXPECT_TRUE(extractor.IsCabinet(cabinetFd.Get()));
    EXPECT_FALSE(extractor.IsCabinet(otherFd.Get()));
}

// Where Copy reads the cabinet: the bytes in memory (the program's image, its standalone MSZIP blocks inflated on the
// decoding thread) or a descriptor read in pieces (every block through libmspack).
enum class Source { kMemory, kDescriptor };

class CabExtractorSources : public CabExtractorTest, public ::testing::WithParamInterface<Source> {
protected:
    bool ExpandFrom(const std::vector<std::uint8_t>& cabinet, CCvCabExtractor& extractor) {
        if (GetParam() == Source::kDescriptor) return Expand(cabinet, extractor);
        int error = 0;
        const platform::UniqueFd folderFd = platform::OpenFolderNoFollow(destination_, error);
        EXPECT_TRUE(folderFd);
        EXPECT_TRUE(extractor.Create());
        return extractor.Copy(cabinet, folderFd.Get(), L"memory.cab");
    }

    // Text that compresses, different for each seed.
    static std::string Text(std::size_t size, std::uint32_t seed) {
        static const char* const kWords[] = {"cabinet ", "folder ", "block ", "setup ", "payload ", "stream "};
        std::string text;
        text.reserve(size + 8);
        while (text.size() < size) {
            seed = seed * 1103515245u + 12345u;
            text += kWords[(seed >> 16) % 6];
            text += static_cast<char>('a' + (seed >> 8) % 26);
        }
        text.resize(size);
        return text;
    }
};

// Files many times the extractor's buffers, across hundreds of blocks, come out whole, with their modes, from
// either source; the cabinet is opened once.
TEST_P(CabExtractorSources, FilesManyTimesTheBuffersComeOutWhole) {
    const std::size_t big = 8 * CCvCabExtractor::kDecodedBytesInFlight + 4321;
    const std::vector<Entry> entries = {{"programs.list", "bin\\tool\n"},
                                        {"big.bin", Text(big, 1)},
                                        {"bin\\tool", Text(100000, 2)},
                                        {"empty.txt", ""},
                                        {"last.txt", Text(3 * CCvCabExtractor::kDecodedBytesInFlight + 17, 3)}};
    CCvCabExtractor extractor;
    extractor.SetProgramListName("programs.list");
    ASSERT_TRUE(ExpandFrom(BuildMszip(entries), extractor)) << extractor.GetType();
    EXPECT_EQ(extractor.CabinetsOpened(), 1u);
    for (const Entry& entry : entries) {
        if (entry.storedName == "programs.list") continue;
        std::string relative = entry.storedName;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        EXPECT_TRUE(Read(destination_ / relative) == entry.content) << relative;
    }
    EXPECT_FALSE(fs::exists(destination_ / "programs.list"));
    EXPECT_EQ(Mode(destination_ / "bin" / "tool"), 0755u);
    EXPECT_EQ(Mode(destination_ / "big.bin"), 0644u);
}

// A damaged block fails the cabinet from either source with the decoder's error, and no file takes its name.
TEST_P(CabExtractorSources, ADamagedBlockFailsWithNoFileNamed) {
    std::vector<std::uint8_t> cabinet =
        BuildMszip({{"first.bin", Text(300000, 4)}, {"second.bin", Text(200000, 5)}, {"third.txt", "end"}});
    // A byte of the compressed data well inside the folder: the block's checksum no longer holds.
    cabinet[cabinet.size() / 2] ^= 0x5A;
    CCvCabExtractor extractor;
    EXPECT_FALSE(ExpandFrom(cabinet, extractor));
    EXPECT_NE(extractor.GetType(), CCvCabExtractor::kErrorNone);
    EXPECT_TRUE(fs::is_empty(destination_));
}

INSTANTIATE_TEST_SUITE_P(Table, CabExtractorSources, ::testing::Values(Source::kMemory, Source::kDescriptor),
                         [](const ::testing::TestParamInfo<Source>& info) {
                             return std::string(info.param == Source::kMemory ? "memory" : "descriptor");
                         });

TEST(CabExtractorErrorText, NamesEveryCode) {
    const std::pair<int, const wchar_t*> rows[] = {{0, L"No error"}, {1, L"Cabinet not found"}, {2, L"Not a cabinet"},
                                                  {4, L"Corrupt cabinet"}, {8, L"Failure writing to target file"},
                                                  {11, L"Application aborted"}, {12, L"Unknown error"},
                                                  {-1, L"Unknown error"}};
    for (const auto& [code, text] : rows) EXPECT_EQ(CCvCabExtractor::ErrorText(code), text) << code;
}

}  // namespace
}  // namespace ccv_cab_extractor_test
