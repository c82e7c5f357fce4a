#pragma once

#include "platform/core/UniqueFd.h"
#include "platform/process/Process.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

// Starting a program whose file must pass a check first. The file is opened once, the check reads it through that
// descriptor and the same descriptor is executed, so the file that was checked is the file that runs, whatever
// the path names meanwhile. Arguments go as a vector, never through a shell. The program must be an ELF image: a
// "#!" script cannot be executed from a close-on-exec descriptor.
namespace platform {

// The step a launch stopped at.
enum class LaunchStep { None, Open, Check, Start, Wait };

// Judges the open program file; true lets it run. It must not keep or close the descriptor.
using ProgramCheck = std::function<bool(int programFd)>;

struct VerifiedLaunchOptions {
    ProcessOptions process;
    bool followLinks = false;      // false: a symbolic link as the program path's last component is refused
    bool removeAfterRun = false;   // unlink the path after the run, only while it still names the file that ran
    std::chrono::milliseconds waitTimeout = Process::kInfinite;
};

struct VerifiedLaunchResult {
    LaunchStep failedStep = LaunchStep::None;
    std::error_code error;          // why the step failed
    ProcessWaitResult exit;         // the child's end when failedStep is None
    std::error_code removalError;   // removeAfterRun only: why the file stayed
};

// Opens a file that is checked and then used only through the descriptor (read-only, close-on-exec; a regular
// file only; with followLinks false a link as the last component is refused). Invalid with `error` on failure.
UniqueFd OpenFileToCheck(const std::filesystem::path& path, bool followLinks, std::error_code& error);

// Opens `program` (read-only, close-on-exec), lets `check` judge the descriptor and starts that descriptor. An
// invalid process with `failedStep` and `error` set when a step fails (a refused check is Check with
// permission_denied).
Process StartVerifiedProgram(const std::filesystem::path& program, const VerifiedLaunchOptions& options,
                             const ProgramCheck& check, LaunchStep& failedStep, std::error_code& error);

// The same for the entry `name` of the open folder `folderFd`, so that a folder checked once is not looked up again
// by path; `program` is the child's argv[0].
Process StartVerifiedProgramAt(int folderFd, const std::string& name, const std::filesystem::path& program,
                               const VerifiedLaunchOptions& options, const ProgramCheck& check, LaunchStep& failedStep,
                               std::error_code& error);

// Start, then wait for the end: the exit code in full (the exit-code channel when the child writes it, else the
// exit status; 128 + signal for a child ended by a signal).
VerifiedLaunchResult RunVerifiedProgram(const std::filesystem::path& program, const VerifiedLaunchOptions& options,
                                        const ProgramCheck& check);

}  // namespace platform
