/*
 * Checks that a task run with the credentials of a folder's owner has that user's rights and no
 * others: it cannot open a root-only file or return to root, yet can create a file in the folder.
 * The credentials are read from the open folder, and the task's number comes back as the result.
 * The test has to run as root.
 */
#include "platform/usertask/UserTask.h"

#include "platform/testing/TestMachineRoot.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace user_task_test {
namespace {

constexpr std::uint32_t kUser = 4011;

TEST(UserTask, RunsAsTheOwnerOfAFolderAndCannotReachRootsFiles) {
    testing::TestMachineRoot root;
    const std::filesystem::path folder = root.Path() / "profile";
    std::filesystem::create_directories(folder);
    // Giving a folder away takes root, so an ordinary user's run stops here.
    ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
    const std::filesystem::path secret = root.Path() / "secret";
    std::ofstream(secret) << "root only";
    ::chmod(secret.c_str(), 0600);

    const UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folderFd);
    std::error_code error;
    const ProcessCredentials owner = OwnerCredentials(folderFd.Get(), error);
    ASSERT_FALSE(error);
    EXPECT_EQ(owner.uid, kUser);
    EXPECT_EQ(owner.gid, kUser);

    const int result = RunTaskAsUser(
        owner,
        [&] {
            // Each failed step returns its own number, so the result names the step that went
            // wrong.
            if (::getuid() != kUser || ::geteuid() != kUser || ::getgid() != kUser) return 10;
            if (::open(secret.c_str(), O_RDONLY | O_CLOEXEC) >= 0) return 11;
            // Success would mean that the switch to the user can be undone.
            if (::setuid(0) == 0) return 12;
            // The descriptor was opened before the switch, so the user needs no access to the
            // folders above. Creating the file is still checked against the user's own rights.
            const int made = ::openat(folderFd.Get(), "mine", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            return made >= 0 ? 0 : 13;
        },
        error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(result, 0);
    struct stat info {};
    ASSERT_EQ(::stat((folder / "mine").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kUser);
}

}  // namespace
}  // namespace user_task_test
}  // namespace platform
