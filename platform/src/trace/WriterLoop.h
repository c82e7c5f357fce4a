#pragma once

#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "ForeignSenders.h"
#include "WriterProtocol.h"
#include "platform/trace/TraceRecord.h"

// The session writer's work once it runs on its own: receive datagrams, append them as frames, answer control
// requests, end on a stop or when its socket is gone. Records of senders other than root are kept within the
// session's TraceForeignLimits; root's never count against them.
namespace platform::trace::detail {

inline constexpr unsigned kWriterBatch = 16;
inline constexpr int kWriterMaxPassedFds = 4;
inline constexpr std::size_t kWriterControlSpace =
    CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * kWriterMaxPassedFds);

struct WriterState {
    int socketFd = -1;
    int logFd = -1;
    int sessionFolderFd = -1;
    int logFolderFd = -1;      // new-file mode only
    int watchFd = -1;          // inotify on the session folder
    std::string socketName;
    dev_t socketDevice = 0;
    ino_t socketInode = 0;
    std::uint64_t maxFileBytes = 0;
    std::uint64_t fileBytes = 0;
    std::uint64_t eventsWritten = 0;
    std::uint64_t eventsLost = 0;
    std::uint64_t bytesWritten = 0;
    uid_t ownUid = 0;
    gid_t ownGid = 0;
    std::uint32_t ownPid = 0;
    bool newFileMode = false;
    std::uint32_t sequence = 1;
    std::string newFilePrefix;
    std::string newFileSuffix;
    TraceFileHeader fileHeader{};
    int stopReplyFd = -1;

    // Other users' records: their limits, what they used of the session's allowance, their rates and drops.
    TraceForeignLimits foreign;
    std::uint64_t foreignBytes = 0;
    std::uint32_t foreignNewFiles = 0;
    ForeignSenders foreignSenders;
    alignas(8) unsigned char report[1024];

    unsigned char data[kWriterBatch][kMaxDatagramBytes];
    alignas(cmsghdr) unsigned char control[kWriterBatch][kWriterControlSpace];
    mmsghdr messages[kWriterBatch];
    iovec input[kWriterBatch];
    TraceFrameHeader frames[kWriterBatch];
    iovec output[kWriterBatch * 2];
    unsigned pending = 0;
    std::uint64_t pendingBytes = 0;
    alignas(8) char events[4096];
};

// Runs until a stop request was answered (0) or the socket is gone (0), or a failure of the socket (non-zero).
int RunWriterLoop(WriterState& state);

}  // namespace platform::trace::detail
