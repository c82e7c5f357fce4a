#include "platform/process/HostNamespace.h"

#include "platform/com/LocalSocket.h"
#include "platform/filesystem/DetachedTmpfs.h"
#include "platform/process/Process.h"
#include "platform/processlist/UserCredentials.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/tests/ProcessTestPrograms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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
        fs::create_directories(home_.parent_path());
        homesFd_.Reset(::open(home_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(homesFd_);
        std::error_code error;
        homeMount_ = MakeDetachedTmpfs({"0700", "1m"}, error);
        ASSERT_TRUE(homeMount_) << error.message();
        homeFd_.Reset(::openat(homeMount_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(homeFd_);
        fs::create_directories(root_.Path() / "tmp");
        std::ofstream(root_.Path() / "tmp/planted") << "x";
    }

    // What `script` prints when /bin/sh runs it (as root, or as `user`) in the namespace.
    std::string RunInside(const HostNamespace& space, const std::string& script,
                          std::optional<std::uint32_t> user = std::nullopt) {
        return RunShell(script, user, space.Fd());
    }

    // The same in the machine's own view.
    std::string RunOutside(const std::string& script, std::optional<std::uint32_t> user = std::nullopt) {
        return RunShell(script, user, -1);
    }

    std::string RunShell(const std::string& script, std::optional<std::uint32_t> user, int mountNamespaceFd) {
        testing::TestPipe output;
        ProcessOptions options;
        options.arguments = {"-c", script};
        if (user) options.credentials = ProcessCredentials{*user, *user, {}};
        options.stdoutFd = output.write.Get();
        options.stderrFd = output.write.Get();
        options.mountNamespaceFd = mountNamespaceFd;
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
        options.homeMount = homeMount_.Get();
        options.homesFd = homesFd_.Get();
        options.home = home_;
        options.display = display;
        return options;
    }

    testing::TestMachineRoot root_;
    fs::path home_;
    UniqueFd homesFd_;
    UniqueFd homeMount_;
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
    EXPECT_EQ(::faccessat(homeFd_.Get(), "made-inside", F_OK, AT_SYMLINK_NOFOLLOW), 0);
}

// The home lies in the view alone: outside no path reaches it, not even the one the view's mount table names, and
// its folder holds nothing of it on disk.
TEST_F(HostNamespaceTest, TheHomeIsReachableInTheViewAlone) {
    std::error_code error;
    std::string refusal;
    auto space = HostNamespace::Make(Options(":0"), error, refusal);
    ASSERT_NE(space, nullptr) << refusal;
    const std::string inside = RunInside(*space, "echo x > " + home_.string() + "/mine && stat -c %a " +
                                                     home_.string() + " && awk '$5 == \"" + home_.string() +
                                                     "\" { print $5 }' /proc/self/mountinfo");
    EXPECT_EQ(inside, "700\n" + home_.string() + "\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(home_)));
    EXPECT_TRUE(fs::is_empty(home_.parent_path()));
    EXPECT_EQ(::faccessat(homeFd_.Get(), "mine", F_OK, AT_SYMLINK_NOFOLLOW), 0);
}

// The display's socket is the machine's inode: bound read-only, nosuid and nodev, so the view cannot change it.
TEST_F(HostNamespaceTest, TheDisplaySocketIsBoundReadOnlyNosuidNodev) {
    const int number = 6000 + static_cast<int>(::getpid() % 1000);
    DisplaySocket socket(number);
    std::error_code error;
    std::string refusal;
    auto space = HostNamespace::Make(Options(":" + std::to_string(number)), error, refusal);
    ASSERT_NE(space, nullptr) << refusal;
    const std::string text = RunInside(*space, "awk '$5 == \"" + socket.Path().string() +
                                                   "\" { print $6 }' /proc/self/mountinfo; touch -c " +
                                                   socket.Path().string() + " 2>/dev/null || echo refused");
    const std::string options = text.substr(0, text.find('\n'));
    std::vector<std::string> flags;
    for (std::size_t start = 0; start <= options.size();) {
        const std::size_t comma = std::min(options.find(',', start), options.size());
        flags.push_back(options.substr(start, comma - start));
        start = comma + 1;
    }
    EXPECT_THAT(flags, ::testing::IsSupersetOf({"ro", "nosuid", "nodev"})) << text;
    EXPECT_THAT(text, ::testing::EndsWith("\nrefused\n"));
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

// A homes folder that is not the one the run opened (replaced meanwhile) is refused, and the refusal says so.
TEST_F(HostNamespaceTest, AReplacedHomesFolderIsRefused) {
    const fs::path homes = home_.parent_path();
    fs::rename(homes, homes.string() + "-moved");
    fs::create_directories(homes);
    std::error_code error;
    std::string refusal;
    EXPECT_EQ(HostNamespace::Make(Options(":0"), error, refusal), nullptr);
    EXPECT_EQ(error.value(), ESTALE);
    EXPECT_THAT(refusal, HasSubstr("the folder of its home " + homes.string() + " is not the one made for it"));
}

constexpr std::uint32_t kOtherUser = 65534;

// A folder of root's made fresh under /tmp (0700), removed with everything in it.
class FreshTmpFolder {
public:
    FreshTmpFolder() {
        char pattern[] = "/tmp/qdx-way-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) path_ = pattern;
    }
    ~FreshTmpFolder() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

struct WayCase {
    const char* name;
    unsigned mode;  // of the folder above the kept one, and its owner and group
    std::uint32_t owner;
    std::uint32_t group;
};

void PrintTo(const WayCase& c, std::ostream* out) { *out << c.name; }

class KeptFolderWay : public HostNamespaceTest, public ::testing::WithParamInterface<WayCase> {};

// A kept folder under /tmp is reached in the view through folders the view rebuilds in its private /tmp: each takes
// the machine's owner, group and mode, so another user reaches in the view exactly what it reaches outside.
TEST_P(KeptFolderWay, TheViewOpensNoFolderTheMachineKeepsClosed) {
    const WayCase& c = GetParam();
    const FreshTmpFolder fresh;
    ASSERT_FALSE(fresh.Path().empty());
    const fs::path above = fresh.Path() / "above";
    const fs::path kept = above / "kept";
    fs::create_directories(kept);
    ASSERT_EQ(::chmod(fresh.Path().c_str(), 0711), 0);
    ASSERT_EQ(::chown(above.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(above.c_str(), c.mode), 0);
    ASSERT_EQ(::chmod(kept.c_str(), 0755), 0);
    std::ofstream(kept / "file") << "x";
    ASSERT_EQ(::chmod((kept / "file").c_str(), 0644), 0);
    HostNamespaceOptions options = Options(":0");
    options.keptFolders = {kept};
    std::error_code error;
    std::string refusal;
    auto space = HostNamespace::Make(options, error, refusal);
    ASSERT_NE(space, nullptr) << refusal;

    const std::string looks = "stat -c '%a %u %g' " + fresh.Path().string() + " " + above.string();
    const std::string reaches = "cat " + (kept / "file").string() + " 2>/dev/null || echo refused";
    const std::string outside = RunOutside(looks) + RunOutside(reaches, kOtherUser);
    EXPECT_EQ(RunInside(*space, looks) + RunInside(*space, reaches, kOtherUser), outside);
    char mode[8] = {};
    std::snprintf(mode, sizeof mode, "%o", c.mode);
    EXPECT_THAT(outside, ::testing::StartsWith("711 0 0\n" + std::string(mode) + " " + std::to_string(c.owner) + " " +
                                               std::to_string(c.group) + "\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptFolderWay,
    ::testing::Values(WayCase{"ClosedFolderOfRoots", 0700, 0, 0},
                      WayCase{"EnterableByRootsGroupOnly", 0710, 0, 0},
                      WayCase{"EnterableByTheUsersGroupOnly", 0710, 0, kOtherUser},
                      WayCase{"TheUsersOwnFolderClosedToOthers", 0700, kOtherUser, kOtherUser},
                      WayCase{"OpenToAll", 0755, 0, 0}),
    [](const ::testing::TestParamInfo<WayCase>& info) { return std::string(info.param.name); });

// A copy of a system program (root's, 0755) in the machine root, which the view keeps in sight.
fs::path PlaceProgram(const fs::path& root, const std::string& name) {
    const fs::path program = root / "bin" / name;
    fs::create_directories(program.parent_path());
    fs::copy_file("/usr/bin/stat", program, fs::copy_options::overwrite_existing);
    ::chmod(program.c_str(), 0755);
    return program;
}

// A program named to run execute-only is, in the view alone, root's 0711 copy: another uid that runs it there is
// non-dumpable (its /proc entries are root's) although it starts dumpable as any program does; the same program
// not named stays readable and its process dumpable. An absent one is named as absent.
TEST_F(HostNamespaceTest, AProgramNamedToRunExecuteOnlyGivesANonDumpableProcess) {
    ::chmod(root_.Path().c_str(), 0755);  // the other user runs programs below it
    const fs::path hidden = PlaceProgram(root_.Path(), "hidden");
    const fs::path plain = PlaceProgram(root_.Path(), "plain");
    HostNamespaceOptions options = Options(":0");
    options.executeOnly = {hidden, root_.Path() / "bin/absent"};
    std::error_code error;
    std::string refusal;
    auto space = HostNamespace::Make(options, error, refusal);
    ASSERT_NE(space, nullptr) << refusal;
    EXPECT_THAT(space->AbsentPrograms(), ElementsAre(root_.Path() / "bin/absent"));
    const std::string owner = " -c %u /proc/self/environ; ";
    const std::string text =
        RunInside(*space,
                  hidden.string() + owner + plain.string() + owner + plain.string() + " -c '%a %u' " +
                      hidden.string() + " " + plain.string() + "; head -c 1 " + hidden.string() +
                      " >/dev/null 2>&1 || echo unreadable",
                  kOtherUser);
    const std::string other = std::to_string(kOtherUser);
    EXPECT_EQ(text, "0\n" + other + "\n711 0\n755 0\nunreadable\n");
    struct stat outside {};
    ASSERT_EQ(::stat(hidden.c_str(), &outside), 0);
    EXPECT_EQ(outside.st_mode & 07777, 0755u);  // the machine's file is untouched
}

// A program that is not root's alone, or a link in its place, is never copied: the view is refused and says which.
TEST_F(HostNamespaceTest, AProgramNotRootsAloneIsRefusedForExecuteOnly) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& program)> spoil;
        int error;
    };
    const Case cases[] = {
        {"another user's", [](const fs::path& program) { ::chown(program.c_str(), kOtherUser, kOtherUser); }, EPERM},
        {"others may write it", [](const fs::path& program) { ::chmod(program.c_str(), 0757); }, EPERM},
        {"a link", [](const fs::path& program) {
             fs::remove(program);
             fs::create_symlink("/usr/bin/stat", program);
         }, ELOOP},
        {"a folder others may change on the way", [](const fs::path& program) {
             ::chmod(program.parent_path().c_str(), 0777);
         }, EPERM},
    };
    for (const Case& item : cases) {
        const fs::path program = PlaceProgram(root_.Path(), "spoilt");
        ::chmod(program.parent_path().c_str(), 0755);
        item.spoil(program);
        std::error_code error;
        homeMount_ = MakeDetachedTmpfs({"0700", "1m"}, error);  // a view that is made takes its home
        HostNamespaceOptions options = Options(":0");
        options.executeOnly = {program};
        std::string refusal;
        EXPECT_EQ(HostNamespace::Make(options, error, refusal), nullptr) << item.what;
        EXPECT_EQ(error.value(), item.error) << item.what;
        EXPECT_THAT(refusal, HasSubstr("the program " + program.string() + " is not one only root may change"))
            << item.what;
        fs::remove(program);
    }
}

}  // namespace
}  // namespace host_namespace_test
}  // namespace platform
