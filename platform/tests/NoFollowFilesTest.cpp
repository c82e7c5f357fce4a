#include "platform/files/NoFollowFiles.h"

#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

// A chain of `depth` folders "d" below `top`, each with a file, and at its end a link to `outside`; made one step at
// a time by descriptor, as a user would make one deeper than any path may name.
bool MakeDeepChain(const fs::path& top, int depth, const fs::path& outside) {
    UniqueFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < depth && folder; ++level) {
        const UniqueFd file(::openat(folder.Get(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!file || ::mkdirat(folder.Get(), "d", 0700) != 0) return false;
        folder.Reset(::openat(folder.Get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return folder && ::symlinkat(outside.c_str(), folder.Get(), "link") == 0;
}

struct RemovalCase {
    const char* name;
    std::function<bool(const fs::path& tree, int& error)> remove;
};

class DeepTreeRemoval : public ::testing::TestWithParam<RemovalCase> {};

// A tree far deeper than the descriptors a process may hold is removed whole, and the link at its end is removed,
// not followed.
TEST_P(DeepTreeRemoval, RemovesATreeOfAnyDepthWithoutFollowingItsLinks) {
    testing::TestMachineRoot root;
    const fs::path tree = root.Path() / "tree";
    const fs::path outside = root.Path() / "outside";
    fs::create_directories(tree);
    fs::create_directories(outside);
    std::ofstream(outside / "kept") << "x";
    constexpr int kDepth = 600;
    ASSERT_TRUE(MakeDeepChain(tree, kDepth, outside));
    // Fewer descriptors than levels: a walk holding one per level could not finish.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit narrow = saved;
    narrow.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &narrow), 0);
    int error = 0;
    const bool removed = GetParam().remove(tree, error);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(removed) << std::generic_category().message(error);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(outside / "kept"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeepTreeRemoval,
    ::testing::Values(RemovalCase{"ByPath", [](const fs::path& tree, int& error) {
                                      return RemoveTreeNoFollow(tree, error);
                                  }},
                      RemovalCase{"ByFolder", [](const fs::path& tree, int& error) {
                                      const UniqueFd parent(::open(tree.parent_path().c_str(),
                                                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                                      return RemoveTreeAt(parent.Get(), tree.filename().string(), error);
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform
