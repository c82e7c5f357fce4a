/*
 * Checks how the machine and session runtime folders are created, which permissions they end up
 * with, and what happens when something else already stands in their place. The fixture computes
 * the expected paths below a temporary machine root, and the tests compare them with what
 * MachineRuntimeFolder and SessionRuntimeFolder return and leave on disk. Loose permissions are
 * repaired, while links and files in the shared upper folders are refused. At the session folder
 * the outcome depends on the caller: root puts the foreign entry aside, another user gets an
 * error. Tests that need a second user are skipped unless run as root.
 */
#include "platform/runtime/RuntimeFolder.h"

#include "platform/core/UniqueFd.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/usertask/UserTask.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace runtime_folder_test {
namespace {

// Uses lstat so that a symbolic link is described itself and not its target; the tests on planted
// links depend on that. If the call fails, the test is marked failed and the zeroed struct is
// returned.
struct stat StatOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Keeps the sticky, setuid and setgid bits along with the permissions, so the shared folder's
// 01777 can be told from 0777.
mode_t ModeOf(const std::filesystem::path& path) {
    return StatOf(path).st_mode & 07777;
}

class RuntimeFolderTest : public ::testing::Test {
protected:
    std::filesystem::path Runtime() const { return root_.Path() / "run/qdx"; }
    // Only computes the path and creates nothing, so tests can use it before the folder exists or
    // after removing it.
    std::filesystem::path Session() const { return Runtime() / "sessions" / CurrentSessionId(); }

    testing::TestMachineRoot root_;
};

TEST_F(RuntimeFolderTest, MakesTheMachineFolderOnDemand) {
    std::error_code error;
    EXPECT_EQ(MachineRuntimeFolder(error), Runtime());
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(ModeOf(Runtime()), 0755u);
    // A second call uses the folder as it is.
    EXPECT_EQ(MachineRuntimeFolder(), Runtime());
}

// A single call has to build the whole chain, and each level has its own mode.
TEST_F(RuntimeFolderTest, MakesThePrivateSessionFolder) {
    std::error_code error;
    EXPECT_EQ(SessionRuntimeFolder(error), Session());
    EXPECT_FALSE(error) << error.message();
    // Everyone may create entries here, but the sticky bit lets only an entry's owner, the
    // folder's owner or root rename or remove them.
    EXPECT_EQ(ModeOf(Runtime() / "sessions"), 01777u);
    EXPECT_EQ(ModeOf(Session()), 0700u);
    EXPECT_EQ(StatOf(Session()).st_uid, ::geteuid());
}

// Compares the id with what the kernel reports for this process, so the expected value depends on
// where the test runs.
TEST_F(RuntimeFolderTest, SessionIdIsTheAuditSessionOrZero) {
    std::ifstream in("/proc/self/sessionid");
    std::string kernel;
    in >> kernel;
    const std::string id = CurrentSessionId();
    // The text stays empty if the file cannot be read, and 4294967295, which is -1 as an unsigned
    // 32-bit number, means no audit session was set. Both must give "0".
    if (kernel.empty() || kernel == "4294967295") {
        EXPECT_EQ(id, "0");
    } else {
        EXPECT_EQ(id, kernel);
    }
}

TEST_F(RuntimeFolderTest, TakesBackWriteAccessOfOthers) {
    // Makes the folders in advance. The modes are then set with chmod, because the umask would
    // trim any mode given at creation.
    std::filesystem::create_directories(Session());
    ::chmod(Runtime().c_str(), 0777);
    ::chmod((Runtime() / "sessions").c_str(), 0777);  // world-writable without the sticky bit
    ::chmod(Session().c_str(), 0777);
    // One call must correct all three levels, and it keeps the folders since they belong to the
    // caller.
    EXPECT_EQ(SessionRuntimeFolder(), Session());
    EXPECT_EQ(ModeOf(Runtime()), 0755u);
    EXPECT_EQ(ModeOf(Runtime() / "sessions"), 01777u);
    EXPECT_EQ(ModeOf(Session()), 0700u);
}

struct PlantedCase {
    const char* name;
    const char* planted;  // below the machine root
    // True plants a symbolic link to an empty folder, false a regular file.
    bool asLink;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PlantedCase.
void PrintTo(const PlantedCase& c, std::ostream* os) {
    *os << c.name;
}

// Adds the parameter through WithParamInterface because the fixture already derives from
// ::testing::Test; TestWithParam would bring in that base a second time.
class RuntimeFolderPlanted : public RuntimeFolderTest, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(RuntimeFolderPlanted, RefusesSomethingElseInThePlaceOfAFolder) {
    const std::filesystem::path place = root_.Path() / GetParam().planted;
    // Makes the levels above as real folders, so the planted entry is the only thing that can
    // cause the refusal.
    std::filesystem::create_directories(place.parent_path());
    const std::filesystem::path target = root_.Path() / "elsewhere";
    if (GetParam().asLink) {
        std::filesystem::create_directories(target);
        std::filesystem::create_symlink(target, place);
    } else {
        std::ofstream(place) << "file";
    }
    std::error_code error;
    // A refusal shows itself in two ways, an empty path and a set error code, and both are
    // required.
    EXPECT_TRUE(SessionRuntimeFolder(error).empty());
    EXPECT_TRUE(error);
    if (GetParam().asLink) {
        // Had the link been followed, the missing folders would have been created inside its
        // target.
        EXPECT_TRUE(std::filesystem::is_empty(target));
    }
}

// Covers each level above the session folder. "run" is tried only as a link, the two levels below
// it both as a link and as a file.
INSTANTIATE_TEST_SUITE_P(Cases, RuntimeFolderPlanted,
                         ::testing::Values(PlantedCase{"LinkAsRun", "run", true},
                                           PlantedCase{"LinkAsRuntime", "run/qdx", true},
                                           PlantedCase{"FileAsRuntime", "run/qdx", false},
                                           PlantedCase{"LinkAsSessions", "run/qdx/sessions", true},
                                           PlantedCase{"FileAsSessions", "run/qdx/sessions", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a local user can plant in the shared sessions folder where a session's folder belongs.
enum class Planted { Link, File, Fifo, Folder };

struct PlantedEntryCase {
    const char* name;
    Planted kind;
    // The file type bits of st_mode, compared after masking with S_IFMT.
    mode_t type;  // what the entry put aside is
};

void PrintTo(const PlantedEntryCase& c, std::ostream* os) {
    *os << c.name;
}

// Serves as both user and group id of the second user.
constexpr uid_t kLocalUser = 4016;

class SessionEntryPlanted : public RuntimeFolderTest, public ::testing::WithParamInterface<PlantedEntryCase> {
protected:
    // As the local user, at the session folder's place.
    void Plant(const std::filesystem::path& linkTarget) {
        // Worked out before switching user, so the entry is planted at the caller's session path.
        const std::filesystem::path place = Session();
        const Planted kind = GetParam().kind;
        std::error_code error;
        // The lambda's result becomes the status: 0 when the entry was made, anything else when
        // the system call failed. A failure to run the task at all is reported through error.
        const int status = RunTaskAsUser(ProcessCredentials{kLocalUser, kLocalUser, {}}, [&] {
            switch (kind) {
                case Planted::Link: return ::symlink(linkTarget.c_str(), place.c_str());
                case Planted::File: {
                    // O_EXCL makes the open fail if something is already there, so success means
                    // this user created the file.
                    const UniqueFd file(::open(place.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
                    return file ? 0 : 1;
                }
                case Planted::Fifo: return ::mkfifo(place.c_str(), 0666);
                case Planted::Folder: return ::mkdir(place.c_str(), 0777);
            }
            // Reached only if kind holds none of the enumerators; it reports failure.
            return 1;
        }, error);
        ASSERT_FALSE(error) << error.message();
        ASSERT_EQ(status, 0);
    }

    // The entries of the sessions folder that were put aside from the session folder's place.
    std::vector<std::filesystem::path> Aside() const {
        std::vector<std::filesystem::path> aside;
        for (const auto& entry : std::filesystem::directory_iterator(Runtime() / "sessions")) {
            // Matches on the session id followed by ".planted-", so the session folder itself and
            // other sessions' entries are left out.
            if (entry.path().filename().string().starts_with(CurrentSessionId() + ".planted-")) {
                aside.push_back(entry.path());
            }
        }
        return aside;
    }
};

// Root puts a fresh folder where anything else was planted, keeps the planted entry as it is under a name nobody
// can foresee, and follows no link; two planted entries in a row are put aside under two different names.
TEST_P(SessionEntryPlanted, RootPutsAFreshFolderInItsPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "a local user of its own needs root";
    // The second user has to pass through the machine root to reach the sessions folder.
    std::filesystem::permissions(root_.Path(), std::filesystem::perms(0755));
    std::error_code error;
    ASSERT_FALSE(SessionRuntimeFolder(error).empty()) << error.message();  // the shared folder, as a machine has it
    const std::filesystem::path target = root_.Path() / "elsewhere";
    std::filesystem::create_directories(target);
    for (int round = 1; round <= 2; ++round) {
        // Frees the place for planting by removing the folder that the previous call made. Entries
        // already put aside have other names and stay, so their count grows with each round.
        std::filesystem::remove_all(Session());
        Plant(target);
        EXPECT_EQ(SessionRuntimeFolder(error), Session()) << error.message();
        EXPECT_FALSE(error) << error.message();
        const struct stat made = StatOf(Session());
        EXPECT_TRUE(S_ISDIR(made.st_mode));
        EXPECT_EQ(made.st_uid, ::geteuid());
        EXPECT_EQ(made.st_mode & 07777, 0700u);
        const std::vector<std::filesystem::path> aside = Aside();
        // One entry after the first round and two after the second; a reused name would leave the
        // count too low.
        ASSERT_EQ(aside.size(), static_cast<std::size_t>(round));
        for (const std::filesystem::path& entry : aside) {
            const struct stat planted = StatOf(entry);
            // Owner and type must be unchanged, which shows the entry was moved and not copied or
            // recreated by root.
            EXPECT_EQ(planted.st_uid, kLocalUser) << entry;
            EXPECT_EQ(planted.st_mode & S_IFMT, GetParam().type) << entry;
            // 24 random hex digits after the session's name: nothing a user could hold ready.
            EXPECT_EQ(entry.filename().string().size(), CurrentSessionId().size() + 9 + 24) << entry;
        }
    }
    // Checked after both rounds: nothing may have been created through the planted link.
    EXPECT_TRUE(std::filesystem::is_empty(target));
}

// Pairs each kind with the type bits expected of the entry put aside; for a link that is the link
// itself, since StatOf does not follow it.
INSTANTIATE_TEST_SUITE_P(Kinds, SessionEntryPlanted,
                         ::testing::Values(PlantedEntryCase{"Link", Planted::Link, S_IFLNK},
                                           PlantedEntryCase{"File", Planted::File, S_IFREG},
                                           PlantedEntryCase{"Fifo", Planted::Fifo, S_IFIFO},
                                           PlantedEntryCase{"Folder", Planted::Folder, S_IFDIR}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another user than root cannot move what was planted, and is refused; nothing is followed.
TEST_F(RuntimeFolderTest, ALinkAtTheSessionFolderRefusesAUserOtherThanRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "a local user of its own needs root";
    std::filesystem::permissions(root_.Path(), std::filesystem::perms(0755));
    std::error_code error;
    ASSERT_FALSE(SessionRuntimeFolder(error).empty()) << error.message();
    // Removes only the session folder. The shared folder above stays, so the refusal comes from
    // the link and not from a missing parent.
    std::filesystem::remove_all(Session());
    const std::filesystem::path target = root_.Path() / "elsewhere";
    std::filesystem::create_directories(target);
    std::filesystem::create_symlink(target, Session());
    const int status = RunTaskAsUser(ProcessCredentials{kLocalUser, kLocalUser, {}}, [] {
        std::error_code refused;
        // Gives 0 only if the path is empty and the error is set; either one alone counts as a
        // failure.
        return SessionRuntimeFolder(refused).empty() && refused ? 0 : 1;
    }, error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(status, 0);
    // The link must still be in place, neither replaced nor removed by the refused call.
    EXPECT_TRUE(std::filesystem::is_symlink(Session()));
    EXPECT_TRUE(std::filesystem::is_empty(target));
}

TEST_F(RuntimeFolderTest, RootReplacesASessionFolderPlantedByAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting a folder of another owner needs root";
    std::filesystem::create_directories(Session());
    std::ofstream(Session() / "planted-lock") << "x";
    // Changes just the folder's owner, and this is what sets the case apart from
    // TakesBackWriteAccessOfOthers, where the caller's own folder is repaired and kept.
    ASSERT_EQ(::chown(Session().c_str(), 54321, 54321), 0);
    std::error_code error;
    EXPECT_EQ(SessionRuntimeFolder(error), Session());
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(StatOf(Session()).st_uid, ::geteuid());
    EXPECT_EQ(ModeOf(Session()), 0700u);
    // The file must not appear in the new folder, so taking over the old one with a changed owner
    // and mode would not pass.
    EXPECT_FALSE(std::filesystem::exists(Session() / "planted-lock"));
}

}  // namespace
}  // namespace runtime_folder_test
}  // namespace platform
