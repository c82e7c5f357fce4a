/*
 * Checks who counts as the desktop user when a root process was started through sudo or pkexec,
 * and which environment variables reach the programs run for that user. The tests change the real
 * variables of the test process through ScopedVariables, ask for a user or an environment, and
 * compare the returned name and value pairs. Since those variables are shared by the whole
 * process, each test that sets them keeps its ScopedVariables object alive to its end. Cases that
 * need root are skipped without it.
 */
#include "platform/processlist/DesktopUser.h"

#include "platform/process/EnvironmentVariables.h"
#include "platform/processlist/UserCredentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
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
    // The old value must be read before the write, or the destructor would restore the test's own
    // value. An empty optional is how the tests ask for a variable to be absent.
    void Set(const char* name, std::optional<std::string> value) {
        saved_.emplace_back(name, ReadEnvironmentVariable(name));
        WriteEnvironmentVariable(name, value);
    }
    // Restores newest first, so a name set twice ends at its first value: if X was 0 and is set to
    // 1 and then 2, the list holds 0 and 1, and writing 1 then 0 leaves 0. Forward order would
    // leave 1.
    ~ScopedVariables() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) WriteEnvironmentVariable(it->first.c_str(), it->second);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A null pointer means the variable is unset, which is not the same as set to an empty string. The
// uid and gid are the expected result.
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
    // All three variables are written in every row, the unused ones as absent. Tests run through
    // sudo inherit its SUDO_UID and SUDO_GID, which would otherwise mix into the Pkexec row.
    variables.Set("SUDO_UID", c.sudoUid != nullptr ? std::optional<std::string>(c.sudoUid) : std::nullopt);
    variables.Set("SUDO_GID", c.sudoGid != nullptr ? std::optional<std::string>(c.sudoGid) : std::nullopt);
    variables.Set("PKEXEC_UID", c.pkexecUid != nullptr ? std::optional<std::string>(c.pkexecUid) : std::nullopt);
    const std::optional<DesktopUser> user = FindDesktopUser();
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->credentials.uid, c.uid);
    EXPECT_EQ(user->credentials.gid, c.gid);
    EXPECT_THAT(user->credentials.groups, Contains(c.gid));
    // Root's group 0 must not remain in the list, or a program given these credentials would keep
    // root's group access.
    EXPECT_THAT(user->credentials.groups, Not(Contains(0u)));
}

// Where SUDO_GID is null the gid has to come from the account, so two rows rely on the machine
// having uid 65534 with primary group 65534. If there is no account 4242, the last row's gid can
// only come from SUDO_GID.
INSTANTIATE_TEST_SUITE_P(Cases, DesktopUserFromElevation,
                         ::testing::Values(SudoCase{"Sudo", "65534", "65534", nullptr, 65534, 65534},
                                           SudoCase{"SudoGroupFromTheAccount", "65534", nullptr, nullptr, 65534,
                                                    65534},
                                           SudoCase{"Pkexec", nullptr, nullptr, "65534", 65534, 65534},
                                           SudoCase{"UnknownUserOwnGroup", "4242", "4242", nullptr, 4242, 4242}),
                         [](const auto& info) { return std::string(info.param.name); });

// HOME and USER are expected from the DesktopUser fields, not from the variables of the calling
// process.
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
    // Compares names alone, so a PATH with any value fails, not just the one set above.
    for (const auto& [name, value] : environment) {
        EXPECT_NE(name, "LD_PRELOAD");
        EXPECT_NE(name, "PATH");
    }
}

// The expected answer holds for both the name check and the environment built from it, so the two
// cannot drift apart.
struct VariableCase {
    const char* name;
    bool passed;
};

class DesktopVariables : public ::testing::TestWithParam<VariableCase> {};

// Display scaling, theme and the settings' places reach the desktop's programs; nothing that loads code does.
TEST_P(DesktopVariables, AnExactListPassesNothingThatLoadsCode) {
    const VariableCase& c = GetParam();
    EXPECT_EQ(IsDesktopVariable(c.name), c.passed) << c.name;
    ScopedVariables variables;
    variables.Set(c.name, "value-of-" + std::string(c.name));
    // No user is given here, and WAYLAND_DISPLAY is expected to pass. DesktopUserSession covers
    // the stricter rule that applies once a user is known.
    const auto environment = DesktopEnvironment(std::nullopt);
    // The value is made from the name, so a match proves that this variable came through
    // unchanged; another value under the same name would not count.
    const bool found = std::find(environment.begin(), environment.end(),
                                 std::pair<std::string, std::string>(c.name, "value-of-" + std::string(c.name))) !=
                       environment.end();
    EXPECT_EQ(found, c.passed) << c.name;
}

// GDK_SCALE_EXTRA guards against prefix matching: it begins with the accepted GDK_SCALE and must
// still be refused. XDG_DATA_HOME is refused although XDG_DATA_DIRS passes, so a new name needs
// its own row.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopVariables,
    ::testing::Values(VariableCase{"DISPLAY", true}, VariableCase{"WAYLAND_DISPLAY", true},
                      VariableCase{"XAUTHORITY", true}, VariableCase{"LANG", true}, VariableCase{"LC_ALL", true},
                      VariableCase{"GDK_SCALE", true}, VariableCase{"GDK_DPI_SCALE", true},
                      VariableCase{"GTK_THEME", true}, VariableCase{"GSETTINGS_BACKEND", true},
                      VariableCase{"XDG_CONFIG_HOME", true}, VariableCase{"XDG_CONFIG_DIRS", true},
                      VariableCase{"XDG_DATA_DIRS", true}, VariableCase{"GTK_MODULES", false},
                      VariableCase{"GTK3_MODULES", false}, VariableCase{"GTK_PATH", false},
                      VariableCase{"GIO_EXTRA_MODULES", false}, VariableCase{"GDK_PIXBUF_MODULE_FILE", false},
                      VariableCase{"LD_PRELOAD", false}, VariableCase{"LD_LIBRARY_PATH", false},
                      VariableCase{"LD_AUDIT", false}, VariableCase{"GDK_SCALE_EXTRA", false},
                      VariableCase{"PATH", false}, VariableCase{"XDG_DATA_HOME", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The first argument becomes HOME and the second USER. DISPLAY and scaling still pass, but root's
// X authority file, Wayland display, runtime folder and bus address must not appear under any
// value.
TEST(DesktopUser, AProgramOfItsOwnAccountGetsNoneOfRootsSessionVariables) {
    ScopedVariables variables;
    variables.Set("DISPLAY", ":7");
    variables.Set("XAUTHORITY", "/root/.Xauthority");
    variables.Set("WAYLAND_DISPLAY", "wayland-0");
    variables.Set("XDG_RUNTIME_DIR", "/run/user/0");
    variables.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus");
    variables.Set("GDK_SCALE", "2");
    const auto environment = IsolatedDesktopEnvironment("/run/qdx/uihost/61200-ab", "61200");
    EXPECT_THAT(environment, Contains(Pair("DISPLAY", ":7")));
    EXPECT_THAT(environment, Contains(Pair("GDK_SCALE", "2")));
    EXPECT_THAT(environment, Contains(Pair("HOME", "/run/qdx/uihost/61200-ab")));
    EXPECT_THAT(environment, Contains(Pair("USER", "61200")));
    for (const auto& [name, value] : environment) {
        for (const char* rootOnly : {"XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
            EXPECT_NE(name, rootOnly);
        }
    }
}

// Root's session variables reach the desktop user's programs only when the runtime folder they came with is the
// user's: a folder of root's, or the user's folder reached through a link, takes the compositor and bus with it.
enum class RuntimeFolder { Users, Roots, LinkToUsers, LinkToUsersWithASlash, Unset };

// The three session variables stand or fall together: passes expects all of them with their
// values, and otherwise none may appear.
struct SessionCase {
    const char* name;
    RuntimeFolder folder;
    bool passes;
};

class DesktopUserSession : public ::testing::TestWithParam<SessionCase> {};

TEST_P(DesktopUserSession, PassesOnlyWithTheUsersOwnRuntimeFolder) {
    if (!IsPrivileged()) GTEST_SKIP() << "needs root to give a folder to another user";
    const SessionCase& c = GetParam();
    constexpr std::uint32_t kUser = 61987;  // no account, so no /run/user folder of its own either
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array, and
    // the path is built from it only after the call.
    char pattern[] = "/tmp/qdx-session-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path base(pattern);
    const std::filesystem::path users = base / "users";
    const std::filesystem::path roots = base / "roots";
    std::filesystem::create_directory(users);
    std::filesystem::create_directory(roots);
    // Ownership is the only difference between the two folders: this one goes to the user, while
    // roots keeps the root owner that created it.
    ASSERT_EQ(::chown(users.c_str(), kUser, kUser), 0);
    std::filesystem::create_directory_symlink(users, base / "link");
    // The trailing slash matters: on Linux "link/" resolves to the folder behind the link, so a
    // check that looks only at the last part of the path would see a folder the user owns. Both
    // spellings must be refused.
    const std::filesystem::path named = c.folder == RuntimeFolder::Users         ? users
                                        : c.folder == RuntimeFolder::Roots       ? roots
                                        : c.folder == RuntimeFolder::LinkToUsers ? base / "link"
                                        : c.folder == RuntimeFolder::LinkToUsersWithASlash ? base / "link/"
                                                                                           : std::filesystem::path();

    ScopedVariables variables;
    variables.Set("XDG_RUNTIME_DIR", named.empty() ? std::nullopt : std::optional<std::string>(named.string()));
    variables.Set("WAYLAND_DISPLAY", "wayland-0");
    // With no runtime folder this is still set, to "unix:path=/bus", so the NoFolder row shows
    // that a bus address without its folder is dropped as well.
    variables.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + named.string() + "/bus");
    variables.Set("DISPLAY", ":7");
    DesktopUser user;
    user.credentials = ProcessCredentials{kUser, kUser, {kUser}};
    user.name = std::to_string(kUser);
    const auto environment = DesktopEnvironment(user);
    // Must follow DesktopEnvironment, which needs the folders in place to judge their owner.
    // Removing them before the checks is fine because the result already holds its own strings.
    // remove_all deletes the link itself and does not follow it.
    std::filesystem::remove_all(base);

    // DISPLAY does not depend on the runtime folder, so it is expected in every row, even where
    // the session variables are dropped.
    EXPECT_THAT(environment, Contains(Pair("DISPLAY", ":7")));
    if (c.passes) {
        EXPECT_THAT(environment, Contains(Pair("XDG_RUNTIME_DIR", named.string())));
        EXPECT_THAT(environment, Contains(Pair("WAYLAND_DISPLAY", "wayland-0")));
        EXPECT_THAT(environment, Contains(Pair("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + named.string() + "/bus")));
    } else {
        for (const char* session : {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
            EXPECT_THAT(environment, Not(Contains(::testing::Key(session)))) << session;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DesktopUserSession,
                         ::testing::Values(SessionCase{"TheUsersFolder", RuntimeFolder::Users, true},
                                           SessionCase{"RootsFolder", RuntimeFolder::Roots, false},
                                           SessionCase{"ALinkToTheUsersFolder", RuntimeFolder::LinkToUsers, false},
                                           SessionCase{"ALinkToTheUsersFolderWithASlash",
                                                       RuntimeFolder::LinkToUsersWithASlash, false},
                                           SessionCase{"NoFolder", RuntimeFolder::Unset, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace desktop_user_test
}  // namespace platform
