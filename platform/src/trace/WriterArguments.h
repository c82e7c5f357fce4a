#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/trace/TraceSession.h"
#include "platform/trace/TraceTypes.h"

// The command line of the session writer program: the descriptors it was given (by number) and what it needs to
// know about them. The starter builds it, the writer parses it; nothing else reaches the writer.
namespace platform::trace::detail {

struct WriterArguments {
    int socketFd = -1;         // bound SOCK_DGRAM socket, SO_PASSCRED on
    int logFd = -1;            // the first log file, open for appending, header written
    int lockFd = -1;           // the session's lock file, flock-ed
    int sessionFolderFd = -1;  // the session folder the socket lies in
    int readyFd = -1;          // the writer writes its process id here once it runs
    std::string socketName;    // the writer ends when this name in the session folder is no longer its socket
    dev_t socketDevice = 0;
    ino_t socketInode = 0;
    std::uint64_t maxFileBytes = 0;  // 0: no limit
    // New-file mode: the files are prefix + number + suffix in the log folder; the first one is number 1.
    bool newFileMode = false;
    int logFolderFd = -1;
    std::string newFilePrefix;
    std::string newFileSuffix;
    GUID sessionGuid{};
    // Other users' records; built-in limits when the command line names none.
    TraceForeignLimits foreign;
};

std::vector<std::string> FormatWriterArguments(const WriterArguments& arguments);

// argv[1..]; nothing when an argument is missing, unknown or malformed.
std::optional<WriterArguments> ParseWriterArguments(int argc, const char* const* argv);

}  // namespace platform::trace::detail
