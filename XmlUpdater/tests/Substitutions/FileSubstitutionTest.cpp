/*
 * Tests the handlers that answer whether a path exists and which version a file carries. Existence
 * is checked on real files below a temporary root and is expected to log nothing, whatever the
 * answer. The version handler first runs against a scripted reader, so that each failure value can
 * be tied to its log line, and then with its default reader on real files. For the running program
 * the expected version comes from the core library, not from a constant.
 */
#include "XmlUpdater/Substitutions/FileExistsSubstitution.h"
#include "XmlUpdater/Substitutions/FileVersionSubstitution.h"

#include "XmlUpdater/tests/Substitutions/CapturedEngineLog.h"

#include "core_tech/version_info.h"
#include "platform/process/ProcessInfo.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace XMLUpdater::v3 {
namespace {

using testing::CapturedEngineLog;

// When `relative` is set it decides the argument and `argument` is ignored; a null `relative` lets
// the empty string and !UNKNOWN through untouched.
struct ExistsCase {
    const char* name;
    const wchar_t* relative;  // below the machine root; null: the argument is used as it stands
    const wchar_t* argument;
    const wchar_t* answer;
};

class FileExists : public ::testing::TestWithParam<ExistsCase> {};

TEST_P(FileExists, Answers) {
    const ExistsCase& c = GetParam();
    platform::testing::TestMachineRoot root;
    std::filesystem::create_directories(root.Path() / "folder");
    std::ofstream(root.Path() / "folder" / "file.txt") << "x";
    // The target is never created, so the link itself exists but following it finds nothing. The
    // expected FALSE means the handler looks at the target.
    std::filesystem::create_symlink(root.Path() / "gone", root.Path() / "dangling");
    std::wstring argument = c.argument;
    // Joined as strings because the path operator would drop the root in front of a part starting
    // with "/". It also hands backslashes to the handler unconverted.
    if (c.relative != nullptr) argument = platform::Utf8ToWide(root.Path().string()) + c.relative;
    CapturedEngineLog log;
    EXPECT_EQ(CFileExistsSubstitution().Substitute(argument, nullptr), c.answer);
    EXPECT_TRUE(log.Lines().empty()) << log.Dump();
}

// Absence is an ordinary answer here, so even an empty path or the !UNKNOWN left by a failed inner
// call gives FALSE rather than !UNKNOWN. Folders count as existing.
INSTANTIATE_TEST_SUITE_P(Cases, FileExists,
                         ::testing::Values(ExistsCase{"File", L"/folder/file.txt", L"", L"TRUE"},
                                           ExistsCase{"FolderCounts", L"/folder", L"", L"TRUE"},
                                           ExistsCase{"BackslashSeparators", L"\\folder\\file.txt", L"", L"TRUE"},
                                           ExistsCase{"Missing", L"/folder/none.txt", L"", L"FALSE"},
                                           ExistsCase{"DanglingLink", L"/dangling", L"", L"FALSE"},
                                           ExistsCase{"Empty", nullptr, L"", L"FALSE"},
                                           ExistsCase{"Unknown", nullptr, L"!UNKNOWN", L"FALSE"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Answers as told, so each failing step of the version read can be driven.
class ScriptedVersionReader : public IFileVersionReader {
public:
    ScriptedVersionReader(bool succeed, Failure failure, std::array<std::uint16_t, 4> parts)
        : succeed_(succeed), failure_(failure), parts_(parts) {}
    // Sets just one of the two outputs: `parts` on success, `failure` otherwise. The path is
    // ignored, so no file has to exist.
    bool ReadFileVersion(const std::wstring&, std::array<std::uint16_t, 4>& parts, Failure& failure) const override {
        if (succeed_) {
            parts = parts_;
            return true;
        }
        failure = failure_;
        return false;
    }

private:
    bool succeed_;
    Failure failure_;
    std::array<std::uint16_t, 4> parts_;
};

// `failure` has no effect when `succeed` is true, and `parts` has none when it is false; the table
// still fills both.
struct VersionCase {
    const char* name;
    bool succeed;
    IFileVersionReader::Failure failure;
    std::array<std::uint16_t, 4> parts;
    const wchar_t* answer;
    const wchar_t* logLine;
};

class FileVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(FileVersion, Answers) {
    const VersionCase& c = GetParam();
    CapturedEngineLog log;
    CFileVersionSubstitution handler(std::make_shared<ScriptedVersionReader>(c.succeed, c.failure, c.parts));
    // The path is never opened, since the scripted reader ignores it. It matters because the
    // failure messages must repeat it.
    EXPECT_EQ(handler.Substitute(L"/opt/app/setup.exe", nullptr), c.answer);
    if (c.logLine != nullptr) {
        EXPECT_TRUE(log.Has(1, c.logLine)) << log.Dump();
    } else {
        EXPECT_TRUE(log.Lines().empty()) << log.Dump();
    }
}

using F = IFileVersionReader::Failure;
// The parts are joined with dots in order, without padding, up to 65535, the largest 16-bit value.
// The four failure values give the same !UNKNOWN answer, so the log line is the one thing that
// tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileVersion,
    ::testing::Values(
        VersionCase{"FourParts", true, F::InfoSize, {1, 2, 3, 4}, L"1.2.3.4", nullptr},
        VersionCase{"LargestParts", true, F::InfoSize, {65535, 0, 65535, 0}, L"65535.0.65535.0", nullptr},
        VersionCase{"NoVersionResource", false, F::InfoSize, {}, L"!UNKNOWN",
                    L"Unable to get file version info for file: /opt/app/setup.exe"},
        VersionCase{"UnreadableResource", false, F::InfoData, {}, L"!UNKNOWN",
                    L"Unable to get file version data for file: /opt/app/setup.exe"},
        VersionCase{"RootBlockQueryFails", false, F::Query, {}, L"!UNKNOWN",
                    L"VerQueryValue failed for file: /opt/app/setup.exe"},
        VersionCase{"NoFixedInformation", false, F::NoFixedInfo, {}, L"!UNKNOWN",
                    L"Can't read version info for: /opt/app/setup.exe"}),
    [](const auto& info) { return std::string(info.param.name); });

// The core library's reader on real files: our own programs carry their version in an ELF note.
TEST(FileVersionOfFiles, OwnProgramAnswersItsNoteVersion) {
    const std::wstring program = platform::Utf8ToWide(platform::CurrentExecutablePath().string());
    // Asks the core library for the same file's version, so the expectation follows the build and
    // needs no edit when the version changes.
    core_tech::v1::version_string_request request;
    request.kind = static_cast<std::uint32_t>(core_tech::v1::version_string_kind::file_version);
    // The call returns something that tests false on success. The value is checked separately and
    // fatally, because it is read below.
    ASSERT_FALSE(core_tech::v1::get_file_version_strings(program.c_str(), program.size(), &request, 1));
    ASSERT_TRUE(request.value.has_value());
    CapturedEngineLog log;
    EXPECT_EQ(CFileVersionSubstitution().Substitute(program, nullptr), request.value.value());
    EXPECT_TRUE(log.Lines().empty()) << log.Dump();
}

// A text file, the same file with a backslash, a missing file and a folder all have to end in the
// same failure. The message must show the path as passed in, so the backslash form is not
// rewritten there.
TEST(FileVersionOfFiles, FilesWithoutVersionAnswerUnknown) {
    platform::testing::TestMachineRoot root;
    std::ofstream(root.Path() / "notes.txt") << "no version here";
    const std::wstring base = platform::Utf8ToWide(root.Path().string());
    for (const std::wstring& path : {base + L"/notes.txt", base + L"\\notes.txt", base + L"/missing.exe", base}) {
        // Created inside the loop so that each path starts with an empty log, and a failure dump
        // shows that path's lines alone.
        CapturedEngineLog log;
        EXPECT_EQ(CFileVersionSubstitution().Substitute(path, nullptr), L"!UNKNOWN");
        EXPECT_TRUE(log.Has(1, L"Unable to get file version info for file: " + path)) << log.Dump();
    }
}

}  // namespace
}  // namespace XMLUpdater::v3
