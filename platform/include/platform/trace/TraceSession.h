#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/trace/TraceTypes.h"

// Trace sessions: the stand-in for the system's event tracing sessions.
//
// Layout, all in the session folder <machine runtime>/etw/ (created 0755):
//   <id>.session   the description: name, GUID, log file, mode, sizes, handle, owner, writer pid and the enabled
//                  providers (text, 0644, replaced atomically by rename; see SessionDescription in src/trace)
//   <id>.sock      the writer's SOCK_DGRAM socket (0666: programs running as the desktop user log into sessions
//                  that root started; the writer records every sender's pid/uid/gid as the kernel reports them)
//   <id>.lock      flock-ed by the writer for its whole life: a free lock means the writer is gone
//   control.lock   serialises start, stop and enable across processes
// where <id> is 16 hex digits of a hash of the session name (names compare ASCII-case-insensitively, as the
// system's session names do; the description holds the full name and is checked on every lookup).
//
// The writer is a program of its own, qdx-trace-writer, shipped beside the system's other programs. The starter
// opens it by an absolute path (beside its own executable, else the copy the installer left on the machine; see
// SetTraceWriterProgram and KeepTraceWriterProgramOnMachine), checks the open file (a
// regular file nobody but its owner may write, owned by root when root starts it, carrying the maker's valid
// signature) and runs that very file with a command line and only the session's descriptors: the socket, the log
// file, the lock, the session folder and, in new-file mode, the log folder. A refused writer fails the start with
// ERROR_INVALID_IMAGE_HASH (a missing one with ERROR_FILE_NOT_FOUND) and leaves nothing behind. The writer
// detaches (new session, stdio on /dev/null) and outlives the process that started it. It appends every event
// datagram as one frame (see TraceRecord.h; other users' within TraceForeignLimits) and answers control requests
// (flush, stop, switch file, statistics) that come with a reply descriptor over the same socket, only from root or
// its own uid. It ends on a stop request, or by itself when its socket file disappears (the machine root was
// removed).
//
// Every session file is opened through the session folder's descriptor, and every log file through its
// folder's descriptor, never through a link.
//
// Datagrams to one socket are queued in the order they were sent, so a flush answered by the writer means every
// event sent before the flush request, by any process, is in the file.
namespace platform::trace {

struct TraceProviderEnable {
    GUID provider;
    std::uint8_t level = 0;
    std::uint64_t matchAnyKeyword = 0;  // the low 32 bits are a classic provider's enable flags
    std::uint64_t matchAllKeyword = 0;

    friend bool operator==(const TraceProviderEnable&, const TraceProviderEnable&) = default;
};

// What a session's writer keeps from senders other than root (uid 0; a record without sender credentials counts
// as another user's): at most maxBytes of their records over the session's life, all of them together, and at most
// maxBytesPerUser of any one user's (so one user's flood leaves the others theirs), at most maxFiles new files
// started because their record did not fit the current one, and at most recordsPerSecond records a second from
// each user (a user's processes share it). Beyond that their records are dropped, and the writer writes one record
// of its own saying how many it dropped from whom and why (once the dropping has paused for a second, at least once
// a minute while it lasts, and before it answers a control request). Root's records are never dropped for these.
// The writer keeps account of 64 users at a time: beyond that, the one quiet longest is forgotten, and its share
// with it (the total still holds).
struct TraceForeignLimits {
    std::uint64_t maxBytes = 64ull * 1024 * 1024;
    std::uint64_t maxBytesPerUser = 16ull * 1024 * 1024;
    std::uint32_t maxFiles = 4;
    std::uint32_t recordsPerSecond = 1000;

    friend bool operator==(const TraceForeignLimits&, const TraceForeignLimits&) = default;
};

struct TraceSessionSettings {
    std::wstring name;               // 1 to 1023 characters, no control characters
    GUID guid;
    std::filesystem::path logFile;   // its folder must exist; opened without following a final symbolic link
    std::uint32_t bufferSizeKb = 64;
    std::uint32_t maximumFileSizeMb = 0;   // 0: no limit; a full file loses further events (see new-file mode)
    // APPEND keeps an existing file's records. NEWFILE: logFile's name holds one "%d" (no other '%'); the
    // session writes file 1, 2, 3 ... in turn, moving on when a file is full (a size limit is then required) or
    // when asked (IncrementTraceLogFile). NEWFILE excludes CIRCULAR and APPEND.
    std::uint32_t logFileMode = EVENT_TRACE_FILE_MODE_SEQUENTIAL;
    TraceForeignLimits foreign;
};

struct TraceSessionInfo {
    std::wstring name;
    GUID guid;
    std::filesystem::path logFile;
    std::uint32_t bufferSizeKb = 0;
    std::uint32_t maximumFileSizeMb = 0;
    std::uint32_t logFileMode = 0;
    TRACEHANDLE handle = 0;         // random, non-zero, new for every start
    std::uint32_t ownerUid = 0;
    std::uint32_t writerProcessId = 0;
    std::vector<TraceProviderEnable> providers;
};

struct TraceSessionStatistics {
    std::uint64_t eventsWritten = 0;
    std::uint64_t eventsLost = 0;   // events that did not fit the file's size limit or could not be written,
                                    // and other users' records dropped for TraceForeignLimits
    std::uint64_t bytesWritten = 0; // frames written to the current file by this writer
};

// How long a control request waits for the writer's answer.
inline constexpr std::uint32_t kTraceControlTimeoutMs = 10000;

// The session folder of the current machine root (not created).
std::filesystem::path TraceSessionFolder();

// The writer program this process runs for the sessions it starts (an absolute path). By default
// qdx-trace-writer in the folder of this process's own executable, or, when nothing lies there, the machine's copy
// (KeepTraceWriterProgramOnMachine); programs that run from elsewhere (the build's
// tests and benchmarks) name the build's copy here. An empty path restores the default.
void SetTraceWriterProgram(const std::filesystem::path& program);

// Leaves a copy of the writer this process runs (the one beside its own executable) in the machine's system folder,
// so that programs with none beside them (a setup that is one file) start sessions with it once the product is on
// the machine. Root only (ERROR_ACCESS_DENIED otherwise). The writer is checked as a start checks it (a writer the
// session's start of this process passed, unchanged since, is not read again), and only a file that passes is kept
// (owned by root, 0755, written atomically through the checked folder, which must be root's and nobody else's to
// change). A copy in place is compared piece by piece and left as it is when equal; anything else at the name (a
// damaged file, a link, a FIFO, a device, a socket, a folder with all below it) is replaced, never opened to wait
// on or written through. ERROR_SUCCESS, or the error of the check, the read or the write with what was refused or
// failed in `cause`.
DWORD KeepTraceWriterProgramOnMachine(std::string& cause);
DWORD KeepTraceWriterProgramOnMachine();

// The limits for other users' records in the sessions this process starts through StartTraceW (whose properties
// block has no place for them); the built-in TraceForeignLimits until set.
void SetTraceForeignLimits(const TraceForeignLimits& limits);
TraceForeignLimits TraceForeignLimitsForNewSessions();

// The check PrepareTraceSessionStart started, owned: when the owner goes, a check no start took is waited for and
// dropped, so that its thread ends within the owner's scope and never runs on into the process's end (where the
// crypto library it is using is torn down under it). Hold it across the StartTraceSession it is meant for.
class [[nodiscard]] PreparedTraceSessionStart {
public:
    PreparedTraceSessionStart() = default;
    ~PreparedTraceSessionStart();
    PreparedTraceSessionStart(PreparedTraceSessionStart&& other) noexcept : ticket_(other.ticket_) { other.ticket_ = 0; }
    PreparedTraceSessionStart& operator=(PreparedTraceSessionStart&& other) noexcept;
    PreparedTraceSessionStart(const PreparedTraceSessionStart&) = delete;
    PreparedTraceSessionStart& operator=(const PreparedTraceSessionStart&) = delete;

    // Waits for the check when no start took it, and drops it.
    void Drop() noexcept;

private:
    friend PreparedTraceSessionStart PrepareTraceSessionStart(std::wstring_view name);
    explicit PreparedTraceSessionStart(std::uint64_t ticket) noexcept : ticket_(ticket) {}

    std::uint64_t ticket_ = 0;  // 0: nothing was started
};

// Opens and checks the writer program a start of session `name` would run, on a thread of its own, so that a
// StartTraceSession soon after finds it checked instead of checking it then. Nothing is done when a session of that
// name runs already. The next start in this process takes the result when it runs the same program; otherwise it
// is dropped, at the latest when the returned owner goes.
PreparedTraceSessionStart PrepareTraceSessionStart(std::wstring_view name);

// Starts a session and its writer. ERROR_ALREADY_EXISTS when a session of that name runs (info then describes
// it); ERROR_INVALID_PARAMETER for a bad name or settings; ERROR_PATH_NOT_FOUND when the log file's folder is
// missing; ERROR_INVALID_IMAGE_HASH when the writer program is refused, ERROR_FILE_NOT_FOUND when it is missing.
DWORD StartTraceSession(const TraceSessionSettings& settings, TraceSessionInfo* info);
// The error of the last StartTraceSession of this process that failed, other than ERROR_ALREADY_EXISTS; 0 when none
// did. A caller told only that no session runs can still say why (a full disk, for one).
DWORD LastTraceSessionStartError() noexcept;
// What was refused of the writer program the last time a start of this process refused it ("<path> is a FIFO, not a
// program", say); empty when none was.
std::string LastTraceWriterRefusal();

// ERROR_WMI_INSTANCE_NOT_FOUND when no live session has the name.
DWORD QueryTraceSession(std::wstring_view name, TraceSessionInfo& info);

// Every live session.
std::vector<TraceSessionInfo> ListTraceSessions();

// Adds or replaces (enable) or removes (disable) one provider of a session; registered providers are told.
DWORD EnableTraceProvider(std::wstring_view name, const TraceProviderEnable& provider, bool enable);

// Returns when every event sent to the session before the call is in its file.
DWORD FlushTraceSession(std::wstring_view name, TraceSessionStatistics* statistics = nullptr);

// The writer continues in a new file (created or truncated, or appended to in APPEND mode); the old file is
// complete when this returns.
DWORD SwitchTraceLogFile(std::wstring_view name, const std::filesystem::path& newLogFile);

// New-file mode: the writer continues in the file with the next number; the previous file is complete when this
// returns. ERROR_INVALID_PARAMETER for a session in another mode.
DWORD IncrementTraceLogFile(std::wstring_view name);

// Changes the maximum file size (0: none, refused in new-file mode) from the next event on.
DWORD UpdateTraceSession(std::wstring_view name, std::uint32_t maximumFileSizeMb);

// Removes the session (providers are told at once), lets the writer write what was sent before, and ends it.
DWORD StopTraceSession(std::wstring_view name, TraceSessionStatistics* statistics = nullptr);

}  // namespace platform::trace
