/*
 * Checks how CDirSubstitution turns folder identifiers into paths, using a temporary machine root
 * and controlled environment variables. Most identifiers map to folders below the root, while the
 * X64 ones choose an environment variable by the manager's `plat` variable. The handler is called
 * directly, with the manager serving as the source of `plat`. ScopedVariables must outlive the
 * calls under test, since its destructor restores the environment.
 */
#include "XmlUpdater/Substitutions/DirSubstitution.h"

#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/tests/Substitutions/CapturedEngineLog.h"

#include "platform/process/EnvironmentVariables.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

namespace XMLUpdater::v3 {
namespace {

using testing::CapturedEngineLog;

// Sets process environment variables for one test and puts the previous values back.
class ScopedVariables {
public:
    // The old value is saved before the write, so even a failed write leaves something to restore.
    // The assertion returns from Set alone; the calling test carries on with a recorded failure.
    // An empty optional stands for a variable that is not set.
    void Set(const char* name, const std::optional<std::string>& value) {
        saved_.emplace_back(name, platform::ReadEnvironmentVariable(name));
        ASSERT_TRUE(platform::WriteEnvironmentVariable(name, value));
    }
    // Restores in reverse order so that a name set twice ends with its first value. With A=1, then
    // Set 2 and Set 3, the saved values are 1 and 2; writing 2 and then 1 brings back the
    // original.
    ~ScopedVariables() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            platform::WriteEnvironmentVariable(it->first.c_str(), it->second);
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct DirCase {
    const char* name;
    const wchar_t* plat;  // null: no `plat` variable
    const wchar_t* argument;
    std::wstring answer;  // "$" stands for the machine root
    const wchar_t* logLine;  // level 1, or null for no line
};

// The fixture sets different values for the 64-bit and 32-bit variables, so an answer shows which
// of them was read.
class DirSubstitution : public ::testing::TestWithParam<DirCase> {
protected:
    void SetUp() override {
        // TEMP_DIR is expected to resolve to this folder, and a missing one is a failure, as the
        // last test shows.
        std::filesystem::create_directories(root_.Path() / "tmp");
        variables_.Set("ProgramW6432", std::string("/programs/64"));
        variables_.Set("ProgramFiles", std::string("/programs/32"));
        variables_.Set("CommonProgramW6432", std::string("/programs/64/common"));
        // Deliberately too long for the handler: 300 characters make the OverlongVariable case
        // fail instead of returning a path.
        variables_.Set("CommonProgramFiles", std::string(300, 'c'));
    }

    // Replaces the first "$" alone, which is enough because no case holds two. Text without one
    // comes back unchanged, so log lines can pass through here as well.
    std::wstring Expand(const std::wstring& text) const {
        const std::size_t at = text.find(L'$');
        if (at == std::wstring::npos) return text;
        return text.substr(0, at) + platform::Utf8ToWide(root_.Path().string()) + text.substr(at + 1);
    }

    platform::testing::TestMachineRoot root_;
    ScopedVariables variables_;
};

TEST_P(DirSubstitution, Answers) {
    const DirCase& c = GetParam();
    CSubstitutionManager manager;
    // A null `plat` leaves the variable undefined, which is how the NoPlatform case reaches its
    // error.
    if (c.plat != nullptr) manager.SetVariable(L"plat", c.plat);
    CapturedEngineLog log;
    EXPECT_EQ(CDirSubstitution().Substitute(c.argument, &manager), Expand(c.answer));
    if (c.logLine != nullptr) {
        EXPECT_TRUE(log.Has(1, Expand(c.logLine))) << log.Dump();
    } else {
        EXPECT_TRUE(log.Lines().empty()) << log.Dump();
    }
}

// With plat 64 or ARM64 the X64 identifiers read ProgramW6432 or CommonProgramW6432; with 32 or
// ARM they read ProgramFiles or CommonProgramFiles. That is why CSIDL_PROGRAM_FILESX64 gives
// /programs/64 on ARM64 but /programs/32 on ARM. Several identifiers share one folder: both
// program files forms give $/opt. TEMP_DIR alone ends with a separator, so scripts can append a
// file name directly.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirSubstitution,
    ::testing::Values(
        DirCase{"ProgramData", L"64", L"CSIDL_COMMON_APPDATA", L"$/var/lib", nullptr},
        DirCase{"ProgramFiles", L"64", L"CSIDL_PROGRAM_FILES", L"$/opt", nullptr},
        DirCase{"ProgramFilesX86", L"64", L"CSIDL_PROGRAM_FILESX86", L"$/opt", nullptr},
        DirCase{"Windows", L"64", L"CSIDL_WINDOWS", L"$/usr/lib/qdx-system", nullptr},
        DirCase{"System", L"64", L"CSIDL_SYSTEM", L"$/usr/lib/qdx-system", nullptr},
        DirCase{"SystemX86", L"64", L"CSIDL_SYSTEMX86", L"$/usr/lib/qdx-system", nullptr},
        DirCase{"IdentifiersAreCaseSensitive", L"64", L"csidl_windows", L"!UNKNOWN",
                L"Unknown folder identifier: csidl_windows"},
        DirCase{"UnknownIdentifier", L"64", L"CSIDL_DESKTOP", L"!UNKNOWN", L"Unknown folder identifier: CSIDL_DESKTOP"},
        DirCase{"X64On64", L"64", L"CSIDL_PROGRAM_FILESX64", L"/programs/64", nullptr},
        DirCase{"X64OnArm64", L"ARM64", L"CSIDL_PROGRAM_FILESX64", L"/programs/64", nullptr},
        DirCase{"X64On32", L"32", L"CSIDL_PROGRAM_FILESX64", L"/programs/32", nullptr},
        DirCase{"X64OnArm", L"ARM", L"CSIDL_PROGRAM_FILESX64", L"/programs/32", nullptr},
        DirCase{"CommonX64On64", L"64", L"CSIDL_PROGRAM_FILES_COMMONX64", L"/programs/64/common", nullptr},
        DirCase{"OverlongVariable", L"32", L"CSIDL_PROGRAM_FILES_COMMONX64", L"!UNKNOWN",
                L"GetEnvironmentVariable failed (111)"},
        DirCase{"NoPlatform", nullptr, L"CSIDL_PROGRAM_FILESX64", L"!UNKNOWN", L"Unable to get the platform"},
        DirCase{"TempFolderEndsWithSeparator", L"64", L"TEMP_DIR", L"$/tmp/", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DirSubstitutionEnvironment, MachineValueStandsInForAMissingVariable) {
    platform::testing::TestMachineRoot root;
    ScopedVariables variables;
    // Both variables are unset explicitly, because a value inherited from the environment running
    // the tests would hide the fallback.
    variables.Set("ProgramW6432", std::nullopt);
    variables.Set("CommonProgramW6432", std::nullopt);
    CSubstitutionManager manager;
    manager.SetVariable(L"plat", L"64");
    CapturedEngineLog log;
    EXPECT_EQ(CDirSubstitution().Substitute(L"CSIDL_PROGRAM_FILESX64", &manager),
              platform::Utf8ToWide((root.Path() / "opt").string()));
    // The machine has no value of its own for this one.
    EXPECT_EQ(CDirSubstitution().Substitute(L"CSIDL_PROGRAM_FILES_COMMONX64", &manager), L"!UNKNOWN");
    EXPECT_TRUE(log.Has(1, L"GetEnvironmentVariable failed (203)")) << log.Dump();
}

// A null manager must be handled like a manager without `plat`: same answer, same log line, and no
// dereference.
TEST(DirSubstitutionEnvironment, NoManagerMeansNoPlatform) {
    CapturedEngineLog log;
    EXPECT_EQ(CDirSubstitution().Substitute(L"CSIDL_PROGRAM_FILES_COMMONX64", nullptr), L"!UNKNOWN");
    EXPECT_TRUE(log.Has(1, L"Unable to get the platform")) << log.Dump();
}

TEST(DirSubstitutionTemp, MissingTempFolderIsLogged) {
    platform::testing::TestMachineRoot root;
    // remove_all does not fail when the folder is absent, so this works whether or not the root
    // came with one.
    std::filesystem::remove_all(root.Path() / "tmp");
    CapturedEngineLog log;
    EXPECT_EQ(CDirSubstitution().Substitute(L"TEMP_DIR", nullptr), L"!UNKNOWN");
    ASSERT_EQ(log.Lines().size(), 1u) << log.Dump();
    // Searching with rfind from position 0 tests for a prefix, which leaves the error code at the
    // end of the message open.
    EXPECT_EQ(log.Lines()[0].message.rfind(L"Unable to get temp directory path. Error: ", 0), 0u) << log.Dump();
}

}  // namespace
}  // namespace XMLUpdater::v3
