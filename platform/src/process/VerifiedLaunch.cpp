/*
 * Opens a program file once and keeps working on that open descriptor, so the file handed to the
 * caller's check is the very file handed to the start, whatever happens to the path in between.
 * The opening functions accept a regular file alone, StartOpened runs the check and then the
 * start, and the public functions differ in how the file is found and whether they wait. A failure
 * is reported as an error code with the step that failed. RunVerifiedProgram also waits for the
 * child and can remove the program afterwards.
 */
#include "platform/process/VerifiedLaunch.h"

#include "platform/core/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// Must be called right after the failing call, before another call can overwrite errno.
std::error_code LastError() {
    return std::error_code(errno, std::generic_category());
}

// The program file, opened once through its folder. Non-blocking for the open only, so a FIFO planted at the path
// cannot hang us.
UniqueFd OpenProgramAt(int folderFd, const std::string& name, bool followLinks, std::error_code& error) {
    // These names stand for no file or for a folder.
    if (name.empty() || name == "." || name == "..") {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return {};
    }
    // O_NOFOLLOW refuses a link in the last name only; links in the folders before it are still
    // followed. O_NOCTTY keeps a terminal device at this name from becoming our controlling
    // terminal.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW);
    UniqueFd file(::openat(folderFd, name.c_str(), flags));
    if (!file) {
        error = LastError();
        return {};
    }
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0) {
        error = LastError();
        return {};
    }
    // The type is taken from the open descriptor, not the path, so it belongs to the file that
    // will run. A FIFO ends here as invalid_argument.
    if (!S_ISREG(info.st_mode)) {
        error = std::make_error_code(S_ISDIR(info.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
        return {};
    }
    // The flags are read first so that clearing O_NONBLOCK leaves the others as they were.
    const int status = ::fcntl(file.Get(), F_GETFL);
    if (status < 0 || ::fcntl(file.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
        error = LastError();
        return {};
    }
    return file;
}

UniqueFd OpenProgram(const std::filesystem::path& program, bool followLinks, std::error_code& error) {
    if (program.empty() || !program.has_filename()) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return {};
    }
    // A bare "tool" has an empty parent path, which open would refuse, so it is looked for in the
    // current directory.
    const std::filesystem::path folder = program.has_parent_path() ? program.parent_path() : ".";
    // O_PATH is enough as a base for openat and needs no read permission on the folder.
    const UniqueFd parent(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        error = LastError();
        return {};
    }
    return OpenProgramAt(parent.Get(), program.filename().string(), followLinks, error);
}

// Removes the path's entry through its folder, and only while the entry is still the file that ran.
std::error_code RemoveRanProgram(const std::filesystem::path& program, int programFd) {
    const std::filesystem::path folder = program.has_parent_path() ? program.parent_path() : ".";
    const UniqueFd parent(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return LastError();
    const std::string name = program.filename().string();
    struct stat ran {}, entry {};
    if (::fstat(programFd, &ran) != 0) return LastError();
    if (::fstatat(parent.Get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return LastError();
    // The ran file is still open, so its inode number cannot have passed to a new file. The entry
    // is compared without following links: if the path was a link to the program, the inodes
    // differ and the link stays.
    if (entry.st_dev != ran.st_dev || entry.st_ino != ran.st_ino) {
        return std::make_error_code(std::errc::file_exists);
    }
    if (::unlinkat(parent.Get(), name.c_str(), 0) != 0) return LastError();
    return {};
}

Process StartOpened(const UniqueFd& file, const std::filesystem::path& program, const VerifiedLaunchOptions& options,
                    const ProgramCheck& check, LaunchStep& failedStep, std::error_code& error) {
    // An empty check is skipped and the start goes ahead.
    if (check && !check(file.Get())) {
        failedStep = LaunchStep::Check;
        error = std::make_error_code(std::errc::permission_denied);
        return {};
    }
    Process child = Process::StartOpenedProgram(file.Get(), program, options.process, error);
    if (error) {
        failedStep = LaunchStep::Start;
        return {};
    }
    return child;
}

}  // namespace

UniqueFd OpenFileToCheck(const std::filesystem::path& path, bool followLinks, std::error_code& error) {
    error.clear();
    return OpenProgram(path, followLinks, error);
}

Process StartVerifiedProgram(const std::filesystem::path& program, const VerifiedLaunchOptions& options,
                             const ProgramCheck& check, LaunchStep& failedStep, std::error_code& error) {
    failedStep = LaunchStep::None;
    error.clear();
    const UniqueFd file = OpenProgram(program, options.followLinks, error);
    if (!file) {
        failedStep = LaunchStep::Open;
        return {};
    }
    return StartOpened(file, program, options, check, failedStep, error);
}

// The file is found through folderFd and name; program plays no part in the open and is just
// passed on to the start.
Process StartVerifiedProgramAt(int folderFd, const std::string& name, const std::filesystem::path& program,
                               const VerifiedLaunchOptions& options, const ProgramCheck& check, LaunchStep& failedStep,
                               std::error_code& error) {
    failedStep = LaunchStep::None;
    error.clear();
    const UniqueFd file = OpenProgramAt(folderFd, name, options.followLinks, error);
    if (!file) {
        failedStep = LaunchStep::Open;
        return {};
    }
    return StartOpened(file, program, options, check, failedStep, error);
}

VerifiedLaunchResult RunVerifiedProgram(const std::filesystem::path& program, const VerifiedLaunchOptions& options,
                                        const ProgramCheck& check) {
    VerifiedLaunchResult result;
    const UniqueFd file = OpenProgram(program, options.followLinks, result.error);
    if (!file) {
        result.failedStep = LaunchStep::Open;
        return result;
    }
    Process child = StartOpened(file, program, options, check, result.failedStep, result.error);
    if (!child.IsValid()) return result;
    result.exit = child.Wait(options.waitTimeout);
    if (result.exit.status != ProcessWaitStatus::Finished) {
        result.failedStep = LaunchStep::Wait;
        // A timeout gets its own code here, while another failed wait passes on the error it came
        // with.
        result.error = result.exit.status == ProcessWaitStatus::Timeout ? std::make_error_code(std::errc::timed_out)
                                                                         : result.exit.error;
        return result;
    }
    // Reached once the child has finished, whatever its exit code. A failed removal goes into
    // removalError, so the run itself still counts as done.
    if (options.removeAfterRun) result.removalError = RemoveRanProgram(program, file.Get());
    return result;
}

}  // namespace platform
