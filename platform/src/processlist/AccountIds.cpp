#include "platform/processlist/AccountIds.h"

#include "platform/core/UniqueFd.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/text/AsciiText.h"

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

constexpr int kEndRounds = 100;
constexpr auto kEndRoundPause = 10ms;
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
        std::uint32_t* target = out.ids + (uid ? 0 : 4);
        std::size_t at = 4;
        for (int i = 0; i < 4; ++i) {
            while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
            std::size_t end = at;
            while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
            if (!ParseAsciiNumber(std::string_view(line).substr(at, end - at), target[i])) return false;
            at = end;
        }
        ++found;
    }
    out.complete = found == 2;
    return true;
}

template <typename Visit>
void ForEachProcess(Visit visit) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (const dirent* entry = ::readdir(proc)) {
        std::uint32_t pid = 0;
        if (!ParseAsciiNumber(entry->d_name, pid) || pid == 0) continue;
        ProcessIds ids;
        if (ReadProcessIds(entry->d_name, ids) && ids.complete) visit(pid, ids);
    }
    ::closedir(proc);
}

bool AnyLiveProcessOf(std::uint32_t uid) {
    bool found = false;
    ForEachProcess([&](std::uint32_t, const ProcessIds& ids) {
        if (ids.zombie) return;
        for (int i = 0; i < 4; ++i) found = found || ids.ids[i] == uid;
    });
    return found;
}

// One walk below an open folder, collecting owners in the range.
struct OwnerWalk {
    std::uint32_t first;
    std::uint32_t last;
    const OwnedFileScanLimits& limits;
    std::set<std::uint32_t>& owners;
    std::size_t seen = 0;
    bool complete = true;

    void Note(const struct stat& status) {
        for (const std::uint32_t id : {static_cast<std::uint32_t>(status.st_uid), static_cast<std::uint32_t>(status.st_gid)}) {
            if (id >= first && id <= last) owners.insert(id);
        }
    }

    void Walk(int folderFd, int depth) {
        const int listFd = ::dup(folderFd);
        if (listFd < 0) return;
        DIR* listing = ::fdopendir(listFd);
        if (listing == nullptr) {
            ::close(listFd);
            return;
        }
        std::vector<std::string> folders;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (++seen > limits.maxEntries) {
                complete = false;
                break;
            }
            struct stat status {};
            if (::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
            Note(status);
            if (S_ISDIR(status.st_mode)) folders.push_back(name);
        }
        ::closedir(listing);
        for (const std::string& name : folders) {
            if (!complete) return;
            if (depth + 1 > limits.maxDepth) {
                complete = false;
                return;
            }
            UniqueFd child(::openat(folderFd, name.c_str(), kFolderFlags));
            if (child) Walk(child.Get(), depth + 1);
        }
    }
};

}  // namespace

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
        for (const std::uint32_t id : ids.ids) {
            if (id >= first && id <= last) held.insert(id);
        }
    });
    return held;
}

std::set<std::uint32_t> IdsOwningFiles(const std::vector<std::filesystem::path>& folders, std::uint32_t first,
                                       std::uint32_t last, const OwnedFileScanLimits& limits, bool& complete) {
    std::set<std::uint32_t> owners;
    OwnerWalk walk{first, last, limits, owners};
    for (const std::filesystem::path& folder : folders) {
        UniqueFd open(::open(folder.c_str(), kFolderFlags));
        if (!open) continue;
        struct stat status {};
        if (::fstat(open.Get(), &status) == 0) walk.Note(status);
        walk.Walk(open.Get(), 0);
    }
    complete = walk.complete;
    return owners;
}

std::vector<std::filesystem::path> TransientFileFolders() {
    const std::filesystem::path root = MachineRoot();
    return {root / "tmp", root / "var/tmp", root / "dev/shm", MachinePath(MachinePlace::Runtime)};
}

bool EndProcessesOfUser(std::uint32_t uid) {
    if (uid == 0) return false;
    for (int round = 0; round < kEndRounds; ++round) {
        if (!AnyLiveProcessOf(uid)) return true;
        // A child that becomes the user may signal every process of that user at once, and no other.
        const pid_t child = ::fork();
        if (child == 0) {
            if (::syscall(SYS_setresuid, uid, uid, uid) != 0) ::_exit(1);
            ::kill(-1, SIGKILL);
            ::_exit(0);
        }
        if (child < 0) return false;
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        std::this_thread::sleep_for(kEndRoundPause);
    }
    return !AnyLiveProcessOf(uid);
}

}  // namespace platform
