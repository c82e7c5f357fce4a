#include "platform/HostAccount.h"

#include "platform/CheckedFolder.h"
#include "platform/FreshFolder.h"
#include "platform/MachineLayout.h"
#include "platform/NoFollowFiles.h"
#include "platform/RandomBytes.h"
#include "platform/RuntimeFolder.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHomesFolder = "uihost";
constexpr mode_t kHomesMode = 0711;  // the accounts reach their own home, list nobody's
constexpr auto kHomesLockBound = 10s;
constexpr int kEndRounds = 100;
constexpr auto kEndRoundPause = 10ms;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::error_code Errno(int value) { return {value, std::generic_category()}; }

bool ParseNumber(std::string_view text, std::uint32_t& value) {
    if (text.empty()) return false;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// "<uid>-<hex>": the uid of a home's name.
bool HomeUid(const std::string& name, std::uint32_t& uid) {
    const std::size_t dash = name.find('-');
    return dash != std::string::npos && dash + 1 < name.size() && ParseNumber(std::string_view(name).substr(0, dash), uid);
}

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
            if (!ParseNumber(std::string_view(line).substr(at, end - at), target[i])) return false;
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
        if (!ParseNumber(entry->d_name, pid) || pid == 0) continue;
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

// Waits for the lock of the homes folder; every change to the homes is made under it.
bool LockHomes(int homesFd, std::error_code& error) {
    const auto deadline = std::chrono::steady_clock::now() + kHomesLockBound;
    while (::flock(homesFd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error = Errno(errno);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            error = std::make_error_code(std::errc::timed_out);
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class HomesLock {
public:
    explicit HomesLock(int fd) noexcept : fd_(fd) {}
    ~HomesLock() { ::flock(fd_, LOCK_UN); }
    HomesLock(const HomesLock&) = delete;
    HomesLock& operator=(const HomesLock&) = delete;

private:
    int fd_;
};

UniqueFd OpenHomes(std::error_code& error) {
    UniqueFd runtime = OpenMachineRuntimeFolder(error);
    if (!runtime) return {};
    CheckedFolderOptions options;
    options.mode = kHomesMode;
    return OpenCheckedSubfolder(runtime.Get(), kHomesFolder, options, error);
}

// Removes homes whose run ended without removing them (their lock is free) unless a process still holds their
// uid; gives the uids of the homes that stay.
std::set<std::uint32_t> SweepHomes(int homesFd, const std::set<std::uint32_t>& held) {
    std::set<std::uint32_t> kept;
    const int listFd = ::dup(homesFd);
    if (listFd < 0) return kept;
    DIR* listing = ::fdopendir(listFd);
    if (listing == nullptr) {
        ::close(listFd);
        return kept;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    for (const std::string& name : names) {
        std::uint32_t uid = 0;
        const bool named = HomeUid(name, uid);
        UniqueFd home(::openat(homesFd, name.c_str(), kFolderFlags));
        const bool live = home && ::flock(home.Get(), LOCK_EX | LOCK_NB) != 0;
        if (named && (live || held.count(uid) != 0)) {
            kept.insert(uid);
            continue;
        }
        home.Reset();
        int error = 0;
        if (!RemoveTreeAt(homesFd, name, error) && named) kept.insert(uid);
    }
    return kept;
}

std::string RandomSuffix() {
    std::uint64_t value = 0;
    int error = 0;
    if (!GenerateRandomBytes(&value, sizeof value, error)) {
        value = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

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
    if (ParseNumber(nameOrUid, number)) {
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

std::unique_ptr<HostAccount> HostAccount::ClaimTransient(const TransientUserOptions& options, std::error_code& error) {
    error.clear();
    if (options.first == 0 || options.last < options.first) {
        error = std::make_error_code(std::errc::invalid_argument);
        return nullptr;
    }
    UniqueFd homes = OpenHomes(error);
    if (!homes) return nullptr;
    if (!LockHomes(homes.Get(), error)) return nullptr;
    const HomesLock locked(homes.Get());

    std::set<std::uint32_t> taken = IdsHeldByProcesses(options.first, options.last);
    const std::set<std::uint32_t> homesKept = SweepHomes(homes.Get(), taken);
    taken.insert(homesKept.begin(), homesKept.end());
    bool complete = true;
    const auto& folders = options.fileFolders.empty() ? TransientFileFolders() : options.fileFolders;
    const std::set<std::uint32_t> owning = IdsOwningFiles(folders, options.first, options.last, {}, complete);
    taken.insert(owning.begin(), owning.end());

    const std::uint32_t count = options.last - options.first + 1;
    std::uint32_t start = 0;
    int randomError = 0;
    if (!GenerateRandomBytes(&start, sizeof start, randomError)) start = static_cast<std::uint32_t>(::getpid());
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t candidate = options.first + (start + i) % count;
        if (taken.count(candidate) != 0 || IsKnownAccountId(candidate)) continue;
        std::unique_ptr<HostAccount> account(new HostAccount(candidate, candidate, true));
        if (!account->MakeHome(homes.Get(), error)) return nullptr;
        account->homes_ = std::move(homes);
        return account;
    }
    error = std::make_error_code(std::errc::resource_unavailable_try_again);
    return nullptr;
}

std::unique_ptr<HostAccount> HostAccount::ForAccount(std::uint32_t uid, std::uint32_t gid, std::error_code& error) {
    error.clear();
    if (uid == 0 || gid == 0) {
        error = std::make_error_code(std::errc::permission_denied);
        return nullptr;
    }
    UniqueFd homes = OpenHomes(error);
    if (!homes) return nullptr;
    if (!LockHomes(homes.Get(), error)) return nullptr;
    const HomesLock locked(homes.Get());
    SweepHomes(homes.Get(), IdsHeldByProcesses(kTransientUidFirst, kTransientUidLast));
    std::unique_ptr<HostAccount> account(new HostAccount(uid, gid, false));
    if (!account->MakeHome(homes.Get(), error)) return nullptr;
    account->homes_ = std::move(homes);
    return account;
}

bool HostAccount::MakeHome(int homesFd, std::error_code& error) {
    homeName_ = std::to_string(uid_) + "-" + RandomSuffix();
    int code = 0;
    const FreshFolderResult result = CreateFreshFolderAt(homesFd, homeName_, 0700, homeFolder_, code);
    if (result != FreshFolderResult::Created) {
        error = Errno(result == FreshFolderResult::Taken ? EEXIST : code);
        return false;
    }
    if (::flock(homeFolder_.Get(), LOCK_EX | LOCK_NB) != 0) {
        error = Errno(errno);
        int ignored = 0;
        homeFolder_.Reset();
        RemoveTreeAt(homesFd, homeName_, ignored);
        return false;
    }
    home_ = MachinePath(MachinePlace::Runtime) / kHomesFolder / homeName_;
    return true;
}

HostAccount::~HostAccount() {
    std::string ignored;
    End(ignored);
}

bool HostAccount::WriteHomeFile(const std::string& name, std::string_view content, std::error_code& error) {
    if (handedOver_ || !homeFolder_) {
        error = std::make_error_code(std::errc::operation_not_permitted);
        return false;
    }
    UniqueFd file(::openat(homeFolder_.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        error = Errno(errno);
        return false;
    }
    made_.push_back(name);
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t put = ::write(file.Get(), content.data() + done, content.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            error = Errno(put < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

bool HostAccount::MakeHomeFolder(const std::string& name, std::error_code& error) {
    if (handedOver_ || !homeFolder_) {
        error = std::make_error_code(std::errc::operation_not_permitted);
        return false;
    }
    if (::mkdirat(homeFolder_.Get(), name.c_str(), 0700) != 0) {
        error = Errno(errno);
        return false;
    }
    made_.push_back(name);
    return true;
}

bool HostAccount::HandOverHome(std::error_code& error) {
    if (handedOver_) return true;
    if (!homeFolder_) {
        error = std::make_error_code(std::errc::bad_file_descriptor);
        return false;
    }
    // What lies inside first: once the home is the account's, only the account's own processes change it.
    for (const std::string& name : made_) {
        if (::fchownat(homeFolder_.Get(), name.c_str(), uid_, gid_, AT_SYMLINK_NOFOLLOW) != 0) {
            error = Errno(errno);
            return false;
        }
    }
    if (::fchown(homeFolder_.Get(), uid_, gid_) != 0) {
        error = Errno(errno);
        return false;
    }
    handedOver_ = true;
    return true;
}

bool HostAccount::End(std::string& problem) {
    if (ended_) return true;
    ended_ = true;
    bool whole = true;
    if (transient_ && !EndProcessesOfUser(uid_)) {
        problem = "processes of uid " + std::to_string(uid_) + " outlived the run";
        whole = false;
    }
    if (homes_) {
        int error = 0;
        if (!RemoveTreeAt(homes_.Get(), homeName_, error)) {
            problem += (problem.empty() ? "" : "; ") + std::string("the home ") + home_.string() +
                       " could not be removed: " + std::generic_category().message(error);
            whole = false;
        }
    }
    homeFolder_.Reset();
    homes_.Reset();
    return whole;
}

}  // namespace platform
