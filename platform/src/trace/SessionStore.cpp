/*
 * Keeps each trace session as three files in one shared folder: a text description, a socket and a
 * lock file, named after a hash of the session's name. A session counts as running while a process
 * holds its lock file, so a description alone proves nothing. A change takes ControlLock, looks
 * the session up through the folder's descriptor and then writes or removes files. Readers need no
 * lock, because a description is replaced by a rename and so is seen whole. The serializer and the
 * parser must change together, since processes tell each other about sessions through this text.
 */
#include "SessionStore.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/ErrnoCodes.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/runtime/RuntimeFolder.h"
#include "platform/text/AsciiText.h"
#include "platform/text/TextEncoding.h"

namespace platform::trace::detail {
namespace {

// The whole line is compared, number included, so a changed header makes readers refuse the
// description. A new optional key needs no new header, because the parser skips keys it does not
// know.
constexpr char kDescriptionHeader[] = "qdx-trace-session 1";
// Checked before the text is allocated, so an oversized file costs no memory.
constexpr std::size_t kMaxDescriptionBytes = 1024 * 1024;
constexpr std::size_t kMaxProviders = 1024;

// No leading zeros: 255 gives "ff" and 0 gives "0". The buffer holds the 16 digits of the largest
// value and the terminator.
std::string Hex(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(value));
    return text;
}

// Cuts the text at single spaces, so "<guid> 4 10 0" gives level 4, match-any 0x10 and match-all
// 0. The keywords are parsed straight into the result, so on false it may be half filled;
// ParseDescription stores it only on true.
bool ParseProvider(std::string_view text, TraceProviderEnable& provider) {
    // "<guid> <level> <match-any hex> <match-all hex>"
    std::string_view parts[4];
    for (int i = 0; i < 4; ++i) {
        const std::size_t space = text.find(' ');
        parts[i] = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
        // The first three fields must have a space after them; only the fourth may end the text.
        if (i < 3 && space == std::string_view::npos) return false;
    }
    if (!text.empty()) return false;
    const std::optional<GUID> guid = GuidFromString(parts[0]);
    unsigned level = 0;
    // The level is parsed into a wider type first, so 256 is refused here instead of wrapping to 0
    // in the cast below.
    if (!guid || !ParseAsciiNumber(parts[1], level) || level > 255 ||
        !ParseAsciiNumber(parts[2], provider.matchAnyKeyword, 16) || !ParseAsciiNumber(parts[3], provider.matchAllKeyword, 16)) {
        return false;
    }
    provider.provider = *guid;
    provider.level = static_cast<std::uint8_t>(level);
    return true;
}

// The format has no escaping: a path such as "/a\nhandle=5" would end its own line early and add a
// handle line.
bool HasLineBreak(std::string_view text) noexcept {
    return text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos;
}

}  // namespace

// Folding the case first gives "Trace" and "TRACE" the same id, in step with SessionNamesEqual.
// Processes find each other's files by this value, so a change to the folding or the hash would
// hide sessions already running.
std::string SessionId(std::wstring_view name) {
    const std::wstring folded = FoldedAscii(name);
    // FNV-1a over the UTF-8 bytes: stable across processes and builds.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // The byte must be unsigned: a negative char would be sign-extended and flip the upper 56 bits
    // of the hash as well.
    for (unsigned char byte : WideToUtf8(folded)) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    char text[17];
    // Padded with zeros, unlike Hex, so that each id has the same length.
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

bool SessionNamesEqual(std::wstring_view left, std::wstring_view right) noexcept {
    return EqualsIgnoringAsciiCase(left, right);
}

// Refusing control characters also keeps line feeds out of the description's name line.
bool IsValidSessionName(std::wstring_view name) noexcept {
    if (name.empty() || name.size() > kMaxSessionNameCharacters) return false;
    for (wchar_t c : name) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

SessionFiles FilesFor(const std::string& id) {
    return SessionFiles{id + kDescriptionSuffix, id + ".sock", id + ".lock"};
}

// Each piece starts with the line feed that ends the line before it, and the last one is added at
// the end, because the parser refuses an unfinished line. Only the header has a fixed place. The
// handle and the keywords are hexadecimal, the other numbers decimal. Texts go in as they are, so
// WriteDescription checks them beforehand.
std::string SerializeDescription(const TraceSessionInfo& info) {
    std::string text = kDescriptionHeader;
    text += "\nname=" + WideToUtf8(info.name);
    text += "\nguid=" + GuidToString(info.guid);
    text += "\nlog-file=" + info.logFile.string();
    text += "\nlog-file-mode=" + std::to_string(info.logFileMode);
    text += "\nbuffer-size-kb=" + std::to_string(info.bufferSizeKb);
    text += "\nmax-file-size-mb=" + std::to_string(info.maximumFileSizeMb);
    text += "\nhandle=" + Hex(info.handle);
    text += "\nowner-uid=" + std::to_string(info.ownerUid);
    text += "\nwriter-pid=" + std::to_string(info.writerProcessId);
    for (const TraceProviderEnable& provider : info.providers) {
        text += "\nprovider=" + GuidToString(provider.provider) + ' ' + std::to_string(provider.level) + ' ' +
                Hex(provider.matchAnyKeyword) + ' ' + Hex(provider.matchAllKeyword);
    }
    text += '\n';
    return text;
}

// Starts from a default info, so optional keys that are absent keep their defaults. If a
// single-valued key is repeated the last line wins, while provider lines add up. On false the info
// may be partly filled and must not be used.
bool ParseDescription(std::string_view text, TraceSessionInfo& info) {
    info = TraceSessionInfo{};
    bool first = true;
    unsigned seen = 0;  // one bit per required key
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return false;  // every line ends with a line feed
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (first) {
            if (line != kDescriptionHeader) return false;
            first = false;
            continue;
        }
        // Only the first '=' separates, so "log-file=/a=b" gives the path "/a=b".
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) return false;
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        bool ok = true;
        if (key == "name") {
            info.name = Utf8ToWide(value);
            ok = IsValidSessionName(info.name);
            seen |= 1u;
        } else if (key == "guid") {
            const std::optional<GUID> guid = GuidFromString(value);
            ok = guid.has_value();
            if (ok) info.guid = *guid;
            seen |= 2u;
        } else if (key == "log-file") {
            info.logFile = std::filesystem::path(std::string(value));
            seen |= 4u;
        } else if (key == "log-file-mode") {
            ok = ParseAsciiNumber(value, info.logFileMode);
        } else if (key == "buffer-size-kb") {
            ok = ParseAsciiNumber(value, info.bufferSizeKb);
        } else if (key == "max-file-size-mb") {
            ok = ParseAsciiNumber(value, info.maximumFileSizeMb);
        } else if (key == "handle") {
            // The control calls treat handle 0 as no handle, so a session could not be reached by
            // it.
            ok = ParseAsciiNumber(value, info.handle, 16) && info.handle != 0;
            seen |= 8u;
        } else if (key == "owner-uid") {
            ok = ParseAsciiNumber(value, info.ownerUid);
        } else if (key == "writer-pid") {
            ok = ParseAsciiNumber(value, info.writerProcessId);
        } else if (key == "provider") {
            TraceProviderEnable provider;
            ok = info.providers.size() < kMaxProviders && ParseProvider(value, provider);
            if (ok) info.providers.push_back(provider);
        }
        // Unknown keys come from newer writers of the format and are skipped.
        if (!ok) return false;
    }
    // The bits for name, guid, log-file and handle add up to 1 + 2 + 4 + 8 = 15; without a handle
    // line the sum is 7 and the text is refused. An empty text fails because no header was read.
    return !first && seen == 15u;
}

namespace {

// Takes over the descriptor and closes it on return. Type and size are taken from the open
// descriptor, so they belong to the very file that is read.
std::optional<TraceSessionInfo> ReadDescriptionFrom(UniqueFd fd) {
    if (!fd) return std::nullopt;
    struct stat status {};
    if (::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::size_t>(status.st_size) > kMaxDescriptionBytes) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t got = ::read(fd.Get(), text.data() + done, text.size() - done);
        if (got < 0 && errno == EINTR) continue;
        // An end of file before the announced size means the file shrank meanwhile; the partial
        // text is not parsed.
        if (got <= 0) return std::nullopt;
        done += static_cast<std::size_t>(got);
    }
    TraceSessionInfo info;
    if (!ParseDescription(text, info)) return std::nullopt;
    return info;
}

}  // namespace

std::optional<TraceSessionInfo> ReadDescription(int folderFd, const std::string& name) {
    return ReadDescriptionFrom(UniqueFd(::openat(folderFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)));
}

std::optional<TraceSessionInfo> ReadDescription(const std::filesystem::path& file) {
    return ReadDescriptionFrom(UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)));
}

// The temporary name is the same for each write of one description, so writers of it must take
// turns, which is what ControlLock is for.
DWORD WriteDescription(int folderFd, const std::string& name, const TraceSessionInfo& info) {
    if (HasLineBreak(info.logFile.native()) || !IsValidSessionName(info.name)) return ERROR_INVALID_PARAMETER;
    const std::string text = SerializeDescription(info);
    const std::string temporary = name + ".tmp";
    // A leftover of a start that died half-way is ours to replace; anything else in its place is refused.
    ::unlinkat(folderFd, temporary.c_str(), 0);
    // O_EXCL fails if the name exists again after the unlink. The umask may take bits from the
    // mode given here, so fchmod sets it once more for readers of other users.
    UniqueFd fd(::openat(folderFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return Win32FromErrno(errno);
    ::fchmod(fd.Get(), 0644);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd.Get(), text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            // A write of 0 bytes sets no errno, so it is reported as a full disk.
            const DWORD error = Win32FromErrno(wrote < 0 ? errno : ENOSPC);
            ::unlinkat(folderFd, temporary.c_str(), 0);
            return error;
        }
        done += static_cast<std::size_t>(wrote);
    }
    fd.Reset();
    if (::renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) != 0) {
        const DWORD error = Win32FromErrno(errno);
        ::unlinkat(folderFd, temporary.c_str(), 0);
        return error;
    }
    return ERROR_SUCCESS;
}

// The kernel drops the lock when the writer's last descriptor for it closes, even after a crash,
// so no pid has to be checked. The probe asks for a shared lock so that two probes at once do not
// take each other for a writer; its own lock ends when fd closes.
bool IsWriterAlive(int folderFd, const std::string& lockName) noexcept {
    UniqueFd fd(::openat(folderFd, lockName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return false;
    // The writer holds an exclusive lock; getting a shared one means nobody holds it.
    if (::flock(fd.Get(), LOCK_SH | LOCK_NB) == 0) return false;
    return errno == EWOULDBLOCK;
}

// Descriptor 7 and "0123456789abcdef.sock" give "/proc/self/fd/7/0123456789abcdef.sock". The
// address works only in this process and while folderFd stays open.
bool SocketAddressIn(int folderFd, const std::string& name, sockaddr_un& address) noexcept {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    const int length = std::snprintf(address.sun_path, sizeof(address.sun_path), "/proc/self/fd/%d/%s", folderFd,
                                     name.c_str());
    // snprintf returns the length it needed, so a result equal to the array size already means a
    // cut name.
    return length > 0 && static_cast<std::size_t>(length) < sizeof(address.sun_path);
}

DWORD OpenSessionFolder(bool create, SessionFolder& folder) {
    folder.path = MachinePath(MachinePlace::Runtime) / kSessionFolderName;
    // Dropped first, so that a failure leaves no descriptor from an earlier call next to the new
    // path.
    folder.fd.Reset();
    std::error_code error;
    if (create && MachineRuntimeFolder(error).empty()) {
        return Win32ErrorFromErrorCode(error, {errno_meaning::kCheckedFolderWalk});
    }
    CheckedFolderOptions options;
    options.createMissing = create;
    options.mode = 0755;
    UniqueFd fd = OpenCheckedMachineFolder(folder.path, options, error);
    if (!fd) return Win32ErrorFromErrorCode(error, {errno_meaning::kCheckedFolderWalk});
    folder.fd = std::move(fd);
    return ERROR_SUCCESS;
}

std::vector<std::string> FolderEntries(const SessionFolder& folder) {
    std::vector<std::string> names;
    // Opened anew instead of duplicated: a duplicate shares the read position, and a second
    // listing would start where the first one ended.
    UniqueFd copy(::openat(folder.fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy) return names;
    DIR* listing = ::fdopendir(copy.Get());
    if (listing == nullptr) return names;
    static_cast<void>(copy.Release());  // the listing owns it now
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    return names;
}

// The description goes first, so the session is no longer found by it while its socket and lock
// are being removed. Failures are ignored, since some of the files may not exist.
void RemoveSessionFiles(const SessionFolder& folder, const SessionFiles& files) noexcept {
    ::unlinkat(folder.fd.Get(), files.description.c_str(), 0);
    ::unlinkat(folder.fd.Get(), files.socket.c_str(), 0);
    ::unlinkat(folder.fd.Get(), files.lock.c_str(), 0);
}

std::optional<TraceSessionInfo> FindLiveSession(const SessionFolder& folder, std::wstring_view name,
                                                bool removeStale) {
    const SessionFiles files = FilesFor(SessionId(name));
    std::optional<TraceSessionInfo> info = ReadDescription(folder.fd.Get(), files.description);
    if (IsWriterAlive(folder.fd.Get(), files.lock)) {
        // Two names can share a hash, so the stored name decides. The files belong to a live
        // writer here and stay, even if the description cannot be read.
        if (info && SessionNamesEqual(info->name, name)) return info;
        return std::nullopt;
    }
    if (removeStale) RemoveSessionFiles(folder, files);
    return std::nullopt;
}

// Waits without a time limit until the lock is free, and holds it until the object is destroyed.
// Callers must ask IsHeld, since the constructor reports failure only through Error. The lock file
// stays in place: if it were deleted while held, the next process would create and lock a
// different file.
ControlLock::ControlLock(const SessionFolder& folder) {
    UniqueFd fd(::openat(folder.fd.Get(), kControlLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) {
        error_ = errno;
        return;
    }
    while (::flock(fd.Get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            error_ = errno;
            return;
        }
    }
    fd_ = std::move(fd);
}

DWORD Win32FromErrno(int error) noexcept {
    return Win32ErrorFromErrno(error, {errno_meaning::kPlantedLink});
}

}  // namespace platform::trace::detail
