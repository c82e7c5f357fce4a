#include "platform/DesktopUser.h"

#include "platform/EnvironmentVariables.h"
#include "platform/UserCredentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform {
namespace desktop_user_test {
namespace {

using ::testing::Contains;
using ::testing::Not;
using ::testing::Pair;

// Sets variables for one test and puts the old values back.
class ScopedVariables {
public:
    void Set(const char* name, std::optional<std::string> value) {
        saved_.emplace_back(name, ReadEnvironmentVariable(name));
        WriteEnvironmentVariable(name, value);
    }
    ~ScopedVariables() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) WriteEnvironmentVariable(it->first.c_str(), it->second);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct SudoCase {
    const char* name;
    const char* sudoUid;
    const char* sudoGid;
    const char* pkexecUid;
    std::uint32_t uid;
    std::uint32_t gid;
};

class DesktopUserFromElevation : public ::testing::TestWithParam<SudoCase> {};

TEST_P(DesktopUserFromElevation, TheUserWhoElevatedIsTheDesktopUser) {
    if (!IsPrivileged()) GTEST_SKIP() << "only a root process looks for the desktop user";
    const SudoCase& c = GetParam();
    ScopedVariables variables;
    variables.Set("SUDO_UID", c.sudoUid != nullptr ? std::optional<std::string>(c.sudoUid) : std::nullopt);
    variables.Set("SUDO_GID", c.sudoGid != nullptr ? std::optional<std::string>(c.sudoGid) : std::nullopt);
    variables.Set("PKEXEC_UID", c.pkexecUid != nullptr ? std::optional<std::string>(c.pkexecUid) : std::nullopt);
    const std::optional<DesktopUser> user = FindDesktopUser();
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->credentials.uid, c.uid);
    EXPECT_EQ(user->credentials.gid, c.gid);
    EXPECT_THAT(user->credentials.groups, Contains(c.gid));
    EXPECT_THAT(user->credentials.groups, Not(Contains(0u)));
}

INSTANTIATE_TEST_SUITE_P(Cases, DesktopUserFromElevation,
                         ::testing::Values(SudoCase{"Sudo", "65534", "65534", nullptr, 65534, 65534},
                                           SudoCase{"SudoGroupFromTheAccount", "65534", nullptr, nullptr, 65534,
                                                    65534},
                                           SudoCase{"Pkexec", nullptr, nullptr, "65534", 65534, 65534},
                                           SudoCase{"UnknownUserOwnGroup", "4242", "4242", nullptr, 4242, 4242}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DesktopUser, TheEnvironmentHoldsOnlyTheDesktopsVariablesAndTheUsersHome) {
    ScopedVariables variables;
    variables.Set("DISPLAY", ":7");
    variables.Set("LC_TIME", "C.UTF-8");
    variables.Set("LD_PRELOAD", "/tmp/evil.so");
    variables.Set("PATH", "/usr/bin");
    variables.Set("QDX_MACHINE_ROOT", "/tmp/root");
    DesktopUser user;
    user.name = "desk";
    user.home = "/home/desk";
    const auto environment = DesktopEnvironment(user);
    EXPECT_THAT(environment, Contains(Pair("DISPLAY", ":7")));
    EXPECT_THAT(environment, Contains(Pair("LC_TIME", "C.UTF-8")));
    EXPECT_THAT(environment, Contains(Pair("QDX_MACHINE_ROOT", "/tmp/root")));
    EXPECT_THAT(environment, Contains(Pair("HOME", "/home/desk")));
    EXPECT_THAT(environment, Contains(Pair("USER", "desk")));
    for (const auto& [name, value] : environment) {
        EXPECT_NE(name, "LD_PRELOAD");
        EXPECT_NE(name, "PATH");
    }
}

}  // namespace
}  // namespace desktop_user_test
}  // namespace platform
