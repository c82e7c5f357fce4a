#pragma once

#include "platform/core/UniqueFd.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>

namespace platform::atomic_file_test_support {

// A machine root of the test's own with an empty folder "data" in it, open for the writer.
class DataFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(Folder());
        folder_.Reset(::open(Folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder_);
    }

    std::filesystem::path Folder() const { return root_.Path() / "data"; }

    testing::TestMachineRoot root_;
    UniqueFd folder_;
};

}  // namespace platform::atomic_file_test_support
