// The programs' early ends, run after run while every core is kept busy: each run ends with its own code,
// through the exit-code channel, with no signal, no hang and nothing a sanitizer says. A thread still working when
// the exit tears down what it uses (the crypto library's clean-up, a static joined from a destructor) shows here as
// a crash or a hang in some of the runs.
#include "QDXInstaller/src/Flows/ResultCodes.h"
#include "QDXInstaller/src/Installer/SingleInstance.h"
#include "QDXInstaller/src/Presenter/UIHostEntry.h"
#include "QDXInstaller/src/Setup/SetupExitCodes.h"
#include "QDXInstaller/tests/Installer/InstallProgramSupport.h"
#include "platform/registry/Registry.h"
#include "platform/testing/OutsideVictim.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace early_exit_test {
namespace {

namespace fs = std::filesystem;
using install_program_support::BuildBin;

// Each early end runs this often in all, as many at a time as the machine has cores, so that the programs
// themselves keep every core busy and their threads lose the processor at any point. While the writer check outlived
// its caller, the installer on a root of another user, the setup program and the UI host each crashed or hung
// within their first 20 runs here.
constexpr unsigned kRuns = 200;
// One run ends in well under a second; a hang fails the test at this bound.
constexpr auto kRunBound = std::chrono::seconds(30 * QDX_TEST_TIMEOUT_SCALE);
// An owner that is neither root nor the test.
constexpr uid_t kOtherUser = 65534;

// A link planted where the trace sessions' folder goes: the log session and the single-instance step refuse it.
void PlantLinkAtTheRuntimeFolder(const fs::path& root, const platform::testing::OutsideVictim& victim) {
    const fs::path sessions = root / "run/qdx/sessions";
    fs::remove_all(sessions);
    fs::create_directories(sessions.parent_path());
    fs::create_directory_symlink(victim.Folder(), sessions);
}

// The machine root belongs to another user, whose link stands at its tmp: the log folder, the runtime folder and
// the installer folders are all refused.
void HandTheRootToAnotherUser(const fs::path& root, const platform::testing::OutsideVictim& victim) {
    fs::remove_all(root / "tmp");
    fs::create_directory_symlink(victim.Folder(), root / "tmp");
    ASSERT_EQ(::lchown((root / "tmp").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chown(root.c_str(), kOtherUser, kOtherUser), 0);
}

struct Program {
    fs::path path;
    std::vector<std::string> arguments;
};

// What a case holds for its runs in one machine root (the mutex of an installer said to run there).
struct Held {
    std::vector<platform::NamedMutex> mutexes;
};

struct EarlyExitCase {
    const char* name;
    std::int32_t expectedCode;
    // Prepares one machine root (the current one when it is called); gives the program to run there. `earlier`:
    // the programs of the roots prepared before.
    std::function<Program(const fs::path& root, const platform::testing::OutsideVictim& victim, Held& held,
                          const std::vector<Program>& earlier)>
        prepare;
};

// `install` copied beside a writer program that is refused (not signed): the run has no log and ends as it would
// anyway, without the archives beside it. One copy serves every root.
Program InstallBesideARefusedWriter(const fs::path& root, const std::vector<Program>& earlier) {
    if (!earlier.empty()) return earlier.front();
    const fs::path folder = root / "app";
    fs::create_directories(folder);
    fs::copy_file(BuildBin() / "install", folder / "install");
    fs::copy_file("/bin/true", folder / "qdx-trace-writer");
    return {folder / "install", {"/silent=2", "/offline"}};
}

// The single-instance mutex held by the test, as by an installer running in this root.
Program InstallBesideARunningInstance(Held& held) {
    // The mutex name carries the machine GUID, which a new machine hive receives: the hive is made first, as the
    // installer's log session makes it before its single-instance step.
    platform::HKEY key = nullptr;
    EXPECT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane", 0, nullptr, 0,
                                       platform::KEY_READ, nullptr, &key, nullptr),
              platform::ERROR_SUCCESS);
    platform::RegCloseKey(key);
    std::optional<platform::NamedMutex> mutex = Installer::AcquireSingleInstanceMutex();
    EXPECT_TRUE(mutex.has_value());
    if (mutex) held.mutexes.push_back(std::move(*mutex));
    return {BuildBin() / "install", {"/silent=1"}};
}

// One run: the program started with its standard error on a pipe of its own.
struct ProgramRun {
    platform::Process process;
    platform::UniqueFd err;
};

ProgramRun StartRun(const Program& program, const fs::path& root) {
    ProgramRun run;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2";
        return run;
    }
    run.err = platform::UniqueFd(pipe[0]);
    const platform::UniqueFd errWrite(pipe[1]);
    platform::ProcessOptions options;
    options.arguments = program.arguments;
    options.environment = {{"QDX_MACHINE_ROOT", root.string()}};
    options.stderrFd = errWrite.Get();
    std::error_code error;
    run.process = platform::Process::Start(program.path, options, error);
    if (!run.process.IsValid()) ADD_FAILURE() << program.path << ": " << error.message();
    return run;
}

// A machine root for each run at a time, each prepared while it is the current one, with what its case holds
// there; ended last first, so that each puts back the environment it found.
struct MachineRoots {
    std::vector<std::unique_ptr<platform::testing::TestMachineRoot>> roots;
    std::vector<Held> held;

    const fs::path& Add() {
        roots.push_back(std::make_unique<platform::testing::TestMachineRoot>());
        held.emplace_back();
        return roots.back()->Path();
    }
    const fs::path& Path(std::size_t slot) const { return roots[slot]->Path(); }
    ~MachineRoots() {
        held.clear();
        while (!roots.empty()) roots.pop_back();
    }
};

class EarlyExit : public ::testing::TestWithParam<EarlyExitCase> {};

TEST_P(EarlyExit, EndsWithItsCodeRunAfterRunWithEveryCoreBusy) {
    ASSERT_FALSE(BuildBin().empty()) << "QDX_BIN_DIR is not set";
    const unsigned slots = std::max(2u, std::thread::hardware_concurrency());
    const platform::testing::OutsideVictim victim;
    MachineRoots roots;
    std::vector<Program> programs;
    for (unsigned slot = 0; slot < slots; ++slot) {
        const fs::path& root = roots.Add();
        programs.push_back(GetParam().prepare(root, victim, roots.held.back(), programs));
        ASSERT_TRUE(fs::exists(programs.back().path)) << programs.back().path;
    }
    ASSERT_FALSE(HasFailure());

    for (unsigned done = 0; done < kRuns && !HasFailure();) {
        std::vector<ProgramRun> runs;
        for (unsigned slot = 0; slot < slots && done + runs.size() < kRuns; ++slot) {
            runs.push_back(StartRun(programs[slot], roots.Path(slot)));
        }
        for (ProgramRun& run : runs) {
            const platform::ProcessWaitResult result = run.process.Wait(kRunBound);
            if (result.status == platform::ProcessWaitStatus::Timeout) {
                ADD_FAILURE() << "run " << done + 1 << " did not end within " << kRunBound.count() << " s";
                run.process.Terminate();
                static_cast<void>(run.process.Wait());
                ++done;
                continue;
            }
            const std::string err = install_program_support::ReadAll(run.err.Get());
            EXPECT_EQ(result.status, platform::ProcessWaitStatus::Finished) << "run " << done + 1;
            EXPECT_EQ(result.signal, 0) << "run " << done + 1 << ": " << err;
            EXPECT_TRUE(result.fromChannel) << "run " << done + 1 << ": " << err;
            EXPECT_EQ(result.exitCode, GetParam().expectedCode) << "run " << done + 1 << ": " << err;
            EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << "run " << done + 1 << ": " << err;
            EXPECT_EQ(err.find("runtime error:"), std::string::npos) << "run " << done + 1 << ": " << err;
            ++done;
        }
    }
    EXPECT_TRUE(victim.Untouched()) << victim.Listing();
}

INSTANTIATE_TEST_SUITE_P(
    Programs, EarlyExit,
    ::testing::Values(
        EarlyExitCase{"InstallWithARefusedRuntimeFolder", Installer::kResultInstallerGeneralFailure,
                      [](const fs::path& root, const platform::testing::OutsideVictim& victim, Held&, const auto&) {
                          PlantLinkAtTheRuntimeFolder(root, victim);
                          return Program{BuildBin() / "install", {"/silent=1"}};
                      }},
        EarlyExitCase{"InstallOnARootOfAnotherUser", Installer::kResultInstallerGeneralFailure,
                      [](const fs::path& root, const platform::testing::OutsideVictim& victim, Held&, const auto&) {
                          HandTheRootToAnotherUser(root, victim);
                          return Program{BuildBin() / "install", {"/silent=1"}};
                      }},
        EarlyExitCase{"InstallBesideARunningInstance", Installer::kResultInstallerAlreadyRunning,
                      [](const fs::path&, const platform::testing::OutsideVictim&, Held& held, const auto&) {
                          return InstallBesideARunningInstance(held);
                      }},
        EarlyExitCase{"InstallBesideARefusedWriter", Installer::kResultInstallerResourceLoadingFailed,
                      [](const fs::path& root, const platform::testing::OutsideVictim&, Held&, const auto& earlier) {
                          return InstallBesideARefusedWriter(root, earlier);
                      }},
        // Bad command lines: migration asked for without its data file (while the payload decodes ahead), a UI
        // host without its pipe, a writer started by hand.
        EarlyExitCase{"SetupAskedToMigrateWithoutData", Installer::SetupExitCode::kMigrationDataMissing,
                      [](const fs::path&, const platform::testing::OutsideVictim&, Held&, const auto&) {
                          return Program{BuildBin() / "QDXSetup", {"/migration"}};
                      }},
        EarlyExitCase{"UIHostWithoutItsPipe", Presenter::kHostFailed,
                      [](const fs::path&, const platform::testing::OutsideVictim&, Held&, const auto&) {
                          return Program{BuildBin() / "cv-inst-uihost", {"/langs=en-us"}};
                      }},
        EarlyExitCase{"TraceWriterStartedByHand", 2,
                      [](const fs::path&, const platform::testing::OutsideVictim&, Held&, const auto&) {
                          return Program{BuildBin() / "qdx-trace-writer", {"--session"}};
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace early_exit_test
