#include "InstallCore/src/WebView2App/tests/PresenterTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace shipped_deliverables_test {
namespace {

namespace fs = std::filesystem;

// One bulk read: the scan covers every shipped file, hundreds of megabytes in a sanitizer build.
std::string ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    std::string bytes(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// A wide string literal as the library stores it (wchar_t is UTF-32 here).
std::string WideBytes(const std::string& text) {
    std::string bytes;
    for (const char c : text) bytes += std::string{c, '\0', '\0', '\0'};
    return bytes;
}

// The page test driver is built into the presenters' test variants only: the shipped libraries carry neither its
// code nor the name of its machine setting, while the test variants, scanned alike, do.
TEST(ShippedPresenters, CarryNoPageTestDriver) {
    const std::vector<std::pair<std::string, std::string>> markers = {
        {"the driver's code", "PresenterTestDriver"},
        {"the picture handler's name", "qdxTestScreenshot"},
        {"the picture writer", "SnapshotForTesting"},
        {"the driver's message handlers", "AddTestMessageHandler"},
        {"the driver's machine setting", WideBytes("PresenterScript")},
    };
    for (const fs::path& library : presenter_test_support::PathList(QDX_SHIPPED_PRESENTERS)) {
        const std::string bytes = ReadBytes(library);
        ASSERT_GT(bytes.size(), 100000u) << library;
        for (const auto& [what, marker] : markers) {
            EXPECT_EQ(bytes.find(marker), std::string::npos) << library << " carries " << what;
        }
    }
    for (const fs::path& library : presenter_test_support::PathList(QDX_PRESENTER_TEST_VARIANTS)) {
        const std::string bytes = ReadBytes(library);
        ASSERT_GT(bytes.size(), 100000u) << library;
        for (const auto& [what, marker] : markers) {
            EXPECT_NE(bytes.find(marker), std::string::npos) << library << " lacks " << what;
        }
    }
}

// The folder walker's test hook is built into test programs only: no program or library of the build's output
// carries it, while this test program, scanned alike, does.
TEST(ShippedPrograms, CarryNoFolderWalkerTestHook) {
    const char* folder = std::getenv("QDX_BIN_DIR");
    ASSERT_NE(folder, nullptr) << "QDX_BIN_DIR is not set";
    const std::string marker = "SetFolderCheckedHookForTesting";
    std::vector<std::string> scanned;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().extension() == ".debug") continue;
        if (ReadBytes(entry.path()).find(marker) != std::string::npos) ADD_FAILURE() << entry.path() << " carries the hook";
        scanned.push_back(entry.path().filename().string());
    }
    for (const char* program : {"install", "cv-inst-uihost", "cv-inst-ui2.so", "cv-inst-ui.so"}) {
        EXPECT_NE(std::find(scanned.begin(), scanned.end(), program), scanned.end()) << program << " not scanned";
    }
    EXPECT_NE(ReadBytes("/proc/self/exe").find(marker), std::string::npos) << "the test program lacks the hook";
}

}  // namespace
}  // namespace shipped_deliverables_test
