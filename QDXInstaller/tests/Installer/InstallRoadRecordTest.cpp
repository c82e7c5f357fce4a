/*
 * Puts something other than a regular file at the road record's path and checks that reading or
 * removing it fails with the exact log message. Each case supplies the obstacle, the call to make
 * and the expected line; one parameterised body runs them all inside its own logging session.
 */
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "QDXInstaller/src/Installer/InstallRoadRecord.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace install_road_record_test {
namespace {

namespace fs = std::filesystem;
using Installer::InstallRoadRecord;

struct RecordFailureCase {
    const char* name;
    std::function<void(const fs::path& record)> arrange;
    bool remove;       // false: read the record
    std::string line;  // with the record's path as $
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as the struct's raw bytes.
void PrintTo(const RecordFailureCase& c, std::ostream* out) { *out << c.name; }

class RecordFailure : public ::testing::TestWithParam<RecordFailureCase> {};

// A record that cannot be opened or removed is logged with the error's text, never a bare errno.
TEST_P(RecordFailure, IsLoggedWithTheErrorsText) {
    const RecordFailureCase& c = GetParam();
    InstallCore::testing::LoggedSession session;
    // Folders only root may change, whatever the caller's umask: the walk to the record takes no other.
    fs::create_directories(InstallRoadRecord::Folder());
    const fs::path root = session.Root().Path();
    // Stops before the session's root, which must be an ancestor of the folder: the parent of "/"
    // is "/" again, so otherwise the loop would not end.
    for (fs::path folder = InstallRoadRecord::Folder(); folder != root; folder = folder.parent_path()) {
        fs::permissions(folder, fs::perms(0755));
    }
    const fs::path record = InstallRoadRecord::Folder() / InstallRoadRecord::kFileName;
    // Runs after the folders exist, because creating a link or a single directory needs its
    // parent.
    c.arrange(record);

    if (c.remove) {
        EXPECT_FALSE(InstallRoadRecord::Remove());
    } else {
        EXPECT_FALSE(InstallRoadRecord::Read());
    }

    std::string line = c.line;
    if (const std::size_t at = line.find('$'); at != std::string::npos) line.replace(at, 1, record.string());
    // Contains with a plain string compares whole messages, so extra text around the line fails
    // the test.
    EXPECT_THAT(session.Messages(), ::testing::Contains(line));
}

// The link's target is never created, so following it would report a missing file instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordFailure,
    ::testing::Values(
        RecordFailureCase{
            "ReadThroughALink",
            [](const fs::path& record) { fs::create_symlink(record.parent_path() / "elsewhere", record); }, false,
            "Couldn't open the installation road record. Error: Too many levels of symbolic links"},
        RecordFailureCase{"ReadAFolder", [](const fs::path& record) { fs::create_directory(record); }, false,
                          "Couldn't open the installation road record. Error: Is a directory"},
        RecordFailureCase{"RemoveAFolder", [](const fs::path& record) { fs::create_directory(record); }, true,
                          "Failed to remove the installation road record $. Error: Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace install_road_record_test
