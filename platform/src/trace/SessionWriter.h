#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <sys/types.h>

#include "platform/UniqueFd.h"
#include "platform/Win32Error.h"

// Starts the detached writer process of one session (see TraceSession.h for its contract).
namespace platform::trace::detail {

struct WriterSetup {
    UniqueFd socket;          // bound, SO_PASSCRED on
    UniqueFd logFile;         // opened for appending, header already written
    UniqueFd lock;            // exclusively flock-ed
    std::string socketPath;   // the writer ends when this path no longer names its socket
    dev_t socketDevice = 0;
    ino_t socketInode = 0;
    std::uint64_t maxFileBytes = 0;  // 0: no limit
    // New-file mode: the log file's path is prefix + number + suffix; the writer opens number + 1 when the file
    // is full or when asked, with this header first. The opened logFile is number 1.
    bool newFileMode = false;
    std::string newFilePrefix;
    std::string newFileSuffix;
    std::vector<unsigned char> fileHeader;
};

// Forks the writer; every descriptor of the setup is closed in this process afterwards (the writer keeps its
// copies, and with them the lock). ERROR_SUCCESS and the writer's pid once it runs.
DWORD LaunchWriter(WriterSetup& setup, pid_t& writerPid);

}  // namespace platform::trace::detail
