#include "SessionWriter.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "SessionStore.h"
#include "WriterArguments.h"
#include "platform/process/Process.h"

namespace platform::trace::detail {
namespace {

constexpr int kReadyTimeoutMs = 10000;

}  // namespace

DWORD LaunchWriter(WriterSetup& setup, pid_t& writerPid) {
    writerPid = 0;
    if (!setup.program) return ERROR_INVALID_PARAMETER;

    int readyPipe[2];
    if (::pipe2(readyPipe, O_CLOEXEC) != 0) return Win32FromErrno(errno);
    UniqueFd readyRead(readyPipe[0]);
    UniqueFd readyWrite(readyPipe[1]);

    WriterArguments arguments;
    arguments.socketFd = setup.socket.Get();
    arguments.logFd = setup.logFile.Get();
    arguments.lockFd = setup.lock.Get();
    arguments.sessionFolderFd = setup.sessionFolder.Get();
    arguments.readyFd = readyWrite.Get();
    arguments.socketName = setup.socketName;
    arguments.socketDevice = setup.socketDevice;
    arguments.socketInode = setup.socketInode;
    arguments.maxFileBytes = setup.maxFileBytes;
    arguments.foreign = setup.foreign;
    if (setup.newFileMode) {
        arguments.newFileMode = true;
        arguments.logFolderFd = setup.logFolder.Get();
        arguments.newFilePrefix = setup.newFilePrefix;
        arguments.newFileSuffix = setup.newFileSuffix;
        arguments.sessionGuid = setup.sessionGuid;
    }

    ProcessOptions options;
    options.arguments = FormatWriterArguments(arguments);
    options.inheritEnvironment = false;
    options.workingFolder = "/";
    options.newSession = true;
    options.exitCodeChannel = false;  // its codes fit the exit status, and it gets nothing it does not need
    options.inheritedFds = {arguments.socketFd, arguments.logFd, arguments.lockFd, arguments.sessionFolderFd,
                            arguments.readyFd};
    if (setup.newFileMode) options.inheritedFds.push_back(arguments.logFolderFd);
    std::error_code error;
    Process starter = Process::StartOpenedProgram(setup.program.Get(), setup.programPath, options, error);
    setup.program.Reset();
    readyWrite.Reset();
    setup.socket.Reset();
    setup.logFile.Reset();
    setup.lock.Reset();
    setup.sessionFolder.Reset();
    setup.logFolder.Reset();
    if (error) return Win32FromErrno(error.value());

    // The program detaches at once: the process we started ends when the writer runs on its own.
    const ProcessWaitResult started = starter.Wait(std::chrono::milliseconds(kReadyTimeoutMs));
    if (started.status == ProcessWaitStatus::Timeout) {
        starter.Terminate();
        starter.Wait();
        return ERROR_TIMEOUT;
    }
    if (started.status != ProcessWaitStatus::Finished || started.exitCode != 0) return ERROR_NOT_ENOUGH_MEMORY;

    // The writer writes its pid and closes the pipe: once the end of file follows the pid, the writer holds
    // only its own descriptors.
    std::uint32_t pid = 0;
    std::size_t got = 0;
    for (;;) {
        pollfd readyPoll{readyRead.Get(), POLLIN, 0};
        const int ready = ::poll(&readyPoll, 1, kReadyTimeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return ERROR_TIMEOUT;
        unsigned char buffer[sizeof(pid) + 1];
        const ssize_t read = ::read(readyRead.Get(), buffer, sizeof(buffer));
        if (read < 0 && errno == EINTR) continue;
        if (read < 0 || got + static_cast<std::size_t>(read) > sizeof(pid)) return ERROR_INVALID_DATA;
        if (read == 0) break;
        std::memcpy(reinterpret_cast<unsigned char*>(&pid) + got, buffer, static_cast<std::size_t>(read));
        got += static_cast<std::size_t>(read);
    }
    // End of file without the pid: the writer ended before it ran.
    if (got != sizeof(pid)) return ERROR_NOT_ENOUGH_MEMORY;
    writerPid = static_cast<pid_t>(pid);
    return ERROR_SUCCESS;
}

}  // namespace platform::trace::detail
