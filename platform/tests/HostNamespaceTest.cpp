#include "platform/process/HostNamespace.h"

#include "platform/com/LocalSocket.h"
#include "platform/process/Process.h"
#include "platform/processlist/UserCredentials.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/tests/ProcessTestPrograms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace host_namespace_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A display socket of the test's own in the machine's /tmp/.X11-unix, removed at the end.
class DisplaySocket {
public:
    explicit DisplaySocket(int number) : path_(fs::path("/tmp/.X11-unix") / ("X" + std::to_string(number))) {
        fs::create_directories(path_.parent_path());
        const UniqueFd folder(::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::error_code error;
        listen_ = ListenLocalStream(folder.Get(), path_.filename().string(), 0777, error);
    }
    ~DisplaySocket() {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
    UniqueFd listen_;
};

class HostNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!IsPrivileged()) GTEST_SKIP() << "needs root to make a mount namespace";
        home_ = root_.Path() / "run/qdx/uihost/home";
        fs::create_directories(home_);
        homeFd_.Reset(::open(home_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(homeFd_);
        fs::create_directories(root_.Path() / "tmp");
        std::ofstream(root_.Path() / "tmp/planted") << "x";
    }

    // What `script` prints when /bin/sh runs it (as root) in the namespace.
    std::string RunInside(const HostNamespace& space, const std::string& script) {
        testing::TestPipe output;
        ProcessOptions options;
        options.arguments = {"-c", script};
        options.stdoutFd = output.write.Get();
        options.stderrFd = output.write.Get();
        options.mountNamespaceFd = space.Fd();
        options.exitCodeChannel = false;
        std::error_code error;
        Process shell = Process::Start("/bin/sh", options, error);
        EXPECT_TRUE(shell.IsValid()) << error.message();
        output.write.Reset();
        const std::string text = testing::ReadAll(output.read.Get());
        shell.Wait(std::chrono::seconds(60));
        return text;
    }

    HostNamespaceOptions Options(const std::string& display) const {
        HostNamespaceOptions options;
        options.homeFd = homeFd_.Get();
        options.home = home_;
        options.display = display;
        return options;
    }

    testing::TestMachineRoot root_;
    fs::path home_;
    UniqueFd homeFd_;
};

// Even root inside meets a read-only file system; the home and the private temporary folders take files, which
// the machine never sees; the display's socket is there and nothing else of the machine's /tmp.
TEST_F(HostNamespaceTest, OnlyTheHomeAndPrivateTemporaryFoldersAreWritable) {
    const int number = 4000 + static_cast<int>(::getpid() % 1000);
    DisplaySocket socket(number);
    std::error_code error;
    std::string refusal;
    auto space = HostNamespace::Make(Options(":" + std::to_string(number) + ".0"), error, refusal);
    ASSERT_NE(space, nullptr) << refusal;
    const fs::path root = root_.Path();
    std::string script;
    for (const fs::path& place : {root, root / "run", root / "tmp", fs::path("/tmp"), fs::path("/var/tmp"),
                                  fs::path("/dev/shm"), home_, fs::path("/etc")}) {
        script += "if (: > " + place.string() + "/made-inside) 2>/dev/null; then echo " + place.string() +
                  " writable; else echo " + place.string() + " read-only; fi; ";
    }
    script += "ls -A " + (root / "tmp").string() + "; test -S " + socket.Path().string() + " && echo socket; ls -A /tmp/.X11-unix";
    const std::string text = RunInside(*space, script);
    const std::string expected = root.string() + " read-only\n" + (root / "run").string() + " read-only\n" +
                                 (root / "tmp").string() + " writable\n/tmp writable\n/var/tmp writable\n"
                                 "/dev/shm writable\n" + home_.string() + " writable\n/etc read-only\n"
                                 "made-inside\nsocket\n" + socket.Path().filename().string() + "\n";
    EXPECT_EQ(text, expected);
    // Outside: the planted file is still alone in the machine root's tmp; only the home took the file.
    EXPECT_FALSE(fs::exists(root / "tmp/made-inside"));
    EXPECT_FALSE(fs::exists("/tmp/made-inside"));
    EXPECT_TRUE(fs::exists(home_ / "made-inside"));
}

// A link where the display's socket belongs is not followed: nothing is bound.
TEST_F(HostNamespaceTest, ALinkInPlaceOfTheDisplaySocketIsNotBound) {
    const int number = 5000 + static_cast<int>(::getpid() % 1000);
    DisplaySocket elsewhere(number + 1000);
    const fs::path link = fs::path("/tmp/.X11-unix") / ("X" + std::to_string(number));
    fs::create_symlink(elsewhere.Path(), link);
    std::error_code error;
    std::string refusal;
    auto space = HostNamespace::Make(Options(":" + std::to_string(number)), error, refusal);
    fs::remove(link);
    ASSERT_NE(space, nullptr) << refusal;
    EXPECT_EQ(RunInside(*space, "test -e /tmp/.X11-unix || echo absent"), "absent\n");
}

// A home that is not the folder made for the run (replaced meanwhile) is refused, and the refusal says so.
TEST_F(HostNamespaceTest, AReplacedHomeIsRefused) {
    fs::rename(home_, home_.string() + "-moved");
    fs::create_directories(home_);
    std::error_code error;
    std::string refusal;
    EXPECT_EQ(HostNamespace::Make(Options(":0"), error, refusal), nullptr);
    EXPECT_EQ(error.value(), ESTALE);
    EXPECT_THAT(refusal, HasSubstr("its home " + home_.string() + " is not the one made for it"));
}

}  // namespace
}  // namespace host_namespace_test
}  // namespace platform
