#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>

#include "platform/core/UniqueFd.h"
#include "platform/core/Win32Error.h"
#include "platform/trace/TraceSession.h"
#include "platform/trace/TraceTypes.h"

// Starts the detached writer program of one session (see TraceSession.h for its contract).
namespace platform::trace::detail {

struct WriterSetup {
    UniqueFd program;         // the writer program, opened and checked (OpenWriterProgram)
    std::filesystem::path programPath;
    UniqueFd socket;          // bound, SO_PASSCRED on
    UniqueFd logFile;         // opened for appending, header already written
    UniqueFd lock;            // exclusively flock-ed
    UniqueFd sessionFolder;   // the checked session folder the socket lies in
    std::string socketName;   // the writer ends when this name no longer names its socket
    dev_t socketDevice = 0;
    ino_t socketInode = 0;
    std::uint64_t maxFileBytes = 0;  // 0: no limit
    // New-file mode: the log files are prefix + number + suffix in the checked log folder; the writer opens
    // number + 1 when the file is full or when asked. The opened logFile is number 1.
    bool newFileMode = false;
    UniqueFd logFolder;
    std::string newFilePrefix;
    std::string newFileSuffix;
    GUID sessionGuid{};
    TraceForeignLimits foreign;
};

// Runs the writer program from the file that was checked, with exactly the setup's descriptors; they are closed
// in this process afterwards (the writer keeps its copies, and with them the lock). ERROR_SUCCESS and the writer's
// pid once it runs.
DWORD LaunchWriter(WriterSetup& setup, pid_t& writerPid);

}  // namespace platform::trace::detail
