/*
 * Exercises a walk that checks a path component by component and hands back a descriptor of its
 * last folder. The fixture sets up a base folder and an outside folder side by side; the tests
 * alter that tree, call one of the open functions, and judge success by device and inode and a
 * refusal by its errno value. Links planted in the way point at the outside folder, so anything
 * made through one would show there. The folder hook and the QDX_MACHINE_ROOT variable outlive a
 * test, so the tests that set them put them back.
 */
#include "platform/filesystem/CheckedFolder.h"

#include "platform/testing/FileInspection.h"
#include "platform/testing/TestMachineRoot.h"

#include <cerrno>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;
using platform::testing::LinkStatus;

// A uid other than root. Giving a folder to it takes root, so the tests that use it skip for other
// users.
constexpr uid_t kOtherUser = 65534;

// Compares device and inode, which a rename leaves alone, so the answer is about the object and
// not its name. lstat does not follow a link at the last part: a link standing there counts as
// different from its target. A bad descriptor or a missing path gives false.
bool SameObject(int fd, const fs::path& path) {
    struct stat byFd {};
    struct stat byPath {};
    return ::fstat(fd, &byFd) == 0 && ::lstat(path.c_str(), &byPath) == 0 && byFd.st_dev == byPath.st_dev &&
           byFd.st_ino == byPath.st_ino;
}

class CheckedFolderTest : public ::testing::Test {
protected:
    fs::path Base() const { return root_.Path() / "base"; }
    fs::path Outside() const { return root_.Path() / "outside"; }

    // The base gets its mode by chmod because create_directories leaves it to the umask. A umask
    // of 002 would give 0775, and the walk refuses a group-writable folder.
    void SetUp() override {
        fs::create_directories(Base());
        fs::create_directories(Outside());
        ::chmod(Base().c_str(), 0755);
    }

    UniqueFd Open(const fs::path& relative, const CheckedFolderOptions& options, std::error_code& error) {
        return OpenCheckedFolder(Base(), Base() / relative, options, error);
    }

    testing::TestMachineRoot root_;
};

TEST_F(CheckedFolderTest, MakesTheMissingChainWithTheModeAndReturnsTheLastFolder) {
    std::error_code error;
    const UniqueFd folder = Open("a/b/c", {true, 0750}, error);
    ASSERT_TRUE(folder) << error.message();
    EXPECT_TRUE(SameObject(folder.Get(), Base() / "a/b/c"));
    // The mode must hold for the folders made on the way as well as for the last one. The mask
    // 07777 drops the file type and keeps the permission, set-id and sticky bits.
    for (const char* part : {"a", "a/b", "a/b/c"}) {
        EXPECT_EQ(LinkStatus(Base() / part).st_mode & 07777, 0750u) << part;
    }
    // An existing chain is opened as it is.
    const UniqueFd again = Open("a/b/c", {false}, error);
    ASSERT_TRUE(again) << error.message();
    EXPECT_TRUE(SameObject(again.Get(), Base() / "a/b/c"));
}

struct PlantCase {
    const char* name;
    std::function<void(const fs::path& base, const fs::path& outside)> plant;
    int expected;
};

// Value-parameterised tests need the parameter interface in their fixture; a derived class adds it
// without giving the plain tests a parameter.
class CheckedFolderPlantTest : public CheckedFolderTest, public ::testing::WithParamInterface<PlantCase> {};

TEST_P(CheckedFolderPlantTest, RefusesAndMakesNothingBeyondThePlant) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting foreign folders needs root";
    GetParam().plant(Base(), Outside());
    std::error_code error;
    // Creating is allowed, so a refusal cannot come from a folder that was merely missing. The
    // path is a/b/c for each plant, which can therefore sit at the base or at the first, middle or
    // last component.
    const UniqueFd folder = Open("a/b/c", {true, 0755}, error);
    EXPECT_FALSE(folder);
    EXPECT_EQ(error.value(), GetParam().expected) << error.message();
    // Nothing was made through a link: the target stays empty.
    EXPECT_TRUE(fs::is_empty(Outside()));
}

INSTANTIATE_TEST_SUITE_P(
    Plants, CheckedFolderPlantTest,
    ::testing::Values(
        PlantCase{"LinkFirst", [](auto& base, auto& outside) { fs::create_directory_symlink(outside, base / "a"); },
                  ELOOP},
        PlantCase{"LinkInTheMiddle",
                  [](auto& base, auto& outside) {
                      fs::create_directory(base / "a");
                      // The real folder a passes its check and the link is met one step later.
                      // Following it would make c in the outside folder.
                      fs::create_directory_symlink(outside, base / "a/b");
                  },
                  ELOOP},
        PlantCase{"LinkLast",
                  [](auto& base, auto& outside) {
                      fs::create_directories(base / "a/b");
                      fs::create_directory_symlink(outside, base / "a/b/c");
                  },
                  ELOOP},
        PlantCase{"FileInTheWay", [](auto& base, auto&) { std::ofstream(base / "a") << "x"; }, ENOTDIR},
        PlantCase{"ForeignOwner",
                  [](auto& base, auto&) {
                      fs::create_directory(base / "a");
                      ASSERT_EQ(::chown((base / "a").c_str(), kOtherUser, kOtherUser), 0);
                  },
                  EPERM},
        PlantCase{"GroupWritable",
                  [](auto& base, auto&) {
                      fs::create_directory(base / "a");
                      ASSERT_EQ(::chmod((base / "a").c_str(), 0775), 0);
                  },
                  EPERM},
        PlantCase{"WorldWritableNotSticky",
                  [](auto& base, auto&) {
                      fs::create_directories(base / "a/b");
                      // Here a passes and a/b fails on its mode. With 01777 it could be passed
                      // through, since the sticky bit keeps users from renaming or removing one
                      // another's entries.
                      ASSERT_EQ(::chmod((base / "a/b").c_str(), 0777), 0);
                  },
                  EPERM},
        PlantCase{"ForeignBase",
                  [](auto& base, auto&) { ASSERT_EQ(::chown(base.c_str(), kOtherUser, kOtherUser), 0); }, EPERM}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CheckedFolderTest, AcceptsARootOwnedStickyFolderOnTheWay) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a root-owned folder";
    fs::create_directory(Base() / "tmp");
    ASSERT_EQ(::chmod((Base() / "tmp").c_str(), 01777), 0);
    std::error_code error;
    EXPECT_TRUE(Open("tmp/work", {true, 0700}, error)) << error.message();
}

// A folder others may write is one to pass through, sticky or not: as the folder the walk ends in, where the caller
// would make its files, a sticky one is accepted only when the caller says so, and one without the sticky bit never.
TEST_F(CheckedFolderTest, AFolderOthersMayWriteIsNoFolderToWorkInUnlessTheCallerSaysSo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a root-owned folder";
    struct Case {
        mode_t mode;
        bool sharedLast;
        bool accepted;
    };
    // 01777 is refused as the last folder unless sharedLast is set, 0777 is refused even with it,
    // 01775 shows that group write alone is enough for a refusal, and 0755 needs no permission
    // from the caller.
    for (const Case& c : {Case{01777, false, false}, Case{01777, true, true}, Case{0777, true, false},
                          Case{01775, false, false}, Case{0755, false, true}}) {
        // to_string prints the mode in decimal, so 01777 gives shared-1023 and shared-1023-said;
        // the suffix keeps the two cases of that mode apart.
        const fs::path folder = Base() / ("shared-" + std::to_string(c.mode) + (c.sharedLast ? "-said" : ""));
        fs::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        CheckedFolderOptions options{false};
        options.sharedLast = c.sharedLast;
        std::error_code error;
        const UniqueFd opened = OpenCheckedFolder(Base(), folder, options, error);
        EXPECT_EQ(opened.IsValid(), c.accepted) << std::oct << c.mode << " sharedLast " << c.sharedLast;
        if (!c.accepted) {
            EXPECT_EQ(error.value(), EPERM) << std::oct << c.mode;
        }
        // The same folder as the base of the walk, and as the holder of an entry to look at or remove.
        EXPECT_EQ(OpenCheckedFolder(folder, folder, options, error).IsValid(), c.accepted) << std::oct << c.mode;
        std::string name;
        // As a holder the folder only has to be fit to pass through, so sharedLast plays no part:
        // 01777, 01775 and 0755 are opened and 0777 is refused. The entry need not exist.
        EXPECT_EQ(OpenCheckedParentFolder(folder / "entry", name, error).IsValid(), (c.mode & S_ISVTX) != 0 || c.mode == 0755)
            << std::oct << c.mode;
    }
}

TEST_F(CheckedFolderTest, TheLastFolderMayBelongToTheNamedUserAndIsHandedToThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing folders over needs root";
    std::error_code error;
    CheckedFolderOptions options{true, 0700, kOtherUser};
    const UniqueFd made = Open("a/session", options, error);
    ASSERT_TRUE(made) << error.message();
    EXPECT_EQ(LinkStatus(Base() / "a/session").st_uid, kOtherUser);
    EXPECT_EQ(LinkStatus(Base() / "a").st_uid, 0u);
    // Only the last component may belong to that user.
    EXPECT_FALSE(Open("a/session/deeper", options, error));
    // On this second walk a/session is a middle component, where its foreign owner is a reason to
    // refuse.
    EXPECT_EQ(error.value(), EPERM);
}

TEST_F(CheckedFolderTest, RefusesPathsOutsideTheBaseAndMissingFoldersWhenNotCreating) {
    std::error_code error;
    EXPECT_FALSE(OpenCheckedFolder(Base(), Outside(), {}, error));
    EXPECT_EQ(error.value(), EINVAL);
    // Read as text this path begins with the base, but it climbs out through "..", so a plain
    // prefix comparison would let it in.
    EXPECT_FALSE(OpenCheckedFolder(Base(), Base() / "../outside", {}, error));
    EXPECT_EQ(error.value(), EINVAL);
    EXPECT_FALSE(OpenCheckedFolder(Base(), "relative/path", {}, error));
    EXPECT_EQ(error.value(), EINVAL);
    EXPECT_FALSE(Open("missing", {false}, error));
    EXPECT_EQ(error.value(), ENOENT);
    EXPECT_FALSE(fs::exists(Base() / "missing"));
}

TEST_F(CheckedFolderTest, FilesOpenedThroughTheDescriptorIgnoreALinkPlantedAfterTheCheck) {
    std::error_code error;
    const UniqueFd folder = Open("a/b", {true, 0755}, error);
    ASSERT_TRUE(folder) << error.message();
    // Swap the checked folder for a link after the check.
    fs::rename(Base() / "a/b", Base() / "a/b.moved");
    fs::create_directory_symlink(Outside(), Base() / "a/b");
    // openat starts from the held descriptor and does not look up a/b again, so the file lands in
    // the renamed folder. O_NOFOLLOW covers only the name lock, so it could not have stopped a
    // link at a/b in a full path.
    UniqueFd file(::openat(folder.Get(), "lock", O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    EXPECT_TRUE(fs::exists(Base() / "a/b.moved/lock"));
    EXPECT_TRUE(fs::is_empty(Outside()));
}

TEST_F(CheckedFolderTest, TheMachineFormWalksFromTheMachineRoot) {
    std::error_code error;
    const fs::path logs = root_.Path() / "var/lib/Corvane/qdx/log";
    const UniqueFd folder = OpenCheckedMachineFolder(logs, {true, 0755}, error);
    ASSERT_TRUE(folder) << error.message();
    EXPECT_TRUE(SameObject(folder.Get(), logs));
}

TEST_F(CheckedFolderTest, AcceptsAStickyFolderOfTheCallerOnTheWay) {
    fs::create_directory(Base() / "sessions");
    // This test does not ask for root: the folder belongs to whichever user runs it, and that
    // owner must be accepted too.
    ASSERT_EQ(::chmod((Base() / "sessions").c_str(), 01777), 0);
    std::error_code error;
    EXPECT_TRUE(Open("sessions/mine", {true, 0700}, error)) << error.message();
}

TEST_F(CheckedFolderTest, TheAbsoluteFormWalksFromTheMachineRootOrFromTheTop) {
    std::error_code error;
    const fs::path inside = root_.Path() / "var/lib/x";
    const UniqueFd folder = OpenCheckedAbsoluteFolder(inside, {true, 0755}, error);
    ASSERT_TRUE(folder) << error.message();
    EXPECT_TRUE(SameObject(folder.Get(), inside));

    // Under another machine root the first root lies outside: the walk starts at "/", and still refuses a link.
    testing::TestMachineRoot other;
    fs::create_directory_symlink(Outside(), Base() / "linked");
    // Creating is allowed, so following the link would make deeper in the outside folder, which
    // the emptiness check below would catch.
    EXPECT_FALSE(OpenCheckedAbsoluteFolder(Base() / "linked/deeper", {true, 0755}, error));
    EXPECT_EQ(error.value(), ELOOP);
    EXPECT_TRUE(fs::is_empty(Outside()));
    const UniqueFd outside = OpenCheckedAbsoluteFolder(Base() / "made/here", {true, 0755}, error);
    ASSERT_TRUE(outside) << error.message();
    EXPECT_TRUE(SameObject(outside.Get(), Base() / "made/here"));
    EXPECT_FALSE(OpenCheckedAbsoluteFolder("relative", {true, 0755}, error));
    EXPECT_EQ(error.value(), EINVAL);
}

TEST_F(CheckedFolderTest, OneStepOpensASingleComponentOfAnOpenFolder) {
    std::error_code error;
    const UniqueFd base = Open("a", {true, 0755}, error);
    ASSERT_TRUE(base) << error.message();
    bool wasMade = false;
    // wasMade tells a folder this call created from one it found: true for the first call on b,
    // false for the second.
    const UniqueFd made = OpenCheckedSubfolder(base.Get(), "b", {true, 0750}, wasMade, error);
    ASSERT_TRUE(made) << error.message();
    EXPECT_TRUE(wasMade);
    EXPECT_EQ(LinkStatus(Base() / "a/b").st_mode & 07777, 0750u);
    EXPECT_TRUE(OpenCheckedSubfolder(base.Get(), "b", {true, 0750}, wasMade, error)) << error.message();
    EXPECT_FALSE(wasMade);
    // A single step takes one plain name; these would lead to nothing, the folder itself, its
    // parent, or two levels down.
    for (const char* name : {"", ".", "..", "b/c"}) {
        EXPECT_FALSE(OpenCheckedSubfolder(base.Get(), name, {true, 0755}, error)) << name;
        EXPECT_EQ(error.value(), EINVAL) << name;
    }
    fs::create_directory_symlink(Outside(), Base() / "a/link");
    EXPECT_FALSE(OpenCheckedSubfolder(base.Get(), "link", {true, 0755}, error));
    EXPECT_EQ(error.value(), ELOOP);
}

TEST_F(CheckedFolderTest, TheTestHookSeesEveryComponentAfterItsCheck) {
    std::vector<std::string> seen;
    SetFolderCheckedHookForTesting([&](int, const std::string& name) { seen.push_back(name); });
    std::error_code error;
    const UniqueFd folder = Open("a/b/c", {true, 0755}, error);
    // Cleared before the assertion, because a failed ASSERT leaves the test at once and the hook
    // would keep a reference to a destroyed vector.
    SetFolderCheckedHookForTesting({});
    ASSERT_TRUE(folder) << error.message();
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
}

// The holder of a path's last part is reached by the same walk: its name comes back, "." and ".." are taken
// lexically, and a link or an open folder on the way is refused with nothing made.
TEST_F(CheckedFolderTest, TheHolderOfAPathIsReachedByTheWalk) {
    fs::create_directories(root_.Path() / "a/b");
    fs::create_directory_symlink(Outside(), root_.Path() / "a/linked");
    std::string name;
    std::error_code error;
    // Taken lexically this is a/b/leaf: x and the ".." after it cancel out. x does not exist, so
    // leaving the path to the system would fail with ENOENT.
    const UniqueFd holder = OpenCheckedParentFolder(root_.Path() / "a/./x/../b/leaf/", name, error);
    ASSERT_TRUE(holder) << error.message();
    EXPECT_EQ(name, "leaf");
    EXPECT_TRUE(SameObject(holder.Get(), root_.Path() / "a/b"));

    EXPECT_FALSE(OpenCheckedParentFolder(root_.Path() / "a/linked/leaf", name, error));
    EXPECT_EQ(error.value(), ELOOP);
    EXPECT_FALSE(OpenCheckedParentFolder(root_.Path() / "a/missing/leaf", name, error));
    EXPECT_EQ(error.value(), ENOENT);
    EXPECT_FALSE(fs::exists(root_.Path() / "a/missing"));
    EXPECT_FALSE(OpenCheckedParentFolder("/", name, error));
    EXPECT_EQ(error.value(), EINVAL);
}

// A path kept for a later walk from "/" has the machine root resolved (it is configuration and may be reached
// through a link) and the rest as it stands.
TEST_F(CheckedFolderTest, AKeptPathResolvesOnlyTheLayoutRoot) {
    const fs::path alias = Outside() / "root-alias";
    fs::create_directory_symlink(root_.Path(), alias);
    ::setenv("QDX_MACHINE_ROOT", alias.c_str(), 1);
    // Has to run while the variable names the alias, since only the machine root in force is
    // resolved. The rest is shortened as text, from tmp/x/../folder/ to tmp/folder.
    const fs::path kept = CheckedWalkPath(alias / "tmp/x/../folder/");
    ::setenv("QDX_MACHINE_ROOT", root_.Path().c_str(), 1);
    EXPECT_EQ(kept, fs::canonical(root_.Path()) / "tmp/folder");
}

}  // namespace
}  // namespace platform
