#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "WriterProgram.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/files/NoFollowFiles.h"
#include "platform/filesystem/AtomicFile.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/trace/TraceSession.h"

namespace platform::trace {
namespace {

constexpr mode_t kProgramMode = 0755;

// Both open files hold the same `size` bytes, read piece by piece through one small buffer: a start that finds its
// copy in place reads the two without holding either whole.
bool SameBytes(int first, int second, std::uint64_t size) {
    constexpr std::size_t kPiece = 16 * 1024;
    std::array<char, 2 * kPiece> buffer;
    int error = 0;
    for (std::uint64_t offset = 0; offset < size;) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - offset));
        if (!ReadFileAt(first, offset, buffer.data(), length, error) ||
            !ReadFileAt(second, offset, buffer.data() + kPiece, length, error) ||
            std::memcmp(buffer.data(), buffer.data() + kPiece, length) != 0) {
            return false;
        }
        offset += length;
    }
    return true;
}

// Whether the folder holds `name` as root's program with the same bytes as `program`: then there is nothing to
// write. Only a regular file is opened, and without waiting: a FIFO put there in a race is refused at once.
bool HoldsSameProgram(int folderFd, const std::string& name, const struct stat& found, int program,
                      std::uint64_t size) {
    if (!S_ISREG(found.st_mode) || found.st_uid != 0 || (found.st_mode & 07777) != kProgramMode ||
        static_cast<std::uint64_t>(found.st_size) != size) {
        return false;
    }
    EntryChecked(folderFd, name);
    const UniqueFd kept(::openat(folderFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat status {};
    if (!kept || ::fstat(kept.Get(), &status) != 0 || status.st_ino != found.st_ino || status.st_dev != found.st_dev) {
        return false;
    }
    return SameBytes(kept.Get(), program, size);
}

DWORD Refuse(DWORD error, std::string text, std::string& cause) {
    cause = std::move(text);
    return error;
}

}  // namespace

DWORD KeepTraceWriterProgramOnMachine(std::string& cause) {
    if (::geteuid() != 0) return Refuse(ERROR_ACCESS_DENIED, "only root keeps the writer on the machine", cause);
    const std::filesystem::path source = detail::WriterProgramPath();
    const std::filesystem::path target = detail::MachineWriterProgramPath();
    if (source == target) return ERROR_SUCCESS;  // this process runs the machine's copy already
    // Only a writer that passes the start's own check is kept: the machine's copy is never a refused file. The
    // session's start checked it already, as a rule; that pass is taken.
    UniqueFd program;
    std::uint64_t size = 0;
    if (DWORD error = detail::OpenPassedWriterProgram(source, program, size, cause)) return error;

    std::error_code error;
    CheckedFolderOptions folderOptions;
    folderOptions.mode = kProgramMode;
    const UniqueFd folder = OpenCheckedMachineFolder(target.parent_path(), folderOptions, error);
    if (!folder) {
        return Refuse(Win32ErrorFromErrorCode(error, {errno_meaning::kCheckedFolderWalk}),
                      "the folder " + target.parent_path().string() + " is refused: " + error.message(), cause);
    }
    const std::string name = target.filename().native();
    struct stat found {};
    if (::fstatat(folder.Get(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0) {
        if (HoldsSameProgram(folder.Get(), name, found, program.Get(), size)) return ERROR_SUCCESS;
        // A folder at the name is damage like any other file there, but a rename cannot replace it.
        int removeError = 0;
        if (S_ISDIR(found.st_mode) && !RemoveTreeAt(folder.Get(), name, removeError)) {
            return Refuse(Win32ErrorFromErrno(removeError),
                          "the folder at " + target.string() + " cannot be removed: " +
                              std::generic_category().message(removeError),
                          cause);
        }
    } else if (errno != ENOENT) {
        const int statError = errno;
        return Refuse(Win32ErrorFromErrno(statError), target.string() + ": " + std::generic_category().message(statError),
                      cause);
    }
    AtomicFileOptions fileOptions;
    fileOptions.mode = kProgramMode;
    AtomicFile file = AtomicFile::Begin(folder.Get(), name, fileOptions, error);
    if (!file.IsOpen() || !file.WriteFrom(program.Get(), 0, size, error) || !file.Commit(error)) {
        return Refuse(Win32ErrorFromErrorCode(error), target.string() + " cannot be written: " + error.message(), cause);
    }
    return ERROR_SUCCESS;
}

DWORD KeepTraceWriterProgramOnMachine() {
    std::string cause;
    return KeepTraceWriterProgramOnMachine(cause);
}

}  // namespace platform::trace
