#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "WriterProgram.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/filesystem/AtomicFile.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/trace/TraceSession.h"

namespace platform::trace {
namespace {

constexpr mode_t kProgramMode = 0755;

// The whole content of an open file; false with errno's meaning in `error`.
bool ReadWhole(int fd, std::string& content, int& error) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        error = errno;
        return false;
    }
    content.resize(static_cast<std::size_t>(status.st_size));
    return ReadFileAt(fd, 0, content.data(), content.size(), error);
}

// Whether the folder holds `name` as root's program with exactly `content`: then there is nothing to write.
bool HoldsSameProgram(int folderFd, const std::string& name, const std::string& content) {
    const UniqueFd kept(::openat(folderFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!kept) return false;
    struct stat status {};
    if (::fstat(kept.Get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0 ||
        (status.st_mode & 07777) != kProgramMode || static_cast<std::size_t>(status.st_size) != content.size()) {
        return false;
    }
    std::string bytes;
    int error = 0;
    return ReadWhole(kept.Get(), bytes, error) && bytes == content;
}

}  // namespace

DWORD KeepTraceWriterProgramOnMachine() {
    if (::geteuid() != 0) return ERROR_ACCESS_DENIED;
    const std::filesystem::path source = detail::WriterProgramPath();
    const std::filesystem::path target = detail::MachineWriterProgramPath();
    if (source == target) return ERROR_SUCCESS;  // this process runs the machine's copy already
    // Only a writer that passes the start's own check is kept: the machine's copy is never a refused file.
    UniqueFd program;
    if (DWORD error = detail::OpenWriterProgram(source, program)) return error;
    std::string content;
    int readError = 0;
    if (!ReadWhole(program.Get(), content, readError)) return Win32ErrorFromErrno(readError);

    std::error_code error;
    CheckedFolderOptions folderOptions;
    folderOptions.mode = kProgramMode;
    const UniqueFd folder = OpenCheckedMachineFolder(target.parent_path(), folderOptions, error);
    if (!folder) return Win32ErrorFromErrorCode(error, {errno_meaning::kCheckedFolderWalk});
    const std::string name = target.filename().native();
    if (HoldsSameProgram(folder.Get(), name, content)) return ERROR_SUCCESS;
    AtomicFileOptions fileOptions;
    fileOptions.mode = kProgramMode;
    if (!WriteFileAtomically(folder.Get(), name, content, fileOptions, error)) return Win32ErrorFromErrorCode(error);
    return ERROR_SUCCESS;
}

}  // namespace platform::trace
