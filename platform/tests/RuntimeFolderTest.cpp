#include "platform/runtime/RuntimeFolder.h"

#include "platform/testing/TestMachineRoot.h"

#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace runtime_folder_test {
namespace {

struct stat StatOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

mode_t ModeOf(const std::filesystem::path& path) {
    return StatOf(path).st_mode & 07777;
}

class RuntimeFolderTest : public ::testing::Test {
protected:
    std::filesystem::path Runtime() const { return root_.Path() / "run/qdx"; }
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

TEST_F(RuntimeFolderTest, MakesThePrivateSessionFolder) {
    std::error_code error;
    EXPECT_EQ(SessionRuntimeFolder(error), Session());
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(ModeOf(Runtime() / "sessions"), 01777u);
    EXPECT_EQ(ModeOf(Session()), 0700u);
    EXPECT_EQ(StatOf(Session()).st_uid, ::geteuid());
}

TEST_F(RuntimeFolderTest, SessionIdIsTheAuditSessionOrZero) {
    std::ifstream in("/proc/self/sessionid");
    std::string kernel;
    in >> kernel;
    const std::string id = CurrentSessionId();
    if (kernel.empty() || kernel == "4294967295") {
        EXPECT_EQ(id, "0");
    } else {
        EXPECT_EQ(id, kernel);
    }
}

TEST_F(RuntimeFolderTest, TakesBackWriteAccessOfOthers) {
    std::filesystem::create_directories(Session());
    ::chmod(Runtime().c_str(), 0777);
    ::chmod((Runtime() / "sessions").c_str(), 0777);  // world-writable without the sticky bit
    ::chmod(Session().c_str(), 0777);
    EXPECT_EQ(SessionRuntimeFolder(), Session());
    EXPECT_EQ(ModeOf(Runtime()), 0755u);
    EXPECT_EQ(ModeOf(Runtime() / "sessions"), 01777u);
    EXPECT_EQ(ModeOf(Session()), 0700u);
}

struct PlantedCase {
    const char* name;
    const char* planted;  // below the machine root
    bool asLink;
};

void PrintTo(const PlantedCase& c, std::ostream* os) {
    *os << c.name;
}

class RuntimeFolderPlanted : public RuntimeFolderTest, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(RuntimeFolderPlanted, RefusesSomethingElseInThePlaceOfAFolder) {
    const std::filesystem::path place = root_.Path() / GetParam().planted;
    std::filesystem::create_directories(place.parent_path());
    const std::filesystem::path target = root_.Path() / "elsewhere";
    if (GetParam().asLink) {
        std::filesystem::create_directories(target);
        std::filesystem::create_symlink(target, place);
    } else {
        std::ofstream(place) << "file";
    }
    std::error_code error;
    EXPECT_TRUE(SessionRuntimeFolder(error).empty());
    EXPECT_TRUE(error);
    if (GetParam().asLink) {
        EXPECT_TRUE(std::filesystem::is_empty(target));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RuntimeFolderPlanted,
                         ::testing::Values(PlantedCase{"LinkAsRun", "run", true},
                                           PlantedCase{"LinkAsRuntime", "run/qdx", true},
                                           PlantedCase{"FileAsRuntime", "run/qdx", false},
                                           PlantedCase{"LinkAsSessions", "run/qdx/sessions", true},
                                           PlantedCase{"FileAsSessions", "run/qdx/sessions", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuntimeFolderTest, LinkAsSessionFolderIsRefused) {
    std::filesystem::create_directories(Runtime() / "sessions");
    const std::filesystem::path target = root_.Path() / "elsewhere";
    std::filesystem::create_directories(target);
    std::filesystem::create_symlink(target, Session());
    std::error_code error;
    EXPECT_TRUE(SessionRuntimeFolder(error).empty());
    EXPECT_TRUE(error);
}

TEST_F(RuntimeFolderTest, RootReplacesASessionFolderPlantedByAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "planting a folder of another owner needs root";
    std::filesystem::create_directories(Session());
    std::ofstream(Session() / "planted-lock") << "x";
    ASSERT_EQ(::chown(Session().c_str(), 54321, 54321), 0);
    std::error_code error;
    EXPECT_EQ(SessionRuntimeFolder(error), Session());
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(StatOf(Session()).st_uid, ::geteuid());
    EXPECT_EQ(ModeOf(Session()), 0700u);
    EXPECT_FALSE(std::filesystem::exists(Session() / "planted-lock"));
}

}  // namespace
}  // namespace runtime_folder_test
}  // namespace platform
