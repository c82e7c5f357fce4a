/*
 * Runs programs as child processes for the installer's tests and hands back how they ended and
 * what they wrote. One-shot runs get a pipe for each output stream, are waited for up to a bound,
 * and then have both pipes read to their end. The settings service runs on beside the test
 * instead: its constructor blocks until the first output line, and stopping it checks for a clean
 * exit. Failures are recorded as non-fatal test failures, so callers still get a value back and
 * must check it.
 */
#include "QDXInstaller/tests/Installer/InstallProgramSupport.h"

#include "platform/core/UniqueFd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace install_program_support {

namespace fs = std::filesystem;

fs::path BuildBin() {
    // A variable set to nothing gives an empty path just as an unset one does, so callers need
    // only test `empty()`.
    const char* folder = std::getenv("QDX_BIN_DIR");
    return folder != nullptr ? fs::path(folder) : fs::path();
}

std::string ReadAll(int fd) {
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // End of file and a read error both stop here; what was read so far is still returned.
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

void CopyInstallerMedia(const fs::path& folder) {
    fs::create_directories(folder);
    for (const auto& entry : fs::directory_iterator(BuildBin())) {
        const std::string name = entry.path().filename().string();
        const bool unused = entry.path().extension() == ".debug" || name == "QDXSetup" || name == "qdx-provision";
        // Subfolders fail this test, which is why `Product` is copied on its own below.
        if (entry.is_regular_file() && !unused) {
            fs::copy_file(entry.path(), folder / name, fs::copy_options::overwrite_existing);
        }
    }
    fs::copy(BuildBin() / "Product", folder / "Product",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

ProgramOutput RunProgram(const fs::path& program, const std::vector<std::string>& arguments,
                         const Environment& environment, std::chrono::seconds timeout,
                         const std::function<void(platform::Process& program)>& meanwhile) {
    ProgramOutput run;
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2";
        return run;
    }
    // Owned from here on, so the early return after a failed second `pipe2` closes the first pair.
    platform::UniqueFd outRead(outPipe[0]);
    platform::UniqueFd outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2";
        return run;
    }
    platform::UniqueFd errRead(errPipe[0]);
    platform::UniqueFd errWrite(errPipe[1]);
    platform::ProcessOptions options;
    options.arguments = arguments;
    options.environment = environment;
    options.stdoutFd = outWrite.Get();
    options.stderrFd = errWrite.Get();
    std::error_code error;
    platform::Process child = platform::Process::Start(program, options, error);
    if (!child.IsValid()) {
        ADD_FAILURE() << program << ": " << error.message();
        return run;
    }
    // Our write ends must close before the reading below: a pipe reports its end only when no
    // writer is left, and we would count as one.
    outWrite.Reset();
    errWrite.Reset();
    if (meanwhile) meanwhile(child);
    run.result = child.Wait(timeout);
    if (run.result.status == platform::ProcessWaitStatus::Timeout) {
        // A program that hangs fails its test at the bound instead of keeping the test waiting for its output.
        ADD_FAILURE() << program << " did not end within " << timeout.count() << " s; ended by force";
        child.Terminate();
        // This result is dropped on purpose: `run.result` keeps Timeout, which callers check for.
        static_cast<void>(child.Wait());
    }
    run.out = ReadAll(outRead.Get());
    run.err = ReadAll(errRead.Get());
    return run;
}

InstalledSettingsService::InstalledSettingsService(const fs::path& root) {
    int outPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2";
        return;
    }
    out_ = platform::UniqueFd(outPipe[0]);
    platform::UniqueFd outWrite(outPipe[1]);
    platform::ProcessOptions options;
    options.environment = {{"QDX_MACHINE_ROOT", root.string()}};
    options.stdoutFd = outWrite.Get();
    std::error_code error;
    process_ = platform::Process::Start(root / "opt/Corvane/QDX/bin/qdx-demo-settings", options, error);
    if (!process_.IsValid()) {
        ADD_FAILURE() << error.message();
        return;
    }
    // Without this, reading the line would block forever on a service that ended without writing
    // one.
    outWrite.Reset();
    // The first line says it listens; a service that ends first closes the pipe.
    char c = 0;
    while (::read(out_.Get(), &c, 1) == 1 && c != '\n') readyLine_ += c;
}

void InstalledSettingsService::Stop() {
    if (!process_.IsValid() || stopped_) return;
    // Set before the checks, so the destructor does nothing after an explicit call.
    stopped_ = true;
    EXPECT_TRUE(process_.SendSignal(SIGTERM));
    const platform::ProcessWaitResult ended = process_.Wait(std::chrono::seconds(120));
    EXPECT_EQ(ended.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(ended.exitCode, 0);
}

std::vector<etw_logging::v1::log_event> InstallerEvents(InstallCore::testing::LoggedSession& log) {
    std::vector<etw_logging::v1::log_event> events;
    for (auto& event : log.Events()) {
        // Matched by bare file name: a copy run from another folder counts while it is still
        // called `install`.
        if (event.process_file_name == "install") events.push_back(std::move(event));
    }
    return events;
}

}  // namespace install_program_support
