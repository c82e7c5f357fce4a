/*
 * Tests the file-system helpers on real files below a TestMachineRoot: reading through
 * descriptors, removing links without walking through other links, listing folders, and limiting
 * write access to root. Many tests check a call's outcome and error number first and then the
 * objects on disk, to show that a refused call changed nothing. Some setups need root or support
 * from the file system, and those tests skip when it is absent.
 */
#include "platform/filesystem/FileSystem.h"
#include "platform/testing/OutsideVictim.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Uses lstat, so a link is described itself and not its target. On failure the check records the
// path and the zeroed structure is returned, because EXPECT does not leave the function.
struct stat StatOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

class FileSystemTest : public ::testing::Test {
protected:
    fs::path Root() const { return machine_.Path(); }
    platform::testing::TestMachineRoot machine_;
};

TEST_F(FileSystemTest, ReadsAWholeRegularFile) {
    // The explicit length keeps the zero byte and what follows it; a plain literal would stop at
    // "ab".
    Write(Root() / "f", std::string("ab\0c", 4));
    int error = 0;
    const platform::UniqueFd fd = platform::OpenFileForReading(Root() / "f", error);
    ASSERT_TRUE(fd) << error;
    std::uint64_t size = 0;
    ASSERT_TRUE(platform::GetFileSize(fd.Get(), size, error));
    ASSERT_EQ(size, 4u);
    std::string buffer(4, '?');
    ASSERT_TRUE(platform::ReadFileFromStart(fd.Get(), buffer.data(), buffer.size(), error));
    EXPECT_EQ(buffer, std::string("ab\0c", 4));
    // Asking for 8 bytes from a 4-byte file is an error, EIO, and not a short read.
    std::string longer(8, '?');
    EXPECT_FALSE(platform::ReadFileFromStart(fd.Get(), longer.data(), longer.size(), error));
    EXPECT_EQ(error, EIO);
}

TEST_F(FileSystemTest, ReadsPartsAtOffsetsAndFailsPastTheEnd) {
    Write(Root() / "f", "0123456789");
    int error = 0;
    const platform::UniqueFd fd = platform::OpenFileForReading(Root() / "f", error);
    ASSERT_TRUE(fd) << error;
    std::string part(4, '?');
    ASSERT_TRUE(platform::ReadFileAt(fd.Get(), 6, part.data(), part.size(), error));
    EXPECT_EQ(part, "6789");
    ASSERT_TRUE(platform::ReadFileAt(fd.Get(), 0, part.data(), 2, error));
    // Only the first two bytes are overwritten; "89" is left from the read before.
    EXPECT_EQ(part, "0189");
    // Offset 7 plus 4 bytes is 11, one past the end of the 10-byte file.
    EXPECT_FALSE(platform::ReadFileAt(fd.Get(), 7, part.data(), part.size(), error));
    EXPECT_EQ(error, EIO);
}

TEST_F(FileSystemTest, OpenFileForReadingRefusesWhatIsNoRegularFile) {
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
    ASSERT_EQ(::mkfifo((Root() / "fifo").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        int error;
    };
    for (const Case& item : {Case{Root(), EISDIR}, Case{Root() / "fifo", EINVAL}, Case{Root() / "missing", ENOENT}}) {
        int error = 0;
        EXPECT_FALSE(platform::OpenFileForReading(item.path, error)) << item.path;  // a FIFO must not block
        EXPECT_EQ(error, item.error) << item.path;
    }
}

TEST_F(FileSystemTest, RemoveIfLinkOutcomes) {
    Write(Root() / "dir/file", "x");
    fs::create_directory_symlink(Root() / "dir", Root() / "dir-link");
    using platform::LinkRemoval;
    // A missing parent counts as not found, just like a missing last component, and so does an
    // empty path.
    EXPECT_EQ(platform::RemoveIfLink(Root() / "missing").outcome, LinkRemoval::NotFound);
    EXPECT_EQ(platform::RemoveIfLink(Root() / "missing/deeper").outcome, LinkRemoval::NotFound);
    EXPECT_EQ(platform::RemoveIfLink("").outcome, LinkRemoval::NotFound);
    EXPECT_EQ(platform::RemoveIfLink(Root() / "dir").outcome, LinkRemoval::NotALink);
    EXPECT_EQ(platform::RemoveIfLink(Root() / "dir/file").outcome, LinkRemoval::NotALink);
    EXPECT_EQ(platform::RemoveIfLink("/").outcome, LinkRemoval::NotALink);
    // A linked parent is never walked through; the link itself is removed.
    EXPECT_EQ(platform::RemoveIfLink(Root() / "dir-link/file").outcome, LinkRemoval::Refused);
    // Trailing slashes would normally make the kernel resolve the link to its folder; here the
    // link itself has to go while the folder behind it stays.
    EXPECT_EQ(platform::RemoveIfLink(Root() / "dir-link//").outcome, LinkRemoval::Removed);
    EXPECT_TRUE(fs::exists(Root() / "dir/file"));
}

// A link anywhere on the way to the path, or a folder on the way that another user may change, makes the removal
// refuse without touching anything: a link it would have reached outside the root stays.
TEST_F(FileSystemTest, RemoveIfLinkRefusesALinkOrAnOpenFolderOnTheWay) {
    const platform::testing::OutsideVictim victim;
    fs::create_directories(Root() / "var/lib");
    fs::create_directory_symlink(victim.Folder(), Root() / "var/lib/planted");
    fs::create_directory_symlink(victim.Folder(), Root() / "planted-high");
    fs::create_directories(Root() / "open/inner");
    fs::permissions(Root() / "open", fs::perms::all);  // 0777, no sticky bit
    fs::create_directory_symlink(victim.Folder(), Root() / "open/inner/planted");
    fs::create_directory_symlink(Root() / "open/inner/planted", Root() / "open/inner/chained");
    struct Case {
        fs::path path;
        int error;
    };
    // The first three paths meet a link as a parent and end with ELOOP; the third also shows that
    // ".." does not hide it. The last two pass through the 0777 folder first, so EPERM wins over
    // the links below it. That is why chained stays, although it is a link itself and is named as
    // the last component.
    const Case cases[] = {
        {Root() / "var/lib/planted/victim", ELOOP},
        {Root() / "planted-high/victim", ELOOP},
        {Root() / "var/lib/planted/../planted/victim", ELOOP},
        {Root() / "open/inner/planted/victim", EPERM},
        {Root() / "open/inner/chained", EPERM},
    };
    for (const Case& item : cases) {
        const platform::LinkRemovalResult result = platform::RemoveIfLink(item.path);
        EXPECT_EQ(result.outcome, platform::LinkRemoval::Refused) << item.path;
        EXPECT_EQ(result.error, item.error) << item.path;
        EXPECT_TRUE(victim.Untouched()) << item.path << " " << victim.Listing();
    }
    EXPECT_TRUE(fs::is_symlink(Root() / "open/inner/chained"));
    EXPECT_TRUE(fs::is_symlink(Root() / "var/lib/planted"));
}

// A relative path is taken against the current folder and walked like an absolute one.
TEST_F(FileSystemTest, RemoveIfLinkTakesARelativePathAgainstTheCurrentFolder) {
    const platform::testing::OutsideVictim victim;
    fs::create_directories(Root() / "work");
    fs::create_directory_symlink(victim.Folder(), Root() / "work/planted");
    fs::create_symlink("elsewhere", Root() / "work/own-link");
    // The current folder belongs to the whole process, so it is put back before any check, and the
    // results are kept in variables until then.
    const fs::path previous = fs::current_path();
    fs::current_path(Root() / "work");
    const platform::LinkRemovalResult through = platform::RemoveIfLink("planted/victim");
    const platform::LinkRemovalResult own = platform::RemoveIfLink("own-link");
    fs::current_path(previous);
    EXPECT_EQ(through.outcome, platform::LinkRemoval::Refused);
    EXPECT_EQ(own.outcome, platform::LinkRemoval::Removed);
    // symlink_status looks at the link itself. Plain exists would follow it to the missing
    // "elsewhere" and report false even if the link were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Root() / "work/own-link")));
    EXPECT_TRUE(victim.Untouched()) << victim.Listing();
}

// Keeps entries of a folder from being removed: the immutable attribute for root (who ignores modes),
// a read-only mode for everyone else. Undone when destroyed.
class LockedFolder {
public:
    explicit LockedFolder(const fs::path& folder) : folder_(folder) {
        if (::geteuid() != 0) {
            // Removing an entry needs write permission on its folder, not on the entry.
            fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
            locked_ = true;
            return;
        }
        // The descriptor stays open for the destructor, which clears the attribute through it.
        fd_ = platform::UniqueFd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        int flags = 0;
        // The flags are read first and written back with one bit added, so other attributes of the
        // folder are kept. Setting the bit can fail for lack of support or of the capability, and
        // then locked_ stays false.
        if (fd_ && ::ioctl(fd_.Get(), FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            locked_ = ::ioctl(fd_.Get(), FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    // Has to run before the test root is cleaned up, since a locked folder would keep its entries.
    ~LockedFolder() {
        if (!locked_) return;
        if (::geteuid() != 0) {
            fs::permissions(folder_, fs::perms::owner_all);
            return;
        }
        int flags = 0;
        if (::ioctl(fd_.Get(), FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd_.Get(), FS_IOC_SETFLAGS, &flags);
        }
    }
    bool Locked() const { return locked_; }

private:
    fs::path folder_;
    platform::UniqueFd fd_;
    // True only once the lock has taken effect; the destructor undoes nothing otherwise.
    bool locked_ = false;
};

TEST_F(FileSystemTest, ALinkThatCannotBeRemovedIsReported) {
    fs::create_directories(Root() / "locked");
    fs::create_directory_symlink(Root(), Root() / "locked/link");
    platform::LinkRemovalResult result;
    {
        LockedFolder lock(Root() / "locked");
        if (!lock.Locked()) GTEST_SKIP() << "this file system cannot lock the folder";
        result = platform::RemoveIfLink(Root() / "locked/link");
    }
    EXPECT_EQ(result.outcome, platform::LinkRemoval::Failed);
    // A read-only mode gives EACCES, the immutable attribute EPERM.
    EXPECT_TRUE(result.error == EACCES || result.error == EPERM) << result.error;
    EXPECT_TRUE(result.pointsToFolder);
    EXPECT_TRUE(fs::is_symlink(Root() / "locked/link"));
}

TEST_F(FileSystemTest, ListsAFolderWithoutFollowingLinks) {
    Write(Root() / "tree/file", "x");
    fs::create_directories(Root() / "tree/sub");
    fs::create_directory_symlink(Root() / "tree/sub", Root() / "tree/link");
    int error = 0;
    const platform::UniqueFd folder = platform::OpenFolderNoFollow(Root() / "tree", error);
    ASSERT_TRUE(folder);
    std::vector<platform::FolderEntry> entries;
    ASSERT_TRUE(platform::ListFolder(folder.Get(), entries, error));
    std::map<std::string, platform::EntryKind> kinds;
    for (const auto& entry : entries) kinds[entry.name] = entry.kind;
    // The link points to a folder but is reported as Link, and a regular file counts as Other.
    EXPECT_EQ(kinds, (std::map<std::string, platform::EntryKind>{{"file", platform::EntryKind::Other},
                                                                  {"sub", platform::EntryKind::Folder},
                                                                  {"link", platform::EntryKind::Link}}));
    // Listing again gives the same entries (the caller's descriptor is not consumed).
    std::vector<platform::FolderEntry> again;
    ASSERT_TRUE(platform::ListFolder(folder.Get(), again, error));
    EXPECT_EQ(again.size(), 3u);

    EXPECT_FALSE(platform::OpenSubfolderNoFollow(folder.Get(), "link", error));
    // An open that wants a folder and refuses links may fail with either code, so both are
    // accepted.
    EXPECT_TRUE(error == ELOOP || error == ENOTDIR) << error;
    EXPECT_TRUE(platform::OpenSubfolderNoFollow(folder.Get(), "sub", error));
    // The trailing slash would normally make the open go through the link to tree/sub.
    EXPECT_FALSE(platform::OpenFolderNoFollow(Root() / "tree/link/", error));
    EXPECT_EQ(platform::RemoveLinkAt(folder.Get(), "link").outcome, platform::LinkRemoval::Removed);
    EXPECT_EQ(platform::RemoveLinkAt(folder.Get(), "sub").outcome, platform::LinkRemoval::NotALink);
    EXPECT_EQ(platform::RemoveLinkAt(folder.Get(), "..").outcome, platform::LinkRemoval::NotALink);
}

// Writes a POSIX ACL (xattr form, version 2) that grants user 4321 full access.
void GrantNamedUserAccess(const fs::path& path, const char* attribute) {
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    const Entry entries[] = {{0x01, 7, ~0u}, {0x02, 7, 4321}, {0x04, 7, ~0u}, {0x10, 7, ~0u}, {0x20, 7, ~0u}};
    // The length argument keeps the zero bytes of the header. The entries follow as raw memory:
    // each has 2 + 2 + 4 = 8 bytes without padding, so the value is 4 + 5 * 8 = 44 bytes long.
    std::string value("\x02\x00\x00\x00", 4);
    for (const Entry& entry : entries) value.append(reinterpret_cast<const char*>(&entry), sizeof entry);
    ASSERT_EQ(::setxattr(path.c_str(), attribute, value.data(), value.size(), 0), 0) << errno;
}

class RestrictWriteToRootTest : public FileSystemTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "changing the owner to root needs root";
    }
};

TEST_F(RestrictWriteToRootTest, FolderBecomesRootOwnedWithoutWriteForOthers) {
    const fs::path folder = Root() / "cache";
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 02777), 0);
    GrantNamedUserAccess(folder, "system.posix_acl_access");
    GrantNamedUserAccess(folder, "system.posix_acl_default");

    platform::RestrictStep step{};
    int error = 0;
    ASSERT_TRUE(platform::RestrictWriteToRoot(folder, step, error)) << error;
    const struct stat info = StatOf(folder);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 5678u);  // read access of the group stays
    // 02777 loses the write bits of group and others, 0022, and keeps the folder's set-group-ID
    // bit, giving 02755.
    EXPECT_EQ(info.st_mode & 07777, 02755u);
    char buffer[256];
    EXPECT_LT(::getxattr(folder.c_str(), "system.posix_acl_access", buffer, sizeof buffer), 0);
    EXPECT_EQ(errno, ENODATA);
    // Entries created in the folder later would inherit the default ACL, so removing the access
    // ACL alone would not be enough.
    EXPECT_LT(::getxattr(folder.c_str(), "system.posix_acl_default", buffer, sizeof buffer), 0);
    EXPECT_EQ(errno, ENODATA);
}

TEST_F(RestrictWriteToRootTest, SetIdBitsOfAFileDoNotComeBack) {
    const fs::path file = Root() / "tool";
    Write(file, "x");
    // The owner changes before the mode because chown may clear the set-id bits of a file.
    ASSERT_EQ(::chown(file.c_str(), 1234, 1234), 0);
    ASSERT_EQ(::chmod(file.c_str(), 06777), 0);
    platform::RestrictStep step{};
    int error = 0;
    ASSERT_TRUE(platform::RestrictWriteToRoot(file, step, error)) << error;
    const struct stat info = StatOf(file);
    EXPECT_EQ(info.st_uid, 0u);
    // Both set-id bits go along with the write bits: 06777 becomes 0755. Left in place, the
    // set-user-ID bit would now run the file as root, its new owner.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

// Given a descriptor (a checked walk's), the folder it holds is the one restricted, even when another folder has
// since taken its place at the path.
TEST_F(RestrictWriteToRootTest, ThroughADescriptorTheOpenedFolderIsTheOneRestricted) {
    const fs::path folder = Root() / "cache";
    const fs::path moved = Root() / "moved";
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), 1234, 1234), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    int openError = 0;
    const platform::UniqueFd fd = platform::OpenFolderNoFollow(folder, openError);
    ASSERT_TRUE(fd) << openError;
    // A rename keeps the inode, so fd still refers to the first folder, now at moved, while the
    // path gets a new folder with the same owner and mode.
    fs::rename(folder, moved);
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), 1234, 1234), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);

    platform::RestrictStep step{};
    int error = 0;
    ASSERT_TRUE(platform::RestrictWriteToRoot(fd.Get(), step, error)) << error;
    EXPECT_EQ(StatOf(moved).st_uid, 0u);
    EXPECT_EQ(StatOf(moved).st_mode & 07777, 0755u);
    EXPECT_EQ(StatOf(folder).st_uid, 1234u);
    EXPECT_EQ(StatOf(folder).st_mode & 07777, 0777u);
}

TEST_F(RestrictWriteToRootTest, LinksAndOtherObjectsAreRefused) {
    const fs::path target = Root() / "target";
    fs::create_directories(target);
    ASSERT_EQ(::chown(target.c_str(), 1234, 1234), 0);
    fs::create_directory_symlink(target, Root() / "link");
    ASSERT_EQ(::mkfifo((Root() / "fifo").c_str(), 0666), 0);
    struct Case {
        fs::path path;
        int error;
    };
    for (const Case& item : {Case{Root() / "link", ELOOP}, Case{Root() / "link/", ELOOP},
                             Case{Root() / "fifo", EINVAL}, Case{Root() / "missing", ENOENT}}) {
        // Starts at a step other than Open, so the check below proves that the call stored it.
        platform::RestrictStep step = platform::RestrictStep::Mode;
        int error = 0;
        EXPECT_FALSE(platform::RestrictWriteToRoot(item.path, step, error)) << item.path;
        EXPECT_EQ(step, platform::RestrictStep::Open) << item.path;
        EXPECT_EQ(error, item.error) << item.path;
    }
    // Shows that neither spelling of the link changed the folder behind it.
    EXPECT_EQ(StatOf(target).st_uid, 1234u);
}

}  // namespace
