/*
 * Checks what content parsing and folder searches write to the log, since a skipped row or folder
 * shows up there and not as an error. Each test makes its call first and then looks through the
 * messages the session collected. The texts are matched word for word, so rewording a log line
 * means changing it here too.
 */
#include "cv-av-sig-lib/trust/content_cab.h"
#include "cv-av-sig-lib/trust/content_text.h"

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ctp::trust {
namespace {

// Looks for a part of a line, so whatever the logger puts around the message does not matter.
bool HasLineContaining(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

class ContentLog : public ::testing::Test {
protected:
    // Runs before every test, so messages written only at the verbose level are recorded as well.
    void SetUp() override { log_enable_verbose(); }

    // Members are destroyed in reverse order, so session_ ends before thresholds_.
    InstallCore::testing::ThresholdGuard thresholds_;
    InstallCore::testing::LoggedSession session_;
};

TEST_F(ContentLog, SkippedElementIsLoggedWithNameKindAndHash) {
    // Kind 4 lies outside 0 to 3, and "abcd" is only two bytes, no known digest size. The row is
    // dropped, but the parse as a whole must succeed.
    const std::string text = R"({"certs": [{"type": 4, "hash": "abcd", "name": "odd one"}]})";
    ASSERT_TRUE(content_from_string({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    EXPECT_TRUE(HasLineContaining(session_.Messages(),
                                  "unknown cert and/or hash, name: odd one, cert_type: 4, hash: abcd... "
                                  "continue parsing..."));
}

TEST_F(ContentLog, FolderSearchExplainsEachEntry) {
    const auto root = session_.Root().Path() / "av-trust";
    // One item for each outcome: a folder with an unusable name, a usable one and a plain file.
    // With a single candidate, the listing order cannot change the result.
    std::filesystem::create_directories(root / "abc");
    std::filesystem::create_directories(root / "2.1");
    std::ofstream(root / "note.txt") << "x";
    const auto found = find_latest_content_folder(platform::Utf8ToWide(root.string()));
    ASSERT_TRUE(found);
    const auto lines = session_.Messages();
    EXPECT_TRUE(HasLineContaining(lines, "[trust] looking for trust content in: '" + root.string() + "'"));
    EXPECT_TRUE(HasLineContaining(lines, "[trust] skip non-directory item: '" + (root / "note.txt").string() + "'"));
    EXPECT_TRUE(HasLineContaining(lines, "ignoring folder: '" + (root / "abc").string() +
                                             "' that is not in the correct format"));
    EXPECT_TRUE(HasLineContaining(lines, "[trust] latest content version folder: '" + (root / "2.1").string() + "'"));
}

TEST_F(ContentLog, MissingCabinetIsReportedAndAbsorbed) {
    // The folder exists but is empty, so both searches fail for lack of content and not for lack
    // of a folder.
    const auto folder = session_.Root().Path() / "empty";
    std::filesystem::create_directories(folder);
    ASSERT_FALSE(find_cab_in_folder(platform::Utf8ToWide(folder.string())));
    EXPECT_FALSE(find_latest_content_folder(platform::Utf8ToWide(folder.string())));
    const auto lines = session_.Messages();
    EXPECT_TRUE(HasLineContaining(lines, "no content at '" + (folder / "cv-av-trust.cab").string() + "'"));
    EXPECT_TRUE(HasLineContaining(lines, "no av-trust version folder found"));
}

}  // namespace
}  // namespace ctp::trust
