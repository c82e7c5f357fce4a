#pragma once

#include <cstdint>

// Control requests a session's writer answers. A request is one datagram holding a WriterRequest, sent with
// SCM_RIGHTS carrying the reply descriptor (the write end of a pipe) first and, for SwitchFile, the new log file
// second. The writer writes one WriterReply to the reply descriptor and closes it. Requests from users other
// than root and the writer's own are ignored (the requester times out).
namespace platform::trace::detail {

inline constexpr std::uint32_t kWriterRequestMagic = 0x54435451;  // "QTCT"
inline constexpr std::uint32_t kWriterReplyMagic = 0x52435451;    // "QTCR"

enum class WriterCommand : std::uint32_t {
    Flush = 1,       // answer once everything queued before the request is written
    Stop = 2,        // write what is queued, answer, end
    SwitchFile = 3,  // write what is queued, continue in the passed file, answer
    NextFile = 4,    // new-file mode: write what is queued, continue in the file with the next number, answer
    SetMaxFileSize = 5,  // argument: the new limit in bytes (0: none), from the next event on
};

struct WriterRequest {
    std::uint32_t magic;
    std::uint32_t command;
    std::uint64_t argument;
};
static_assert(sizeof(WriterRequest) == 16);

struct WriterReply {
    std::uint32_t magic;
    std::uint32_t status;   // Win32 error code
    std::uint64_t eventsWritten;
    std::uint64_t eventsLost;
    std::uint64_t bytesWritten;
};
static_assert(sizeof(WriterReply) == 32);

// The largest datagram a writer takes; bigger ones are counted as lost.
inline constexpr std::uint32_t kMaxDatagramBytes = 64 * 1024;

}  // namespace platform::trace::detail
