#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "TraceTestSupport.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/trace/TraceSession.h"

// What another user puts at a name a session writes next, in a log folder others may write or once could: root
// never writes into it nor waits on it; in new-file mode it is moved aside and the numbers stay whole.
namespace platform::trace {
namespace trace_planted_log_file_test {
namespace {

namespace fs = std::filesystem;
using testing::ReadAllRecords;
using testing::RecordingProvider;
using testing::ScopedSession;
using testing::Settings;

constexpr uid_t kOtherUser = 65534;
constexpr char kUsersText[] = "the user's own text, which root must neither change nor read into its log";
const GUID kProvider = testing::MakeGuid(0x91A47ED0);
// Each call of a test is bounded well inside the test's time-out; today's writer would wait for good.
constexpr auto kCallBound = std::chrono::seconds(15);

TraceSessionSettings NewFileSettings(const std::wstring& name, const fs::path& file) {
    TraceSessionSettings settings = Settings(name, file);
    settings.logFileMode = EVENT_TRACE_USE_PAGED_MEMORY | EVENT_TRACE_FILE_MODE_NEWFILE;
    settings.maximumFileSizeMb = 1;
    return settings;
}

std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Planted {
    const char* label;
    std::function<void(const fs::path& at, const fs::path& outside)> make;
};

void PrintTo(const Planted& planted, std::ostream* os) { *os << planted.label; }

const Planted kPlanted[] = {
    {"UsersFile",
     [](const fs::path& at, const fs::path&) {
         std::ofstream(at) << kUsersText;
         ASSERT_EQ(::chown(at.c_str(), kOtherUser, kOtherUser), 0);
         ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
     }},
    {"Fifo",
     [](const fs::path& at, const fs::path&) {
         ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
         ASSERT_EQ(::chown(at.c_str(), kOtherUser, kOtherUser), 0);
     }},
    // Holds today: a guard.
    {"Link", [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); }},
};

// Lets go of whoever waits on the FIFO at `fifo` (opening it for the other end), so that a failing test ends.
void Release(const fs::path& fifo) {
    for (const int mode : {O_RDONLY, O_WRONLY}) {
        const int release = ::open(fifo.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
        if (release >= 0) ::close(release);
    }
}

// Runs `call` on a thread of its own for at most kCallBound; a call stuck on the FIFO at `fifo` is let go, so the
// test fails at its bound instead of hanging.
template <class Call>
auto Bounded(Call call, const fs::path& fifo) {
    std::future<decltype(call())> result = std::async(std::launch::async, call);
    if (result.wait_for(kCallBound) != std::future_status::ready) {
        ADD_FAILURE() << "the call waited on " << fifo;
        Release(fifo);
    }
    return result.get();
}

class PlantedAtTheLogName : public ::testing::TestWithParam<Planted> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root to make it";
        fs::create_directories(logs_);
        fs::create_directories(outside_);
        std::ofstream(outside_ / "kept") << "outside";
        ASSERT_EQ(::chmod(logs_.c_str(), 0755), 0);
    }

    // What was planted at `at` is as it was, somewhere in the log folder, and was neither read into nor written.
    void ExpectPlantedUntouched(const fs::path& at) {
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(logs_)) {
            if (entry.path().filename().string().starts_with(at.filename().string() + ".planted-")) {
                aside.push_back(entry.path());
            }
        }
        const std::string label = GetParam().label;
        ASSERT_EQ(aside.size(), 1u) << "the planted entry is moved aside under a name of its own";
        struct stat status {};
        ASSERT_EQ(::lstat(aside[0].c_str(), &status), 0);
        if (label == "UsersFile") {
            EXPECT_TRUE(S_ISREG(status.st_mode));
            EXPECT_EQ(status.st_uid, kOtherUser);
            EXPECT_EQ(ReadText(aside[0]), kUsersText);
        } else if (label == "Fifo") {
            EXPECT_TRUE(S_ISFIFO(status.st_mode));
        } else {
            EXPECT_TRUE(S_ISLNK(status.st_mode));
        }
        EXPECT_EQ(ReadText(outside_ / "kept"), "outside");
        EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
    }

    // The file at `at` is root's own, made new, and holds the records sent since, not a byte of the user's.
    void ExpectRootsLog(const fs::path& at, const std::vector<std::string>& tags) {
        struct stat status {};
        ASSERT_EQ(::lstat(at.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_uid, 0u);
        EXPECT_EQ(status.st_nlink, 1u);
        std::vector<std::string> found;
        for (const TraceEventRecord& record : ReadAllRecords(at)) found.push_back(record.fields.at(0));
        EXPECT_EQ(found, tags);
    }

    ::platform::testing::TestMachineRoot root_;
    const fs::path logs_ = root_.Path() / "logs";
    const fs::path outside_ = root_.Path() / "outside";
};

// The folder was open to others once: what they left at the first file's name gives way to root's new file.
TEST_P(PlantedAtTheLogName, TheFirstFileIsMadeNewBesideIt) {
    const fs::path first = logs_ / "planted-1.etl";
    GetParam().make(first, outside_ / "victim");
    RecordingProvider provider(kProvider);
    const DWORD started = Bounded(
        [&] { return StartTraceSession(NewFileSettings(L"planted first", logs_ / "planted-%d.etl"), nullptr); }, first);
    ASSERT_EQ(started, ERROR_SUCCESS);  // the test's machine root stops the session when it goes
    ASSERT_EQ(EnableTraceProvider(L"planted first", TraceProviderEnable{kProvider, 4, 0, 0}, true), ERROR_SUCCESS);
    ASSERT_EQ(provider.Send({"one"}), ERROR_SUCCESS);
    ASSERT_EQ(FlushTraceSession(L"planted first"), ERROR_SUCCESS);
    ExpectRootsLog(first, {"one"});
    ExpectPlantedUntouched(first);
}

// The folder is made open to others (sticky, as R/tmp is) while the session runs, and a user plants the next name:
// the next file is root's new one, the user's entry lies beside it untouched, and the numbering goes on.
TEST_P(PlantedAtTheLogName, TheNextFileIsMadeNewBesideItWithoutWaiting) {
    RecordingProvider provider(kProvider);
    ScopedSession session(NewFileSettings(L"planted next", logs_ / "planted-%d.etl"));
    ASSERT_EQ(session.Result(), ERROR_SUCCESS);
    session.Enable(kProvider);
    ASSERT_EQ(provider.Send({"one"}), ERROR_SUCCESS);
    ASSERT_EQ(::chmod(logs_.c_str(), 01777), 0);
    const fs::path next = logs_ / "planted-2.etl";
    GetParam().make(next, outside_ / "victim");

    // A writer that waited on the name answers no control request in time: it is let go before the test goes on.
    const DWORD incremented = Bounded([] { return IncrementTraceLogFile(L"planted next"); }, next);
    if (incremented != ERROR_SUCCESS) Release(next);
    ASSERT_EQ(incremented, ERROR_SUCCESS);
    ASSERT_EQ(provider.Send({"two"}), ERROR_SUCCESS);
    ASSERT_EQ(Bounded([] { return IncrementTraceLogFile(L"planted next"); }, next), ERROR_SUCCESS);
    ASSERT_EQ(provider.Send({"three"}), ERROR_SUCCESS);
    ASSERT_EQ(FlushTraceSession(L"planted next"), ERROR_SUCCESS);

    ExpectRootsLog(logs_ / "planted-1.etl", {"one"});
    ExpectRootsLog(next, {"two"});
    ExpectRootsLog(logs_ / "planted-3.etl", {"three"});
    ExpectPlantedUntouched(next);
}

// A log folder others may write is refused for a new session, sticky or not: nothing is made in it, and what lies
// at the first file's name is neither written nor waited on.
TEST_P(PlantedAtTheLogName, ALogFolderOthersMayWriteIsRefusedAtTheStart) {
    for (const mode_t mode : {mode_t{01777}, mode_t{0777}}) {
        ASSERT_EQ(::chmod(logs_.c_str(), mode), 0);
        const fs::path first = logs_ / "shared-1.etl";
        fs::remove(first);
        GetParam().make(first, outside_ / "victim");
        const DWORD started = Bounded(
            [&] { return StartTraceSession(NewFileSettings(L"shared", logs_ / "shared-%d.etl"), nullptr); }, first);
        EXPECT_EQ(started, ERROR_ACCESS_DENIED) << std::oct << mode;
        if (started == ERROR_SUCCESS) StopTraceSession(L"shared");
        EXPECT_EQ(std::distance(fs::directory_iterator(logs_), fs::directory_iterator()), 1) << std::oct << mode;
        if (std::string(GetParam().label) == "UsersFile") {
            EXPECT_EQ(ReadText(first), kUsersText);
        }
    }
    EXPECT_TRUE(ListTraceSessions().empty());
}

INSTANTIATE_TEST_SUITE_P(Entries, PlantedAtTheLogName, ::testing::ValuesIn(kPlanted),
                         [](const auto& info) { return std::string(info.param.label); });

// A file reopened by design (append mode, or the sequential mode that rewrites it) is used only when it is root's
// own regular file: another user's is refused untouched, a FIFO without waiting on it.
TEST(TraceReopenedLogFile, IsUsedOnlyWhenItIsRootsOwnRegularFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root to make it";
    ::platform::testing::TestMachineRoot root;
    for (const std::uint32_t mode : {std::uint32_t{EVENT_TRACE_FILE_MODE_SEQUENTIAL},
                                     std::uint32_t{EVENT_TRACE_FILE_MODE_SEQUENTIAL | EVENT_TRACE_FILE_MODE_APPEND}}) {
        for (const Planted& planted : kPlanted) {
            const fs::path file = root.Path() / (std::string(planted.label) + std::to_string(mode) + ".etl");
            planted.make(file, root.Path() / "victim");
            TraceSessionSettings settings = Settings(L"reopened", file);
            settings.logFileMode = mode;
            const DWORD started = Bounded([&] { return StartTraceSession(settings, nullptr); }, file);
            EXPECT_EQ(started, ERROR_ACCESS_DENIED) << planted.label << " mode " << mode;
            if (started == ERROR_SUCCESS) StopTraceSession(L"reopened");
            if (std::string(planted.label) == "UsersFile") {
                EXPECT_EQ(ReadText(file), kUsersText) << mode;
            }
        }
    }
    EXPECT_FALSE(fs::exists(root.Path() / "victim"));
}

}  // namespace
}  // namespace trace_planted_log_file_test
}  // namespace platform::trace
