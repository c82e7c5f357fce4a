#include "platform/process/BrowserEnginePrograms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>

namespace platform {
namespace browser_engine_programs_test {
namespace {

namespace fs = std::filesystem;

// The list names programs that are there as the view needs them: regular files of root's that only root may
// change and anyone may run. A wrong folder from the build would leave every one of them run dumpable.
TEST(BrowserEnginePrograms, NamesTheEnginesProgramsAsTheyLieOnThisMachine) {
    const std::vector<fs::path> programs = BrowserEnginePrograms();
    ASSERT_FALSE(programs.empty());
    for (const fs::path& program : programs) {
        struct stat status {};
        ASSERT_EQ(::lstat(program.c_str(), &status), 0) << program;
        EXPECT_TRUE(S_ISREG(status.st_mode)) << program;
        EXPECT_EQ(status.st_uid, 0u) << program;
        EXPECT_EQ(status.st_mode & (S_IWGRP | S_IWOTH), 0u) << program;
        EXPECT_EQ(status.st_mode & S_IXOTH, static_cast<mode_t>(S_IXOTH)) << program;
        EXPECT_EQ(program.parent_path(), programs.front().parent_path()) << program;
    }
}

// Every program of the engine's own processes in its helper folder is on the list: one the engine gained and the
// list lacks would run dumpable.
TEST(BrowserEnginePrograms, LeavesOutNoProcessProgramOfTheEnginesFolder) {
    const std::vector<fs::path> programs = BrowserEnginePrograms();
    ASSERT_FALSE(programs.empty());
    const fs::path folder = programs.front().parent_path();
    std::set<std::string> listed;
    for (const fs::path& program : programs) listed.insert(program.string());
    std::set<std::string> found;
    std::error_code error;
    const fs::directory_iterator listing(folder, error);
    ASSERT_FALSE(error) << folder << ": " << error.message();
    for (const fs::directory_entry& entry : listing) {
        const std::string name = entry.path().filename().string();
        const std::string suffix = "Process";
        if (entry.is_regular_file() && name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            found.insert(entry.path().string());
        }
    }
    EXPECT_FALSE(found.empty()) << folder;
    EXPECT_EQ(found, listed);
}

}  // namespace
}  // namespace browser_engine_programs_test
}  // namespace platform
