#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/un.h>

#include "platform/core/UniqueFd.h"
#include "platform/trace/TraceSession.h"

// The files of the session folder (layout in TraceSession.h) and the rules for reading and replacing them.
namespace platform::trace::detail {

inline constexpr char kSessionFolderName[] = "etw";
inline constexpr char kControlLockName[] = "control.lock";
inline constexpr char kDescriptionSuffix[] = ".session";
inline constexpr std::size_t kMaxSessionNameCharacters = 1023;

// 16 lower-case hex digits naming the files of the session with this name.
std::string SessionId(std::wstring_view name);
// Session names compare without regard to ASCII case.
bool SessionNamesEqual(std::wstring_view left, std::wstring_view right) noexcept;
// 1..1023 characters, none of them a control character.
bool IsValidSessionName(std::wstring_view name) noexcept;

// The session folder, checked once and then used only through its descriptor.
struct SessionFolder {
    std::filesystem::path path;
    UniqueFd fd;
};

// The names of one session's files in the session folder.
struct SessionFiles {
    std::string description;
    std::string socket;
    std::string lock;
};
SessionFiles FilesFor(const std::string& id);

std::string SerializeDescription(const TraceSessionInfo& info);
bool ParseDescription(std::string_view text, TraceSessionInfo& info);

// The parsed description, or nothing when the file is missing, unreadable or malformed.
std::optional<TraceSessionInfo> ReadDescription(int folderFd, const std::string& name);
std::optional<TraceSessionInfo> ReadDescription(const std::filesystem::path& file);
// Replaces the file atomically (a new temporary file renamed over it), mode 0644.
DWORD WriteDescription(int folderFd, const std::string& name, const TraceSessionInfo& info);

// The writer of the session holds its lock file.
bool IsWriterAlive(int folderFd, const std::string& lockName) noexcept;

// A socket address that reaches `name` in the folder through its descriptor (the kernel resolves the folder
// from the descriptor, not from a path that may have changed), and is short whatever the machine root.
bool SocketAddressIn(int folderFd, const std::string& name, sockaddr_un& address) noexcept;

// Opens the session folder, creating it (0755) when asked and missing, and checks it: a real folder (no link),
// owned by root or the caller, writable by nobody else. ERROR_PATH_NOT_FOUND when it does not exist and was not
// to be created; ERROR_ACCESS_DENIED when it cannot be made or is not a safe folder.
DWORD OpenSessionFolder(bool create, SessionFolder& folder);

// The description of the live session with this name, after removing the files of a session whose writer is
// gone (only when removeStale; the caller then holds the control lock).
std::optional<TraceSessionInfo> FindLiveSession(const SessionFolder& folder, std::wstring_view name,
                                                bool removeStale);

// The names in the folder, read through its descriptor.
std::vector<std::string> FolderEntries(const SessionFolder& folder);

// Removes the session's files that exist.
void RemoveSessionFiles(const SessionFolder& folder, const SessionFiles& files) noexcept;

// Exclusive lock on control.lock for one start, stop or enable.
class ControlLock {
public:
    explicit ControlLock(const SessionFolder& folder);
    bool IsHeld() const noexcept { return fd_.IsValid(); }
    // Why the lock is not held: the errno of making or locking its file.
    int Error() const noexcept { return error_; }

private:
    UniqueFd fd_;
    int error_ = 0;
};

// The trace opens every name without following links: ELOOP is a link planted in its place.
DWORD Win32FromErrno(int error) noexcept;

}  // namespace platform::trace::detail
