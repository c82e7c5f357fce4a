/*
 * Checks that user folders in text become "{user}", first with plain strings and then against a
 * directory tree on disk. Two table-driven suites pass their rows to ScrubUserPaths, which gets an
 * explicit folder list, and to ScrubProfileNames, which gets only the root "/home". The fixture
 * tests build profile folders under the root of a log session, compare the directory getters and
 * GetUserPaths with that tree, and then break the tree to see what the machine-wide scrub and the
 * log do.
 */
#include "QDXInstaller/src/Common/PiiPathScrubber.h"

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pii_path_scrubber_test {
namespace {

namespace fs = std::filesystem;
using namespace Installer::PiiPathScrubber;

// One row: the text, the folder list handed to ScrubUserPaths and the whole text expected back.
// The name becomes part of the generated test name, so it has to be unique in the suite and made
// of letters and digits.
struct ScrubCase {
    const char* name;
    std::wstring text;
    std::vector<std::wstring> folders;
    std::wstring expected;
};

class Scrub : public ::testing::TestWithParam<ScrubCase> {};

TEST_P(Scrub, ReplacesEveryStandaloneUserFolder) {
    EXPECT_EQ(ScrubUserPaths(GetParam().text, GetParam().folders), GetParam().expected);
}

// Together the rows fix what counts as a boundary. A slash, a backslash or the end of the text may
// follow a folder, and a quote, a space or an equals sign may precede it. A letter on either side
// blocks the match, é included, so "/home/alicea/x" stays whole for the folder "/home/alice".
INSTANTIATE_TEST_SUITE_P(
    Cases, Scrub,
    ::testing::Values(
        ScrubCase{"QuotedAndFollowedByASeparator", L"install \"/home/alice/Downloads/x\" /silent=1", {L"/home/alice"},
                  L"install \"{user}/Downloads/x\" /silent=1"},
        ScrubCase{"FollowedByABackslash", L"install /log=\"/home/alice\\log.txt\"", {L"/home/alice"},
                  L"install /log=\"{user}\\log.txt\""},
        ScrubCase{"AtTheEnd", L"install /cwd=/home/alice", {L"/home/alice"}, L"install /cwd={user}"},
        ScrubCase{"LongerNameIsNotTheUser", L"install /p=/home/alicea/x", {L"/home/alice"}, L"install /p=/home/alicea/x"},
        ScrubCase{"PrecededByALetter", L"install x/home/alice/y", {L"/home/alice"}, L"install x/home/alice/y"},
        ScrubCase{"TwiceBothGo", L"/home/bob/a /home/bob/b", {L"/home/bob"}, L"{user}/a {user}/b"},
        // A longer name sharing the start does not shield the real folder later in the text.
        ScrubCase{"AfterALongerNameStillGoes", L"/home/alicea/x /home/alice/y", {L"/home/alice"},
                  L"/home/alicea/x {user}/y"},
        ScrubCase{"AsciiCaseIgnored", L"/HOME/Alice/x", {L"/home/alice"}, L"{user}/x"},
        ScrubCase{"SeveralUsers", L"/home/a/1 /home/b/2", {L"/home/a", L"/home/b"}, L"{user}/1 {user}/2"},
        ScrubCase{"NonAsciiNeighbourIsNoBoundary", L"/home/aliceé", {L"/home/alice"}, L"/home/aliceé"},
        ScrubCase{"NoFolders", L"/home/alice/x", {}, L"/home/alice/x"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ProfileNameCase {
    const char* name;
    std::wstring text;
    std::wstring expected;
};

class ScrubNames : public ::testing::TestWithParam<ProfileNameCase> {};

// Without a list of the users, every name below the profiles folder is taken for a person's.
TEST_P(ScrubNames, ReplacesEveryNameBelowTheProfilesFolder) {
    // The root is passed as a literal, so these rows don't depend on the profiles folder of the
    // machine running them.
    EXPECT_EQ(ScrubProfileNames(GetParam().text, L"/home"), GetParam().expected);
}

// A name runs from the separator after the root to the next separator, space or end of text. In
// "/home/al ice/x" it therefore ends at the space, giving "{user} ice/x". With no name after the
// root, as in "/home/", the text stays as it is, and so it does when the root is only the tail of
// another path.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScrubNames,
    ::testing::Values(ProfileNameCase{"NameAndPath", L"install /log=/home/alice/x.txt", L"install /log={user}/x.txt"},
                      ProfileNameCase{"Quoted", L"\"/home/al ice/x\"", L"\"{user} ice/x\""},
                      ProfileNameCase{"BackslashSeparator", L"/home\\bob\\y", L"{user}\\y"},
                      ProfileNameCase{"NameAtTheEnd", L"cwd=/home/carol", L"cwd={user}"},
                      ProfileNameCase{"Several", L"/home/a/1 /home/b/2", L"{user}/1 {user}/2"},
                      ProfileNameCase{"TheFolderItselfStays", L"ls /home /home/", L"ls /home /home/"},
                      ProfileNameCase{"LongerRootIsNotTheFolder", L"/homes/alice", L"/homes/alice"},
                      ProfileNameCase{"InsideAnotherPathStays", L"/x/home/alice", L"/x/home/alice"}),
    [](const auto& info) { return std::string(info.param.name); });

class UserPaths : public ::testing::Test {
protected:
    fs::path Root() const { return log_.Root().Path(); }
    // Widens the path because the functions under test return wide strings, which lets the
    // assertions compare whole values.
    std::wstring At(const char* path) const { return platform::Utf8ToWide((Root() / path).string()); }
    // Supplies both the directory tree and the captured messages; each test gets a new one, so
    // folders made in one test are not seen by the next.
    InstallCore::testing::LoggedSession log_;
};

TEST_F(UserPaths, ListsPeopleNotTheSharedOrTemplateFolders) {
    fs::create_directories(Root() / "home/alice");
    fs::create_directories(Root() / "home/bob");
    fs::create_directories(Root() / "etc/skel");
    // Creating the inner folder also creates its parent usr/share/qdx, which the link below and
    // GetPublicDirectory refer to.
    fs::create_directories(Root() / "usr/share/qdx/desktop");
    // A plain file beside the profiles must not be listed as a person.
    std::ofstream(Root() / "home/notes.txt") << "x";
    // Other names for the template and the shared folder are the same objects, whatever their text.
    fs::create_directory_symlink(Root() / "etc/skel", Root() / "home/Default");
    fs::create_directory_symlink(Root() / "usr/share/qdx", Root() / "home/Public");

    EXPECT_EQ(GetProfilesDirectory(), At("home"));
    EXPECT_EQ(GetDefaultUserProfileDirectory(), At("etc/skel"));
    EXPECT_EQ(GetPublicDirectory(), At("usr/share/qdx"));
    std::vector<std::wstring> paths = GetUserPaths();
    // Sorted so that the comparison doesn't rely on the order in which the folders are listed.
    std::sort(paths.begin(), paths.end());
    std::vector<std::wstring> expected = {At("home/alice"), At("home/bob")};
    // Appending keeps the expected list sorted, since "user" comes after "alice" and "bob".
    if (fs::exists(Root() / "home/user")) expected.push_back(At("home/user"));  // the test root's own HOME
    EXPECT_EQ(paths, expected);
}

TEST_F(UserPaths, AProfilesFolderThatCannotBeListedIsLoggedAndGivesNothing) {
    fs::remove_all(Root() / "home");
    // The path still exists but is now a regular file, so it cannot be listed as a directory.
    std::ofstream(Root() / "home") << "not a folder";
    EXPECT_TRUE(GetUserPaths().empty());
    const std::wstring alice = At("home/alice");
    // The name goes even though GetUserPaths has just returned nothing: an empty user list doesn't
    // switch the machine-wide scrub off.
    EXPECT_EQ(ScrubMachineUserPaths(L"install /log=" + alice + L"/x"), L"install /log={user}/x");
    const auto messages = log_.Messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
        // Only the start is compared, because the error text after it can differ between systems.
        return message.rfind("Failed to obtain user paths. Error: ", 0) == 0;
    }));
}

}  // namespace
}  // namespace pii_path_scrubber_test
