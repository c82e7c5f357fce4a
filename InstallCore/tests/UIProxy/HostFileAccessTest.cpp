#include "InstallCore/src/UIProxy/HostFileAccess.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

namespace host_file_access_test {
namespace {

namespace fs = std::filesystem;

// Ids no account of the machine is likely to hold: the host's users and the groups of the files.
constexpr std::uint32_t kTransientUid = 61990;
constexpr std::uint32_t kDesktopUid = 61991;
constexpr std::uint32_t kDesktopGroup = 61992;      // the desktop user's own
constexpr std::uint32_t kSupplementaryGroup = 61993;
constexpr std::uint32_t kOtherGroup = 61994;        // nobody's of the hosts here

// The transient host: its own uid and group, no other group. The desktop user's host: its real groups.
const platform::ProcessCredentials kTransientHost{kTransientUid, kTransientUid, {}};
const platform::ProcessCredentials kDesktopHost{kDesktopUid, kDesktopGroup, {100, kSupplementaryGroup}};

struct AccessCase {
    const char* name;
    const char* file;
    bool runs;
    unsigned mode;
    std::uint32_t group;
    bool transientOpens;
    bool desktopOpens;
};

void PrintTo(const AccessCase& c, std::ostream* out) { *out << c.name; }

// Root's files of the installer's folder, with the mode and group of each case.
const AccessCase kCases[] = {
    // Left as unpacked with umask 027: the group's bits are not the host's.
    {"ProgramOfRootsGroup", "cv-inst-uihost", true, 0750, 0, false, false},
    {"ArchiveOfRootsGroup", "default.zeb", false, 0640, 0, false, false},
    // The desktop user's own group, then one of its other groups: theirs, never a transient uid's.
    {"ProgramOfTheDesktopUsersGroup", "cv-inst-uihost", true, 0750, kDesktopGroup, false, true},
    {"ArchiveOfTheDesktopUsersOtherGroup", "cv-inst-ui.zeb", false, 0640, kSupplementaryGroup, false, true},
    {"ArchiveOfAnotherGroup", "cv-inst-ui.zeb", false, 0640, kOtherGroup, false, false},
    // Others' bits decide for a host outside the group, even where the group's would refuse.
    {"ProgramOpenToOthersOnly", "cv-inst-uihost", true, 0705, kDesktopGroup, true, false},
    {"ArchiveAsShipped", "default.zeb", false, 0644, 0, true, true},
};

class HostFileAccess : public ::testing::TestWithParam<AccessCase> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other groups";
        char pattern[] = "/tmp/qdx-host-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    }
    void TearDown() override {
        std::error_code ignored;
        if (!folder_.empty()) fs::remove_all(folder_, ignored);
    }

    fs::path folder_;
};

// What each host is told: the file named with its mode, owner and group, or nothing where the host may open it.
TEST_P(HostFileAccess, TheFileIsNamedUnlessTheHostMayOpenIt) {
    const AccessCase& c = GetParam();
    const fs::path file = folder_ / c.file;
    std::ofstream(file) << "bytes";
    ASSERT_EQ(::chown(file.c_str(), 0, c.group), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    const std::vector<InstallCore::HostFile> files{{c.file, c.runs}};

    char mode[8] = {};
    std::snprintf(mode, sizeof(mode), "%04o", c.mode);
    const struct {
        const char* host;
        const platform::ProcessCredentials& credentials;
        bool opens;
    } hosts[] = {{"transient", kTransientHost, c.transientOpens}, {"desktop user's", kDesktopHost, c.desktopOpens}};
    for (const auto& host : hosts) {
        SCOPED_TRACE(host.host);
        const std::string told = InstallCore::UnopenableHostFile(folder_, files, host.credentials);
        if (host.opens) {
            EXPECT_EQ(told, "");
            continue;
        }
        EXPECT_EQ(told, "its user (uid " + std::to_string(host.credentials.uid) + ") cannot " +
                            (c.runs ? "run " : "read ") + file.string() + " (mode " + mode +
                            ", owner uid 0, group gid " + std::to_string(c.group) +
                            "): the installer's files must be readable by other users (unpacked with umask 022, as a "
                            "package manager leaves them)");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostFileAccess, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AccessCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace host_file_access_test
