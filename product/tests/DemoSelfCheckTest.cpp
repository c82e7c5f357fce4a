/*
 * Runs DemoSelfCheck against a small installation laid out for the test and checks what it
 * reports. Each table row creates files under the fixture's machine root, may write install_path
 * and version to the registry, then calls Run once and compares its result with Problems. A
 * failing row must yield exactly one problem, so each row departs from a good installation in one
 * respect.
 */
#include "platform/registry/Registry.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"
#include "product/src/DemoSelfCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace demo_self_check_test {
namespace {

namespace fs = std::filesystem;

// Returns void because ASSERT_EQ needs that; a failed assertion leaves this helper only, and the
// calling test goes on.
void SetString(const wchar_t* name, const std::wstring& value) {
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, L"Software\\Corvane\\QDX", 0, nullptr, 0,
                                       platform::KEY_SET_VALUE | platform::KEY_WOW64_64KEY, nullptr, &key, nullptr),
              platform::ERROR_SUCCESS);
    std::vector<std::uint8_t> data = platform::WideToUtf16LeBytes(value);
    data.push_back(0);
    data.push_back(0);
    ASSERT_EQ(platform::RegSetValueEx(key, name, 0, platform::REG_SZ, data.data(),
                                      static_cast<platform::DWORD>(data.size())),
              platform::ERROR_SUCCESS);
    platform::RegCloseKey(key);
}

struct SelfCheckCase {
    const char* name;
    bool registered;          // install_path written
    const char* installPath;  // relative to the machine root; "%" for the real folder with '\' separators
    const char* version;
    const char* missingFile;  // one of the files laid out beside the program left out, "" for none
    const char* problem;      // the start of the one problem reported, "" when the check passes
};

class DemoSelfCheckTable : public ::testing::TestWithParam<SelfCheckCase> {
protected:
    platform::testing::TestMachineRoot root_;
};

TEST_P(DemoSelfCheckTable, ReportsWhatDoesNotMatchTheInstalledProduct) {
    const SelfCheckCase& c = GetParam();
    const fs::path installed = root_.Path() / "opt/Corvane/QDX";
    fs::create_directories(installed / "bin");
    fs::create_directories(installed / "systemd");
    for (const char* file : {"bin/qdx-demo", "cv-launch", "systemd/qdx-demo.service"}) {
        // An empty missingFile equals none of the three names, so everything is written.
        if (std::string(file) != c.missingFile) std::ofstream(installed / file) << "content";
    }
    if (c.registered) {
        std::string path = std::string(c.installPath) == "%" ? installed.string() : (root_.Path() / c.installPath).string();
        // Spells the same folder the other way, /a/opt as \a\opt, which the check must still
        // accept as a match.
        if (std::string(c.installPath) == "%") std::replace(path.begin(), path.end(), '/', '\\');
        SetString(L"install_path", platform::Utf8ToWide(path));
        SetString(L"version", platform::Utf8ToWide(c.version));
    }

    // The check is given the bin folder, while a matching install_path names its parent.
    QdxDemo::DemoSelfCheck check(installed / "bin", L"25.1.0.1");
    const bool passed = check.Run();
    const std::string problem = std::string(c.problem);
    EXPECT_EQ(passed, problem.empty());
    if (problem.empty()) {
        EXPECT_TRUE(check.Problems().empty());
    } else {
        ASSERT_EQ(check.Problems().size(), 1u);
        // With position 0, rfind can match only at the very start, which makes this a prefix test.
        EXPECT_EQ(check.Problems()[0].rfind(problem, 0), 0u) << check.Problems()[0];
        // Here the full path is known, so the whole message is compared and not just its start.
        if (*c.missingFile != '\0') {
            EXPECT_EQ(check.Problems()[0], "missing " + (installed / c.missingFile).string());
        }
    }
}

// NotRegistered leaves out the version too, yet expects one problem: the absent version must not
// be reported separately.
INSTANTIATE_TEST_SUITE_P(
    Cases, DemoSelfCheckTable,
    ::testing::Values(
        SelfCheckCase{"Installed", true, "opt/Corvane/QDX", "25.1.0.1", "", ""},
        SelfCheckCase{"BackslashesInTheRegistryPath", true, "%", "25.1.0.1", "", ""},
        SelfCheckCase{"NotRegistered", false, "", "", "", "the product key has no install_path"},
        SelfCheckCase{"RegisteredElsewhere", true, "opt/Other", "25.1.0.1", "", "install_path "},
        SelfCheckCase{"OtherVersion", true, "opt/Corvane/QDX", "24.0.0.1", "", "registered version 24.0.0.1"},
        SelfCheckCase{"UnitFileMissing", true, "opt/Corvane/QDX", "25.1.0.1", "systemd/qdx-demo.service", "missing "},
        SelfCheckCase{"LauncherMissing", true, "opt/Corvane/QDX", "25.1.0.1", "cv-launch", "missing "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace demo_self_check_test
