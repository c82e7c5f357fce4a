/*
 * Starts trace sessions for tests, feeds them events and reads back what they logged. Events reach
 * a session in two ways: RecordingProvider registers in this process and sends through TraceEvent
 * with the logger handle of its latest notice, while EventDatagram builds raw bytes that
 * SendAsUser writes straight to a session's socket. The first way needs a notice before the first
 * send; the second needs a running session whose socket OnlySessionSocket can find. Both use the
 * same event class by default.
 */
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/UniqueFd.h"
#include "platform/trace/TraceProvider.h"
#include "platform/trace/TraceRecord.h"
#include "platform/trace/TraceSession.h"

// Helpers shared by the trace tests.
namespace platform::trace::testing {

// An upper limit in milliseconds (30 seconds), not an expected duration: the waits that use it
// return as soon as their condition holds, so a generous value costs time only when a test fails.
inline constexpr int kBoundMs = 30000;

// Only Data1 varies, so equal arguments give equal GUIDs. EventDatagram and RecordingProvider rely
// on this to name the same event class by both passing 0xE7E27C1A.
inline GUID MakeGuid(std::uint32_t first) {
    GUID guid;
    guid.Data1 = first;
    guid.Data2 = 0x1234;
    guid.Data3 = 0x5678;
    for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<std::uint8_t>(0xA0 + i);
    return guid;
}

inline TraceSessionSettings Settings(const std::wstring& name, const std::filesystem::path& file) {
    TraceSessionSettings settings;
    settings.name = name;
    // Each session made here carries the same GUID, so tests tell sessions apart by name and log
    // file.
    settings.guid = MakeGuid(0x5e55104e);
    settings.logFile = file;
    return settings;
}

// A session that is stopped when the test ends.
class ScopedSession {
public:
    ScopedSession(const std::wstring& name, const std::filesystem::path& file) : ScopedSession(Settings(name, file)) {}
    // The name is kept even when the start fails, because the destructor and Enable address the
    // session by name.
    explicit ScopedSession(const TraceSessionSettings& settings) : name_(settings.name) {
        result_ = StartTraceSession(settings, &info_);
    }
    ~ScopedSession() {
        // A failed start must not stop anything: a session of that name could belong to someone
        // else.
        if (result_ == ERROR_SUCCESS) StopTraceSession(name_);
    }
    ScopedSession(const ScopedSession&) = delete;
    ScopedSession& operator=(const ScopedSession&) = delete;

    DWORD Result() const { return result_; }
    const TraceSessionInfo& Info() const { return info_; }
    const std::wstring& Name() const { return name_; }
    void Enable(const GUID& provider, std::uint8_t level = 4, std::uint64_t flags = 0) {
        // ASSERT_EQ returns from Enable only. The calling test goes on after a failure unless it
        // checks for one itself.
        ASSERT_EQ(EnableTraceProvider(name_, TraceProviderEnable{provider, level, flags, 0}, true), ERROR_SUCCESS);
    }

private:
    std::wstring name_;
    TraceSessionInfo info_;
    DWORD result_ = ERROR_INVALID_PARAMETER;
};

// Waits until a process that need not be our child has ended.
inline bool WaitForProcessEnd(std::uint32_t pid, int timeoutMs = kBoundMs) {
    // A pidfd turns readable when its process terminates, which also works for processes that
    // waitpid would reject because they are not children.
    UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // ESRCH means the process is already gone, which counts as ended. Any other failure to open it
    // reports false.
    if (!process) return errno == ESRCH;
    pollfd ended{process.Get(), POLLIN, 0};
    // A timeout gives 0 and an error gives -1, so both are reported as not ended.
    return ::poll(&ended, 1, timeoutMs) == 1;
}

inline std::vector<TraceEventRecord> ReadAllRecords(const std::filesystem::path& file) {
    std::vector<TraceEventRecord> records;
    // A status other than End marks the test as failed but does not stop it; the caller still
    // receives whatever the vector holds.
    EXPECT_EQ(ReadTraceFile(file, records), TraceFileReader::Status::End) << file;
    return records;
}

// The fields of one record of the system's log call (module, source file, line, message; the rest fixed).
inline std::vector<std::string> LogCallFields(const std::string& module, const std::string& source, std::int32_t line,
                                              const std::string& message) {
    const std::vector<std::string> texts = {module, source, "Function", "install", "1.0.0.0", "Core", "main",
                                            message};
    // Holds the lengths of the eight texts in order, without terminators: "Function" gives 8 and
    // "main" gives 4. The line number has no entry here, being a fixed four bytes. A text must
    // stay below 65536 bytes to fit its 16-bit length.
    std::uint16_t lengths[8];
    for (int i = 0; i < 8; ++i) lengths[i] = static_cast<std::uint16_t>(texts[i].size());
    // Ten fields result: the 16 bytes of lengths, three texts, the raw bytes of the line number,
    // then the other five texts. The number sits between the function name and "install", so field
    // positions and length positions differ from there on.
    return {std::string(reinterpret_cast<const char*>(lengths), sizeof(lengths)), texts[0], texts[1], texts[2],
            std::string(reinterpret_cast<const char*>(&line), sizeof(line)), texts[3], texts[4], texts[5],
            texts[6], texts[7]};
}

// One event datagram as a provider sends it, claiming whatever process and thread it likes.
inline std::string EventDatagram(const std::vector<std::string>& fields, std::uint8_t level, std::uint32_t claimedPid) {
    TraceEventPayloadHeader header{};
    header.magic = kTraceEventMagic;
    header.version = kTraceEventVersion;
    header.headerSize = sizeof(header);
    header.processId = claimedPid;
    // The thread id repeats the claimed process id, so one argument sets both claims.
    header.threadId = claimedPid;
    // A constant time keeps the bytes identical for identical arguments.
    header.timeStamp = 133000000000000000LL;
    header.guid = MakeGuid(0xE7E27C1A);
    header.type = 1;
    header.level = level;
    header.classVersion = 6;
    header.fieldCount = static_cast<std::uint32_t>(fields.size());
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
    // All the entries come before all the data. Fields of 3 and 5 bytes give the header, two
    // entries with lengths 3 and 5, then 8 bytes of data, so a reader finds the second field by
    // adding up the lengths before it.
    for (const std::string& field : fields) {
        const TraceFieldEntry entry{static_cast<std::uint32_t>(field.size()), 0};
        bytes.append(reinterpret_cast<const char*>(&entry), sizeof(entry));
    }
    for (const std::string& field : fields) bytes += field;
    return bytes;
}

// The socket of the only session that runs in the test's machine root.
inline std::filesystem::path OnlySessionSocket() {
    std::vector<std::filesystem::path> sockets;
    for (const auto& entry : std::filesystem::directory_iterator(TraceSessionFolder())) {
        if (entry.path().extension() == ".sock") sockets.push_back(entry.path());
    }
    EXPECT_EQ(sockets.size(), 1u);
    // An empty folder has already failed the expectation above; returning an empty path avoids
    // calling front() on an empty vector.
    return sockets.empty() ? std::filesystem::path() : sockets.front();
}

// Sends the datagrams to the socket, one after the other, from a child process that first became `uid` (group
// `uid`, no supplementary groups), as another local user would: its own socket, reaching the session's through the
// folder the test opened for it. The child's pid once it sent them all; 0 when it could not.
inline pid_t SendAsUser(const std::filesystem::path& socket, uid_t uid, const std::vector<std::string>& datagrams) {
    // Opened before the fork, while the test still has its own rights. The child inherits the
    // descriptor and so needs no access to the folders above this one.
    UniqueFd folder(::open(socket.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return 0;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Going through the descriptor also keeps the path short, however deep the test's folder lies;
    // sun_path holds only 108 bytes on Linux.
    std::snprintf(address.sun_path, sizeof(address.sun_path), "/proc/self/fd/%d/%s", folder.Get(),
                  socket.filename().c_str());
    const pid_t child = ::fork();
    if (child < 0) return 0;
    // The child leaves through _exit, so it neither runs the test program's exit handlers nor
    // flushes its copies of buffered output. Codes 2, 3 and 4 tell which step failed; the wait
    // status printed below holds the code shifted by eight bits, so 3 shows as 768.
    if (child == 0) {
        // The order matters: groups go first and the user last, because a process that has given
        // up root may no longer change its groups. Setting real, effective and saved ids together
        // leaves no way back.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            ::_exit(2);
        }
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Socket and connection are made after the change of user, so the kernel checks access to
        // the session's socket against the new user.
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) ::_exit(3);
        for (const std::string& datagram : datagrams) {
            ssize_t sent;
            do {
                sent = ::send(fd, datagram.data(), datagram.size(), 0);
            } while (sent < 0 && errno == EINTR);
            if (sent != static_cast<ssize_t>(datagram.size())) ::_exit(4);
        }
        ::_exit(0);
    }
    int status = 0;
    // Only an interrupted wait is repeated. Once it succeeds the child is reaped, so the returned
    // pid serves for comparison, not for signalling.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sender status " << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? child : 0;
}

// An in-process provider that remembers every notice it got.
class RecordingProvider {
public:
    struct Notice {
        std::uint32_t code;
        TRACEHANDLE logger;
        std::uint8_t level;
        std::uint32_t flags;
    };

    explicit RecordingProvider(const GUID& control, const GUID& eventClass = MakeGuid(0xE7E27C1A))
        : control_(control), eventClass_(eventClass) {
        // This array may be local, but the GUID it points to is a member and lives as long as the
        // registration.
        TRACE_GUID_REGISTRATION classes{&eventClass_, nullptr};
        // The callback receives this object's address, which is why copying is deleted. All
        // members are constructed before the constructor body runs, so a notice that arrives
        // during registration already finds the mutex and the list.
        result_ = RegisterTraceGuidsW(&Callback, this, &control_, 1, &classes, nullptr, nullptr, &registration_);
    }
    ~RecordingProvider() {
        // Unregistering happens in the destructor body, while the members the callback uses still
        // exist.
        if (registration_ != 0) UnregisterTraceGuids(registration_);
    }
    RecordingProvider(const RecordingProvider&) = delete;
    RecordingProvider& operator=(const RecordingProvider&) = delete;

    DWORD Result() const { return result_; }
    TRACEHANDLE Registration() const { return registration_; }
    std::vector<Notice> Notices() const {
        std::scoped_lock lock(mutex_);
        return notices_;
    }
    // Waits (bounded) until at least `count` notices came; false when the bound passed first.
    bool WaitForNotices(std::size_t count, int timeoutMs = kBoundMs) const {
        std::unique_lock lock(mutex_);
        // The list is tested under the lock before any waiting, so notices that came before this
        // call count too.
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return notices_.size() >= count; });
    }
    TRACEHANDLE Logger() const {
        std::scoped_lock lock(mutex_);
        // Takes the handle of the latest notice whatever its code was, and 0 before the first one.
        return notices_.empty() ? 0 : notices_.back().logger;
    }

    // Sends one event with the given fields (each a text).
    DWORD Send(const std::vector<std::string>& texts, std::uint8_t level = 4) {
        // The header and the field array must lie next to each other, since TraceEvent gets only
        // the header's address and finds the fields behind it. The array has room for
        // MAX_MOF_FIELDS texts, and callers must not pass more.
        struct {
            EVENT_TRACE_HEADER header;
            MOF_FIELD fields[MAX_MOF_FIELDS];
        } event{};
        // Counts only the fields in use: two texts give the header plus two MOF_FIELD entries, not
        // the whole array.
        event.header.Size = static_cast<std::uint16_t>(sizeof(EVENT_TRACE_HEADER) + texts.size() * sizeof(MOF_FIELD));
        event.header.Class.Type = 1;
        event.header.Class.Level = level;
        event.header.Class.Version = 6;
        event.header.Guid = eventClass_;
        // WNODE_FLAG_USE_MOF_PTR says that the fields hold addresses and lengths instead of the
        // data itself, so the texts must stay alive until TraceEvent returns.
        event.header.Flags = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_MOF_PTR;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            event.fields[i] = MOF_FIELD{reinterpret_cast<std::uintptr_t>(texts[i].data()),
                                        static_cast<std::uint32_t>(texts[i].size()), 0};
        }
        return TraceEvent(Logger(), &event.header);
    }

private:
    static std::uint32_t Callback(std::uint32_t code, void* context, std::uint32_t*, void* buffer) {
        auto* self = static_cast<RecordingProvider*>(context);
        // Level and flags are looked up through the handle taken from the buffer, and all of it is
        // gathered before the lock is taken, so the lock covers just the list.
        const TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
        const Notice notice{code, logger, GetTraceEnableLevel(logger), GetTraceEnableFlags(logger)};
        std::scoped_lock lock(self->mutex_);
        self->notices_.push_back(notice);
        self->changed_.notify_all();
        return 0;
    }

    GUID control_;
    GUID eventClass_;
    TRACEHANDLE registration_ = 0;
    DWORD result_ = ERROR_INVALID_PARAMETER;
    // Mutable, so that the const readers can lock and wait.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Notice> notices_;
};

}  // namespace platform::trace::testing
