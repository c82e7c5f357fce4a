// A machine whose installation is killed at any moment (SIGKILL, as a power cut would end it) is completed by the
// next run of the same installer: the files and registry values it ends with equal those of a clean installation.
#include "QDXInstaller/tests/Installer/InstallProgramSupport.h"
#include "platform/core/UniqueFd.h"
#include "platform/process/Process.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/trace/TraceSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kill_and_rerun_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using install_program_support::BuildBin;

constexpr auto kRunBound = 180s * QDX_TEST_TIMEOUT_SCALE;
// The moments per road: every observable point of the fresh install is a candidate; the over-install and the setup
// program take fewer, their runs being longer (a fresh install first, or the whole payload unpacked).
constexpr int kFreshMoments = 30;
constexpr int kOverInstallMoments = 8;
constexpr int kSetupMoments = 8;

// What differs between any two clean installs by its nature: logs, the registry store's own files, the runtime and
// temporary folders (the test root's home holds the desktop user's runtime files).
const char* const kSkipped[] = {"var/lib/Corvane/qdx/log", "var/lib/qdx-registry", "run", "tmp", "home"};

bool Skipped(const std::string& relative) {
    for (const char* skipped : kSkipped) {
        const std::string prefix = skipped;
        if (relative == prefix || relative.rfind(prefix + "/", 0) == 0) return true;
    }
    return false;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::uint64_t Fnv1a(const std::string& bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One line per file, folder and link: type, mode, size and content hash (the root's path in a file counts as the same
// text wherever the root lies), and one line per registry value.
using Snapshot = std::map<std::string, std::string>;

void AddRegistry(const fs::path& root, const char* hive, Snapshot& snapshot) {
    const install_program_support::ProgramOutput dump = install_program_support::RunProgram(
        BuildBin().parent_path() / "tools/qdx-regread", {hive, ""}, {{"QDX_MACHINE_ROOT", root.string()}}, 60s);
    std::istringstream lines(Replace(dump.out, root.string(), "<root>"));
    std::string key;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("[")) {
            key = line;
            snapshot["reg " + key] = "key";
            continue;
        }
        const std::size_t type = line.find(" (");
        snapshot["reg " + key + " " + line.substr(0, type)] = type == std::string::npos ? line : line.substr(type + 1);
    }
}

Snapshot TakeSnapshot(const fs::path& root) {
    Snapshot snapshot;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const std::string relative = it->path().lexically_relative(root).string();
        if (Skipped(relative)) {
            if (it->is_directory(error) && !it->is_symlink(error)) it.disable_recursion_pending();
            continue;
        }
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0) continue;
        std::ostringstream facts;
        facts << std::oct << (info.st_mode & 07777) << std::dec;
        if (S_ISDIR(info.st_mode)) {
            facts << " folder";
        } else if (S_ISLNK(info.st_mode)) {
            facts << " link " << fs::read_symlink(it->path(), error).string();
        } else if (S_ISREG(info.st_mode)) {
            const std::string content = Replace(ReadFile(it->path()), root.string(), "<root>");
            facts << " file " << content.size() << " " << std::hex << Fnv1a(content);
        } else {
            facts << " other";
        }
        snapshot[relative] = facts.str();
    }
    AddRegistry(root, "HKLM", snapshot);
    AddRegistry(root, "HKCU", snapshot);
    return snapshot;
}

// The entries in which two clean installs differ (or that only one has).
std::set<std::string> Differences(const Snapshot& first, const Snapshot& second) {
    std::set<std::string> keys;
    for (const auto& [key, value] : first) {
        const auto other = second.find(key);
        if (other == second.end() || other->second != value) keys.insert(key);
    }
    for (const auto& [key, value] : second) {
        if (!first.contains(key)) keys.insert(key);
    }
    return keys;
}

// What the rerun's machine shows that a clean one does not, one line each.
std::string Mismatches(const Snapshot& clean, const Snapshot& rerun, const std::set<std::string>& ignored) {
    std::string text;
    for (const std::string& key : Differences(clean, rerun)) {
        if (ignored.contains(key)) continue;
        const auto want = clean.find(key);
        const auto got = rerun.find(key);
        text += key + ": clean " + (want == clean.end() ? "<absent>" : want->second) + ", after the rerun " +
                (got == rerun.end() ? "<absent>" : got->second) + "\n";
    }
    return text;
}

// Digits, and the random part of a half-written file's name, vary from run to run; the point they mark does not.
std::string PointName(const std::string& text) {
    std::string name;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 5, ".tmp-") == 0) {
            name += ".tmp-*";
            while (i + 1 < text.size() && text[i + 1] != '/') ++i;
            i += 4;
            continue;
        }
        if (std::isdigit(static_cast<unsigned char>(text[i])) != 0) {
            name += '#';
            while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) != 0) ++i;
            continue;
        }
        name += text[i];
    }
    return name;
}

// Watches a running installer for its observable points, in the order they appear: each console line it prints
// and each entry that lands in the machine root (files, half-written files, folders). Each point is reported once.
class PointWatcher {
public:
    using Callback = std::function<void(const std::string& point)>;

    // Entries already there before the program starts are no points of its run.
    PointWatcher(fs::path root, Callback callback) : root_(std::move(root)), callback_(std::move(callback)) {
        Walk([this](const std::string& point) { seen_.insert(point); });
    }
    ~PointWatcher() { Stop(); }

    // Starts watching the program's output and the machine root.
    void Start(platform::UniqueFd output) {
        output_ = std::move(output);
        reader_ = std::thread([this] { ReadLines(); });
        poller_ = std::thread([this] {
            while (!stop_.load()) {
                Walk([this](const std::string& point) { Report(point); });
                std::this_thread::sleep_for(200us);
            }
        });
    }

    // Stops after the program ended (its output closed).
    void Stop() {
        if (reader_.joinable()) reader_.join();
        stop_.store(true);
        if (poller_.joinable()) poller_.join();
    }
    std::vector<std::string> Points() {
        std::scoped_lock lock(lock_);
        return points_;
    }
    std::string Output() {
        std::scoped_lock lock(lock_);
        return output_text_;
    }

private:
    void Report(const std::string& point) {
        {
            std::scoped_lock lock(lock_);
            if (!seen_.insert(point).second) return;
            points_.push_back(point);
        }
        callback_(point);
    }
    void ReadLines() {
        std::string line;
        char chunk[512];
        for (;;) {
            const ssize_t got = ::read(output_.Get(), chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            for (ssize_t i = 0; i < got; ++i) {
                {
                    std::scoped_lock lock(lock_);
                    output_text_ += chunk[i];
                }
                if (chunk[i] != '\n') {
                    line += chunk[i];
                    continue;
                }
                Report("line " + line);
                line.clear();
            }
        }
    }
    template <typename Visit>
    void Walk(const Visit& visit) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(root_, error), end; !error && it != end; it.increment(error)) {
            const std::string relative = it->path().lexically_relative(root_).string();
            if (relative == "var/lib/Corvane/qdx/log" || relative == "var/lib/qdx-registry" || relative == "run" ||
                relative == "home") {
                it.disable_recursion_pending();
                continue;
            }
            visit("entry " + PointName(relative));
        }
    }

    fs::path root_;
    platform::UniqueFd output_;
    Callback callback_;
    std::mutex lock_;
    std::set<std::string> seen_;
    std::vector<std::string> points_;
    std::string output_text_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    std::thread poller_;
};

// The processes below `pid` (from /proc), children first listed after their parents.
std::vector<int> Descendants(int pid) {
    std::map<int, std::vector<int>> children;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const std::string stat = ReadFile(entry.path() / "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        int parent = 0;
        fields >> state >> parent;
        children[parent].push_back(std::stoi(name));
    }
    std::vector<int> found;
    std::vector<int> pending = {pid};
    while (!pending.empty()) {
        const int next = pending.back();
        pending.pop_back();
        for (int child : children[next]) {
            // The log session's writer outlives every run by design; a power cut would end it too, but it is no part
            // of the installation.
            if (ReadFile(fs::path("/proc") / std::to_string(child) / "comm").starts_with("qdx-trace-writ")) continue;
            found.push_back(child);
            pending.push_back(child);
        }
    }
    return found;
}

struct Road {
    const char* name;
    fs::path program;
    std::vector<std::string> arguments;
    bool killTree;  // the setup program and the installer it started go together
};

struct RunResult {
    platform::ProcessWaitResult result;
    std::vector<std::string> points;
    std::string output;
    bool killed = false;
    std::string killedAt;
};

// Runs the road once in the current machine root; with `killAtPoint`, kills it as soon as a point at or after that
// index of `points` was seen.
RunResult RunRoad(const Road& road, const fs::path& root, const std::vector<std::string>* points = nullptr,
                  std::size_t killAtPoint = 0) {
    RunResult run;
    int outPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2";
        return run;
    }
    platform::UniqueFd outRead(outPipe[0]);
    platform::UniqueFd outWrite(outPipe[1]);
    std::map<std::string, std::size_t> index;
    if (points != nullptr) {
        for (std::size_t i = 0; i < points->size(); ++i) index.emplace((*points)[i], i);
    }
    std::mutex killLock;
    std::atomic<int> pid{-1};
    PointWatcher watcher(root, [&](const std::string& point) {
        if (points == nullptr) return;
        const auto found = index.find(point);
        if (found == index.end() || found->second < killAtPoint) return;
        std::scoped_lock lock(killLock);
        if (run.killed || pid.load() < 0) return;
        run.killed = true;
        run.killedAt = point;
        std::vector<int> tree = {pid.load()};
        if (road.killTree) {
            // Every process of the tree stops first, so none sees another end and acts on it.
            const std::vector<int> below = Descendants(pid.load());
            tree.insert(tree.end(), below.begin(), below.end());
            for (int process : tree) ::kill(process, SIGSTOP);
        }
        for (int process : tree) ::kill(process, SIGKILL);
    });
    platform::ProcessOptions options;
    options.arguments = road.arguments;
    options.environment = {{"QDX_MACHINE_ROOT", root.string()}};
    options.stdoutFd = outWrite.Get();
    std::error_code error;
    platform::Process child = platform::Process::Start(road.program, options, error);
    if (!child.IsValid()) {
        ADD_FAILURE() << road.program << ": " << error.message();
        return run;
    }
    {
        std::scoped_lock lock(killLock);
        pid.store(static_cast<int>(child.Id()));
    }
    outWrite.Reset();
    watcher.Start(std::move(outRead));
    run.result = child.Wait(kRunBound);
    // A child of the program may hold the output open for a moment after the program ended.
    watcher.Stop();
    std::scoped_lock lock(killLock);
    run.points = watcher.Points();
    run.output = watcher.Output();
    return run;
}

// A root for one run of a road; each test run of a road gets a fresh one. The trace session `install` starts
// outlives the program by design: the root stops it when it goes.
class KillAndRerun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(BuildBin().empty()) << "QDX_BIN_DIR is not set";
        ASSERT_TRUE(fs::exists(BuildBin() / "Product/install.xml")) << "the demo product is not built";
    }

    // What the road leaves on a clean machine (prepared by `prepare`), and which entries differ between two clean
    // runs of it anyway. The second clean run starts more than a second later, so that every time-stamp differs.
    void LearnCleanRoad(const Road& road, const std::function<void(const fs::path&)>& prepare) {
        Snapshot first;
        for (int clean = 0; clean < 2; ++clean) {
            platform::testing::TestMachineRoot machine;
            prepare(machine.Path());
            if (clean == 1) std::this_thread::sleep_for(1100ms);
            const RunResult run = RunRoad(road, machine.Path());
            ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished);
            ASSERT_EQ(run.result.exitCode, 0) << run.output;
            finish_(machine.Path());
            if (clean == 0) {
                first = TakeSnapshot(machine.Path());
                points_ = run.points;
            } else {
                clean_ = TakeSnapshot(machine.Path());
            }
        }
        ignored_ = Differences(first, clean_);
        ASSERT_GE(points_.size(), 2u);
        std::ostringstream text;
        for (const std::string& point : points_) text << "  " << point << "\n";
        std::cout << road.name << ": " << points_.size() << " observable points of a clean run\n" << text.str();
    }

    // Kills the road at `moments` points evenly spread over the clean run's points, reruns it each time and compares
    // the machine with the clean one.
    void KillAndRerunAt(const Road& road, int moments, const std::function<void(const fs::path&)>& prepare) {
        int killed = 0;
        for (int moment = 0; moment < moments; ++moment) {
            const std::size_t point = points_.size() * static_cast<std::size_t>(moment) / static_cast<std::size_t>(moments);
            SCOPED_TRACE(std::string(road.name) + ": moment " + std::to_string(moment) + " at point " +
                         std::to_string(point) + " \"" + points_[point] + "\"");
            platform::testing::TestMachineRoot machine;
            prepare(machine.Path());
            const RunResult first = RunRoad(road, machine.Path(), &points_, point);
            ASSERT_EQ(first.result.status, platform::ProcessWaitStatus::Finished);
            if (first.killed) ++killed;
            std::cout << road.name << " moment " << moment << ": "
                      << (first.killed ? "killed at \"" + first.killedAt + "\"" : std::string("ended before the kill"))
                      << "\n";
            // A kill that came after the installation had completed its road leaves an installed product: the rerun
            // over-installs it, with the product's settings service running as it would on the machine.
            const bool completed = CompletedInstallation(machine.Path());
            if (completed) {
                std::cout << road.name << " moment " << moment << ": the installation had completed\n";
                service_.emplace(machine.Path());
            }
            const RunResult rerun = RunRoad(road, machine.Path());
            ASSERT_EQ(rerun.result.status, platform::ProcessWaitStatus::Finished);
            EXPECT_EQ(rerun.result.exitCode, 0) << rerun.output;
            service_.reset();
            finish_(machine.Path());
            std::set<std::string> ignored = ignored_;
            if (completed) ignored.insert(overInstallChanges_.begin(), overInstallChanges_.end());
            EXPECT_EQ(Mismatches(clean_, TakeSnapshot(machine.Path()), ignored), "");
            // The rerun removed what the killed run left under the temporary folder; a folder killed while it was
            // being made (under its staging name) goes once it is a minute old.
            std::vector<std::string> left;
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(machine.Path() / "tmp", error)) {
                const std::string name = entry.path().filename().string();
                if (!(name.starts_with(".") && name.ends_with(".new"))) left.push_back(name);
            }
            EXPECT_TRUE(left.empty()) << left.front();
        }
        // The moments were reached while the road ran, not after it ended.
        EXPECT_GE(killed, moments * 3 / 4);
    }

    // Whether the product's installation road had completed (its record gone, its folder there) when the run was
    // killed. Only for the roads that install afresh.
    bool CompletedInstallation(const fs::path& root) const {
        return learnedOverInstall_ && !fs::exists(root / "var/lib/Corvane/qdx/install-road") &&
               fs::exists(root / "opt/Corvane/QDX");
    }

    // What an over-install changes on a freshly installed machine.
    void LearnOverInstallChanges() {
        platform::testing::TestMachineRoot machine;
        const Road install{"install", BuildBin() / "install", {"/silent=2", "/offline"}, false};
        ASSERT_EQ(RunRoad(install, machine.Path()).result.exitCode, 0);
        const Snapshot before = TakeSnapshot(machine.Path());
        std::this_thread::sleep_for(1100ms);
        service_.emplace(machine.Path());
        ASSERT_EQ(RunRoad(install, machine.Path()).result.exitCode, 0);
        service_.reset();
        overInstallChanges_ = Differences(before, TakeSnapshot(machine.Path()));
        learnedOverInstall_ = true;
    }

    std::function<void(const fs::path&)> finish_ = [](const fs::path&) {};
    std::optional<install_program_support::InstalledSettingsService> service_;
    bool learnedOverInstall_ = false;
    std::set<std::string> overInstallChanges_;
    std::vector<std::string> points_;
    Snapshot clean_;
    std::set<std::string> ignored_;
};

void NothingToPrepare(const fs::path&) {}

TEST_F(KillAndRerun, AFreshInstallKilledAtAnyMomentIsCompletedByTheRerun) {
    const Road road{"fresh install", BuildBin() / "install", {"/silent=1", "/offline"}, false};
    LearnOverInstallChanges();
    LearnCleanRoad(road, NothingToPrepare);
    KillAndRerunAt(road, kFreshMoments, NothingToPrepare);
}

TEST_F(KillAndRerun, AnOverInstallKilledAtAnyMomentIsCompletedByTheRerun) {
    const Road road{"over-install", BuildBin() / "install", {"/silent=1", "/offline"}, false};
    // The installed product with its settings service running, which the over-install writes into.
    std::optional<install_program_support::InstalledSettingsService> service;
    const auto installed = [&service, &road](const fs::path& root) {
        const RunResult install = RunRoad(road, root);
        ASSERT_EQ(install.result.exitCode, 0) << install.output;
        service.emplace(root);
        ASSERT_EQ(service->ReadyLine(), "qdx-demo-settings: ready on qdx-demo-settings");
    };
    finish_ = [&service](const fs::path&) { service.reset(); };
    LearnCleanRoad(road, installed);
    KillAndRerunAt(road, kOverInstallMoments, installed);
}

TEST_F(KillAndRerun, TheSetupProgramKilledAtAnyMomentIsCompletedByTheRerun) {
    const Road road{"setup program", BuildBin() / "QDXSetup", {"/silent=1", "/offline", "/wait"}, true};
    LearnOverInstallChanges();
    LearnCleanRoad(road, NothingToPrepare);
    KillAndRerunAt(road, kSetupMoments, NothingToPrepare);
}

}  // namespace
}  // namespace kill_and_rerun_test
