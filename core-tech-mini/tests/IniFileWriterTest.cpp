#include "core-tech-mini/Ini/IniFileWriter.h"

#include "platform/filesystem/AtomicFile.h"
#include "platform/testing/FileInspection.h"
#include "platform/testing/FileSizeLimit.h"
#include "platform/testing/ScopedUserLocale.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace CoreTech_mini {
namespace {

namespace fs = std::filesystem;
using platform::testing::FileContent;
using platform::testing::LinkStatus;

class IniFileWriterTest : public ::testing::Test {
protected:
    fs::path Profile() const { return root_.Path() / "profile.ini"; }
    std::wstring ProfileText() const { return platform::Utf8ToWide(Profile().native()); }

    platform::testing::TestMachineRoot root_;
};

// A profile that cannot be written whole (here: the disk is full half-way) stays exactly as it was.
TEST_F(IniFileWriterTest, AWriteThatFailsPartWayKeepsTheOldProfile) {
    const std::wstring key(200, L'k');
    const std::string old = "[s]\r\n" + platform::WideToUtf8(key) + "=1\r\n";
    std::ofstream(Profile(), std::ios::binary) << old;
    {
        platform::testing::FileSizeLimit limit(old.size());
        EXPECT_FALSE(WriteIniValue(ProfileText(), L"s", key, L"22222"));
    }
    EXPECT_EQ(FileContent(Profile()), old);
    for (const auto& entry : fs::directory_iterator(root_.Path())) {
        EXPECT_FALSE(platform::IsAtomicFileTemporary(entry.path().filename().native(), "profile.ini"))
            << entry.path();
    }
}

// In a process that has set the user's locale (the windowed ones have), section and key names still match only
// when they differ in ASCII case alone: U+0130 is no "i" and U+212A no "k".
TEST_F(IniFileWriterTest, NamesIgnoreOnlyAsciiCaseWhateverTheProcessLocale) {
    platform::testing::ScopedUserLocale locale;
    ASSERT_TRUE(locale.Active());
    std::ofstream(Profile(), std::ios::binary) << "[list]\r\nkey=1\r\n";
    ASSERT_TRUE(WriteIniValue(ProfileText(), L"LIST", L"KEY", L"2"));
    ASSERT_TRUE(WriteIniValue(ProfileText(), L"list", L"\u212Aey", L"3"));
    ASSERT_TRUE(WriteIniValue(ProfileText(), L"L\u0130ST", L"key", L"4"));
    EXPECT_EQ(FileContent(Profile()), "[list]\r\nKEY=2\r\n\xE2\x84\xAA" "ey=3\r\n[L\xC4\xB0ST]\r\nkey=4\r\n");
}

TEST_F(IniFileWriterTest, ALinkAtTheProfileIsReplacedNotWrittenThrough) {
    const fs::path victim = root_.Path() / "victim";
    std::ofstream(victim, std::ios::binary) << "[other]\r\nx=1\r\n";
    fs::create_symlink(victim, Profile());
    ASSERT_TRUE(WriteIniValue(ProfileText(), L"s", L"k", L"v"));
    EXPECT_EQ(FileContent(victim), "[other]\r\nx=1\r\n");
    EXPECT_FALSE(fs::is_symlink(Profile()));
    EXPECT_EQ(FileContent(Profile()), "[other]\r\nx=1\r\n[s]\r\nk=v\r\n");
}

TEST_F(IniFileWriterTest, TheRewrittenProfileKeepsItsModeAndOwner) {
    std::ofstream(Profile(), std::ios::binary) << "[s]\r\nk=1\r\n";
    ASSERT_EQ(::chmod(Profile().c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(Profile().c_str(), 65534, 65534), 0);
    }
    ASSERT_TRUE(WriteIniValue(ProfileText(), L"s", L"k", L"2"));
    EXPECT_EQ(FileContent(Profile()), "[s]\r\nk=2\r\n");
    EXPECT_EQ(LinkStatus(Profile()).st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(LinkStatus(Profile()).st_uid, 65534u);
    }
}

}  // namespace
}  // namespace CoreTech_mini
