/*
 * Checks the two content substitutions against real files: one takes a version out of a file's
 * first bytes, the other returns a file's digest for an "algorithm@path" argument. Each file case
 * writes its fixture below the test log's root folder, passes the widened path to Substitute and
 * compares the text that comes back. Failures come back as "!UNKNOWN" rather than as exceptions,
 * so several tests also read the captured log to tell which step gave up.
 */
#include "AnalyticsCore/Content/HashSubstitution.h"
#include "AnalyticsCore/Content/TxtVerSubstitution.h"
#include "AnalyticsCore/tests/Support/AnalyticsTestLog.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace substitutions_test {
namespace {

namespace fs = std::filesystem;
using Orlix::Analytics::CHashSubstitution;
using Orlix::Analytics::CTxtVerSubstitution;

std::wstring Wide(const fs::path& path) { return platform::Utf8ToWide(path.string()); }

// The stream is closed when the function returns, so the content is on disk before a caller reads
// it. Binary mode and the std::string insertion keep "\r\n" and zero bytes as given.
fs::path WriteFile(const fs::path& folder, const std::string& name, const std::string& content) {
    fs::create_directories(folder);
    const fs::path file = folder / name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    return file;
}

struct TxtVerCase {
    // Becomes the test's name suffix, so it must be unique in its suite and hold only letters and
    // digits.
    const char* name;
    std::string content;
    std::wstring expected;
    const char* logLine;  // expected log line, or null
};

class TxtVer : public ::testing::TestWithParam<TxtVerCase> {};

TEST_P(TxtVer, FindsTheVersionInTheHead) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    const fs::path file = WriteFile(log.Root().Path() / "fixtures", "rules.js", GetParam().content);
    CTxtVerSubstitution substitution;
    EXPECT_EQ(substitution.Substitute(Wide(file), nullptr), GetParam().expected);
    if (GetParam().logLine != nullptr) {
        EXPECT_TRUE(log.Has(GetParam().logLine)) << log.Dump();
    }
}

// Two cases bracket the head size: after 1000 filler bytes the key and "9.9" end at byte 1016 and
// the closing blank is byte 1017, which is found; after 1023 the key would end at byte 1036, which
// is not. The zero-byte case passes its length of 20, since without it the string would stop at
// "ab" and hold no key. A blank right after the key gives an empty version, not "!UNKNOWN".
INSTANTIATE_TEST_SUITE_P(
    Files, TxtVer,
    ::testing::Values(
        TxtVerCase{"FirstLine", "// $FileVersion=1.2.3 \r\nvar x = 1;\r\n", L"1.2.3", nullptr},
        TxtVerCase{"NoTrailingBlankAtTheEnd", "var x;\n// $FileVersion=1.2.3", L"!UNKNOWN",
                   "failed to find the end of the file version"},
        TxtVerCase{"BlankRightAfterTheKey", "$FileVersion= 4.5", L"", nullptr},
        TxtVerCase{"KeyBeyondTheHead", std::string(1023, 'x') + "$FileVersion=9.9 ", L"!UNKNOWN",
                   "failed to find file version key"},
        TxtVerCase{"KeyEndingExactlyInTheHead", std::string(1000, 'x') + "$FileVersion=9.9 tail", L"9.9", nullptr},
        TxtVerCase{"ZeroByteEndsTheText", std::string("ab\0$FileVersion=1.0 ", 20), L"!UNKNOWN",
                   "failed to find file version key"},
        TxtVerCase{"KeyIsCaseSensitive", "$fileversion=1.0 ", L"!UNKNOWN", "failed to find file version key"},
        TxtVerCase{"BytesWidenedOneByOne", "$FileVersion=1\xe9 ", std::wstring(L"1") + wchar_t(0xe9), nullptr},
        TxtVerCase{"Empty", "", L"!UNKNOWN", "failed to find file version key"}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST can share the name because the parameterised suite is registered as "Files/TxtVer".
TEST(TxtVer, MissingFileIsUnknownWithALogLine) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    const fs::path missing = log.Root().Path() / "no-such.js";
    EXPECT_EQ(CTxtVerSubstitution().Substitute(Wide(missing), nullptr), L"!UNKNOWN");
    EXPECT_TRUE(log.Has("failed to open file: " + missing.string() + " with error code")) << log.Dump();
}

struct HashCase {
    const char* name;
    std::string content;
    std::wstring argumentPrefix;  // before the path
    std::wstring expected;
};

class Hash : public ::testing::TestWithParam<HashCase> {};

TEST_P(Hash, DigestsTheWholeFile) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    // The "@" in the file name puts a second delimiter in the argument, so the cases pass only if
    // the algorithm ends at the first one.
    const fs::path file = WriteFile(log.Root().Path() / "fixtures", "a@b.bin", GetParam().content);
    EXPECT_EQ(CHashSubstitution().Substitute(GetParam().argumentPrefix + Wide(file), nullptr), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Hash,
    ::testing::Values(HashCase{"Empty", "", L"MD5@", L"d41d8cd98f00b204e9800998ecf8427e"},
                      HashCase{"Abc", "abc", L"MD5@", L"900150983cd24fb0d6963f7d28e17f72"},
                      HashCase{"LargerThanOneRead", std::string(200000, 'q'), L"MD5@",
                               L"8dd65c27fcb847be3b404c0a49f71e81"},
                      HashCase{"LowerCaseAlgorithm", "abc", L"md5@", L"!UNKNOWN"},
                      HashCase{"OtherAlgorithm", "abc", L"SHA256@", L"!UNKNOWN"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hash, ArgumentsWithoutDelimiterOrFileAreUnknown) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    EXPECT_EQ(CHashSubstitution().Substitute(L"", nullptr), L"!UNKNOWN");
    EXPECT_EQ(CHashSubstitution().Substitute(L"MD5", nullptr), L"!UNKNOWN");
    EXPECT_EQ(CHashSubstitution().Substitute(L"MD5@" + Wide(log.Root().Path() / "none"), nullptr), L"!UNKNOWN");
    // Exactly two: the empty argument and "MD5" lack the delimiter, while the third has it and
    // fails at opening the file.
    EXPECT_EQ(log.Count("Delimiter character not found"), 2) << log.Dump();
    EXPECT_TRUE(log.Has("failed to open file:")) << log.Dump();
}

}  // namespace
}  // namespace substitutions_test
