/*
 * Checks how ReadScriptFile turns a file on disk into wide text, using real files written under
 * the fixture's test root. Write puts exact bytes on disk and returns the path, which the tests
 * pass on as a wide string. The parameterised cases pin down the decoding. The single tests pin
 * down the reads that give empty text, which differ in whether anything is logged; they open the
 * log session before the first read, because they inspect what it captured.
 */
#include "JavaScript/JavaScriptHost/FileUtility.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace script_file_reader_test {
namespace {

using Corvane::Script::ReadScriptFile;

// Matches on a part of a line, so the tests do not depend on what else a log message holds.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

class ScriptFileReader : public ::testing::Test {
protected:
    std::filesystem::path Write(const std::string& name, const std::string& bytes) {
        const auto path = root_.Path() / name;
        // Binary mode keeps "\r\n" and NUL bytes as given. The stream is a temporary that closes
        // at the end of this statement, so the file is complete before the path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    platform::testing::TestMachineRoot root_;
};

struct ContentCase {
    const char* name;
    std::string bytes;
    std::wstring text;
};
class ScriptFileContents : public ScriptFileReader, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(ScriptFileContents, ReadsUtf8UpToTheFirstNul) {
    const auto path = Write("script.js", GetParam().bytes);
    EXPECT_EQ(ReadScriptFile(path.wstring().c_str()), GetParam().text);
}
// In the Utf8 case nine bytes become six characters: C3 A9 is U+00E9 and E2 82 AC is U+20AC. The
// NUL case passes the length 5 explicitly, since a plain literal would already stop at "ab" and
// the file would hold no NUL.
INSTANTIATE_TEST_SUITE_P(
    Files, ScriptFileContents,
    ::testing::Values(ContentCase{"Plain", "var a = 1;\r\n", L"var a = 1;\r\n"},
                      ContentCase{"Utf8", "caf\xC3\xA9 \xE2\x82\xAC", L"caf\u00E9 \u20AC"},
                      ContentCase{"ByteOrderMarkStays", "\xEF\xBB\xBFx", L"\uFEFFx"},
                      ContentCase{"NulEndsTheText", std::string("ab\0cd", 5), L"ab"},
                      ContentCase{"Empty", "", L""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScriptFileReader, MissingFilesAndFoldersGiveNothingAndOnlyAnEmptyPathIsLogged) {
    InstallCore::testing::ThresholdGuard threshold;
    InstallCore::testing::LoggedSession session;
    EXPECT_EQ(ReadScriptFile((root_.Path() / "missing.js").wstring().c_str()), L"");
    EXPECT_EQ(ReadScriptFile(root_.Path().wstring().c_str()), L"");
    // Has to come before the null and empty paths are read: the session keeps the line they log,
    // so the same check further down would fail.
    EXPECT_TRUE(session.Messages().empty());
    EXPECT_EQ(ReadScriptFile(nullptr), L"");
    EXPECT_EQ(ReadScriptFile(L""), L"");
    EXPECT_TRUE(Contains(session.Messages(), "Empty file name was passed"));
}

TEST_F(ScriptFileReader, AFileAboveTheLimitIsNotReadAndIsLogged) {
    InstallCore::testing::ThresholdGuard threshold;
    InstallCore::testing::LoggedSession session;
    const auto path = Write("large.js", "var a;");
    // Sparse: no 64 MiB are written.
    std::filesystem::resize_file(path, Corvane::Script::kMaxScriptFileSize + 1);
    EXPECT_EQ(ReadScriptFile(path.wstring().c_str()), L"");
    // 67108864 is 64 * 1024 * 1024; the file was one byte larger than that.
    EXPECT_TRUE(Contains(session.Messages(), "above the limit of 67108864 bytes"));
    // A file of exactly the limit is accepted. Its six original bytes are followed by zeros, so
    // the first NUL ends the text at "var a;".
    std::filesystem::resize_file(path, Corvane::Script::kMaxScriptFileSize);
    EXPECT_EQ(ReadScriptFile(path.wstring().c_str()), L"var a;");
}

}  // namespace
}  // namespace script_file_reader_test
