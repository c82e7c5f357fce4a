/*
 * Answers which user and group ids are in use on this machine, and ends the processes of a user.
 * Ids are looked for in three places: the account database, the running processes listed in /proc,
 * and the owners of files below given folders. The process side goes through ForEachProcess, which
 * both the id listing and the killing loop rely on. The file side is OwnerWalk, which
 * IdsOwningFiles starts afresh when the tree changed under it. Its outcome must be read along with
 * the returned set, since a scan that stopped early leaves that set partial.
 */
#include "platform/processlist/AccountIds.h"

#include "platform/core/UniqueFd.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/text/AsciiText.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

// With the pause below, 100 rounds of 10 ms give the processes at least a second to go.
constexpr int kEndRounds = 100;
constexpr auto kEndRoundPause = 10ms;
// O_NOFOLLOW makes the open fail on a link in the last name, so the walk is not led out of the
// tree by one.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct ProcessIds {
    bool zombie = false;
    std::uint32_t ids[8] = {};  // real, effective, saved, file-system uid, then the same gids
    bool complete = false;
};

// The ids of one process from /proc/<pid>/status; false when it is gone.
bool ReadProcessIds(const std::string& pid, ProcessIds& out) {
    std::ifstream status("/proc/" + pid + "/status");
    if (!status) return false;
    int found = 0;
    for (std::string line; std::getline(status, line);) {
        const bool uid = line.rfind("Uid:", 0) == 0;
        const bool gid = line.rfind("Gid:", 0) == 0;
        if (line.rfind("State:", 0) == 0) out.zombie = line.find('Z') != std::string::npos;
        if (!uid && !gid) continue;
        // Uids fill ids[0] to ids[3] and gids ids[4] to ids[7]; AnyLiveProcessOf relies on this
        // order.
        std::uint32_t* target = out.ids + (uid ? 0 : 4);
        std::size_t at = 4;
        // For "Uid:\t1000\t1000\t1000\t1000", at starts on the tab at index 4, the first number
        // spans 5 to 8, and the next search starts at 9.
        for (int i = 0; i < 4; ++i) {
            while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
            std::size_t end = at;
            while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
            if (!ParseAsciiNumber(std::string_view(line).substr(at, end - at), target[i])) return false;
            at = end;
        }
        ++found;
    }
    // Both lines must have been read: ids left at their initial zero would pass for root's.
    out.complete = found == 2;
    return true;
}

template <typename Visit>
void ForEachProcess(Visit visit) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (const dirent* entry = ::readdir(proc)) {
        std::uint32_t pid = 0;
        // Skips the entries of /proc that are not processes, such as "self" and "meminfo".
        if (!ParseAsciiNumber(entry->d_name, pid) || pid == 0) continue;
        ProcessIds ids;
        if (ReadProcessIds(entry->d_name, ids) && ids.complete) visit(pid, ids);
    }
    ::closedir(proc);
}

bool AnyLiveProcessOf(std::uint32_t uid) {
    bool found = false;
    ForEachProcess([&](std::uint32_t, const ProcessIds& ids) {
        // A zombie runs no code and stays until its parent reaps it, so counting it could keep
        // EndProcessesOfUser waiting for nothing.
        if (ids.zombie) return;
        for (int i = 0; i < 4; ++i) found = found || ids.ids[i] == uid;
    });
    return found;
}

// The walk below the folders, collecting owners in the range. One folder is open at a time: the walk goes down by
// name and back up through "..", which must be the very folder it came from (its device and inode), so neither
// descriptors nor stack grow with the depth; the names still to visit are kept per level, bounded by the entries.
class OwnerWalk {
public:
    OwnerWalk(std::uint32_t first, std::uint32_t last, std::size_t maxEntries, std::set<std::uint32_t>& owners)
        : first_(first), last_(last), maxEntries_(maxEntries), owners_(owners) {}

    // Depth-first without recursion. At the top of each round current is the open folder that
    // levels.back() describes, and names are opened relative to it.
    OwnedFileScan Walk(UniqueFd folder) {
        std::vector<Level> levels;
        UniqueFd current = std::move(folder);
        levels.emplace_back();
        OwnedFileScan outcome = Enter(current.Get(), levels.back());
        while (outcome == OwnedFileScan::Complete && !levels.empty()) {
            Level& level = levels.back();
            if (level.next < level.folders.size()) {
                const std::string& name = level.folders[level.next++];
                UniqueFd child(::openat(current.Get(), name.c_str(), kFolderFlags));
                if (!child) {
                    // Gone since the listing: nothing to own. Replaced by something else: that is seen as it is.
                    if (errno == ENOENT) continue;
                    if (errno == ENOTDIR || errno == ELOOP) {
                        NoteAt(current.Get(), name);
                        continue;
                    }
                    outcome = OwnedFileScan::Unreadable;
                    break;
                }
                // Growing the vector may move its elements, so level must not be used after this
                // line.
                levels.emplace_back();
                outcome = Enter(child.Get(), levels.back());
                current = std::move(child);
                continue;
            }
            levels.pop_back();
            if (levels.empty()) break;
            // After the pop, levels.back() describes the parent. If the folder was moved from a to
            // x meanwhile, ".." opens x, whose inode is not the one noted for a; going on would
            // look up a's remaining names in x, so the walk ends as Changed.
            UniqueFd parent(::openat(current.Get(), "..", kFolderFlags));
            struct stat status {};
            if (!parent || ::fstat(parent.Get(), &status) != 0 || status.st_dev != levels.back().device ||
                status.st_ino != levels.back().inode) {
                outcome = OwnedFileScan::Changed;
                break;
            }
            current = std::move(parent);
        }
        return outcome;
    }

private:
    struct Level {
        dev_t device = 0;
        ino_t inode = 0;
        std::vector<std::string> folders;  // subfolders still to visit
        std::size_t next = 0;
    };

    void Note(const struct stat& status) {
        // User and group ids share one range and one set. With the range 60000 to 60010, a file of
        // uid 0 and gid 60005 adds just 60005.
        for (const std::uint32_t id : {static_cast<std::uint32_t>(status.st_uid), static_cast<std::uint32_t>(status.st_gid)}) {
            if (id >= first_ && id <= last_) owners_.insert(id);
        }
    }

    void NoteAt(int folderFd, const std::string& name) {
        struct stat status {};
        if (::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) Note(status);
    }

    // Notes the folder and every entry in it, and keeps its subfolders for later.
    OwnedFileScan Enter(int folderFd, Level& level) {
        struct stat status {};
        if (::fstat(folderFd, &status) != 0) return OwnedFileScan::Unreadable;
        Note(status);
        level.device = status.st_dev;
        level.inode = status.st_ino;
        // closedir closes the descriptor it was given, and the caller still needs folderFd to open
        // the subfolders, so the listing gets a duplicate.
        const int listFd = ::dup(folderFd);
        if (listFd < 0) return OwnedFileScan::Unreadable;
        DIR* listing = ::fdopendir(listFd);
        if (listing == nullptr) {
            ::close(listFd);
            return OwnedFileScan::Unreadable;
        }
        OwnedFileScan outcome = OwnedFileScan::Complete;
        for (;;) {
            // readdir returns null both at the end and on an error; errno tells them apart only if
            // it was cleared before.
            errno = 0;
            const dirent* entry = ::readdir(listing);
            if (entry == nullptr) {
                if (errno != 0) outcome = OwnedFileScan::Unreadable;
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            // The count runs on across the folders of one attempt. With a limit of 3, the fourth
            // entry ends the scan before it is noted.
            if (++seen_ > maxEntries_) {
                outcome = OwnedFileScan::TooManyEntries;
                break;
            }
            struct stat entryStatus {};
            if (::fstatat(folderFd, entry->d_name, &entryStatus, AT_SYMLINK_NOFOLLOW) != 0) continue;
            Note(entryStatus);
            // The mode comes from the entry itself, so a link to a folder is noted but not
            // entered.
            if (S_ISDIR(entryStatus.st_mode)) level.folders.emplace_back(name);
        }
        ::closedir(listing);
        return outcome;
    }

    std::uint32_t first_;
    std::uint32_t last_;
    std::size_t maxEntries_;
    std::set<std::uint32_t>& owners_;
    std::size_t seen_ = 0;
};

}  // namespace

// An id is free only when it is neither a user nor a group. An entry too large for the buffer
// makes the lookup fail and so counts as known.
bool IsKnownAccountId(std::uint32_t id) {
    std::vector<char> buffer(16384);
    passwd user{};
    passwd* foundUser = nullptr;
    if (::getpwuid_r(id, &user, buffer.data(), buffer.size(), &foundUser) != 0 || foundUser != nullptr) return true;
    group entry{};
    group* foundGroup = nullptr;
    // A lookup that fails (not "no such entry") counts as known: the id is not taken on a guess.
    return ::getgrgid_r(id, &entry, buffer.data(), buffer.size(), &foundGroup) != 0 || foundGroup != nullptr;
}

bool LookUpAccount(const std::string& nameOrUid, std::uint32_t& uid, std::uint32_t& gid) {
    if (nameOrUid.empty()) return false;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    std::uint32_t number = 0;
    // Text that parses as a number is looked up as a uid and never as a name. A failed lookup
    // gives the same false as a missing account, and uid and gid are then left untouched.
    if (ParseAsciiNumber(nameOrUid, number)) {
        ::getpwuid_r(number, &entry, buffer.data(), buffer.size(), &found);
    } else {
        ::getpwnam_r(nameOrUid.c_str(), &entry, buffer.data(), buffer.size(), &found);
    }
    if (found == nullptr) return false;
    uid = found->pw_uid;
    gid = found->pw_gid;
    return true;
}

std::set<std::uint32_t> IdsHeldByProcesses(std::uint32_t first, std::uint32_t last) {
    std::set<std::uint32_t> held;
    ForEachProcess([&](std::uint32_t, const ProcessIds& ids) {
        // Takes user and group ids alike and, unlike AnyLiveProcessOf, counts zombies too.
        for (const std::uint32_t id : ids.ids) {
            if (id >= first && id <= last) held.insert(id);
        }
    });
    return held;
}

std::set<std::uint32_t> IdsOwningFiles(const std::vector<std::filesystem::path>& folders, std::uint32_t first,
                                       std::uint32_t last, const OwnedFileScanLimits& limits, OwnedFileScan& outcome) {
    std::set<std::uint32_t> owners;
    // Starting as Changed lets the loop run its first attempt; later ones follow only after
    // another Changed.
    outcome = OwnedFileScan::Changed;
    for (int attempt = 0; attempt < std::max(limits.attempts, 1) && outcome == OwnedFileScan::Changed; ++attempt) {
        // Owners seen by the abandoned attempt may be out of date.
        owners.clear();
        OwnerWalk walk(first, last, limits.maxEntries, owners);
        outcome = OwnedFileScan::Complete;
        for (const std::filesystem::path& folder : folders) {
            UniqueFd open(::open(folder.c_str(), kFolderFlags));
            if (!open) {
                // A folder that does not exist holds no files. Other failures, such as a link in
                // its place, leave the answer open and end the scan.
                if (errno == ENOENT) continue;
                outcome = OwnedFileScan::Unreadable;
                break;
            }
            outcome = walk.Walk(std::move(open));
            if (outcome != OwnedFileScan::Complete) break;
        }
    }
    return owners;
}

std::vector<std::filesystem::path> TransientFileFolders() {
    const std::filesystem::path root = MachineRoot();
    // The names must stay relative: joining an absolute path would replace root instead of
    // extending it.
    return {root / "tmp", root / "var/tmp", root / "dev/shm", MachinePath(MachinePlace::Runtime)};
}

bool EndProcessesOfUser(std::uint32_t uid) {
    // As root, the child's kill(-1) would reach nearly every process on the machine.
    if (uid == 0) return false;
    for (int round = 0; round < kEndRounds; ++round) {
        if (!AnyLiveProcessOf(uid)) return true;
        // A child that becomes the user may signal every process of that user at once, and no other.
        const pid_t child = ::fork();
        if (child == 0) {
            // The raw system call changes the calling thread alone; the library's version would
            // try to bring in threads that fork did not copy. If the change fails, the child must
            // leave before the kill, which would otherwise go out with our own rights.
            if (::syscall(SYS_setresuid, uid, uid, uid) != 0) ::_exit(1);
            ::kill(-1, SIGKILL);
            ::_exit(0);
        }
        if (child < 0) return false;
        int status = 0;
        // Reaps the helper in each round, so that none is left behind as a zombie.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        std::this_thread::sleep_for(kEndRoundPause);
    }
    // The last round's kill has not been checked yet.
    return !AnyLiveProcessOf(uid);
}

}  // namespace platform
