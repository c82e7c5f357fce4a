/*
 * Gives a run a host uid with a private home, and takes both back when the run ends.
 * ClaimTransient picks a free uid from a range and ForAccount uses a given one; both lock the
 * homes folder, sweep leftovers of ended runs and then make the new home. The caller fills it with
 * WriteHomeFile and MakeHomeFolder and then calls HandOverHome, after which both refuse. End, also
 * run by the destructor, clears up what the run held. The flock on the homes folder orders these
 * changes, while locks on a home or a uid's file mark them as in use.
 */
#include "platform/processlist/HostAccount.h"

#include "UidLock.h"
#include "platform/processlist/UserIpc.h"
#include "platform/files/NoFollowFiles.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/DetachedTmpfs.h"
#include "platform/filesystem/FreshFolder.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/runtime/RuntimeFolder.h"
#include "platform/text/AsciiText.h"
#include "platform/time/RandomBytes.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHomesFolder = "uihost";
constexpr mode_t kHomesMode = 0711;  // the accounts reach their own home, list nobody's
// How long LockHomes keeps trying; at one try every 20 ms that is roughly 500 tries before it
// gives up with timed_out.
constexpr auto kHomesLockBound = 10s;
// A transient home's bound: the browser's caches and settings, in memory.
constexpr const char* kTransientHomeSize = "256m";
// O_NOFOLLOW with O_DIRECTORY makes the open fail on a symlink or a plain file that stands where a
// home should be.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::error_code Errno(int value) { return {value, std::generic_category()}; }

// "<uid>-<hex>": the uid of a home's name.
bool HomeUid(const std::string& name, std::uint32_t& uid) {
    // The part after the dash must not be empty but is not checked further: "1000-ab" gives 1000,
    // while "1000-", "1000" and "x-ab" are refused.
    const std::size_t dash = name.find('-');
    return dash != std::string::npos && dash + 1 < name.size() && ParseAsciiNumber(std::string_view(name).substr(0, dash), uid);
}

// Waits for the lock of the homes folder; every change to the homes is made under it.
bool LockHomes(int homesFd, std::error_code& error) {
    const auto deadline = std::chrono::steady_clock::now() + kHomesLockBound;
    // flock has no timeout of its own, so the lock is tried without blocking and the deadline is
    // kept here. Only a lock held elsewhere or an interrupting signal leads to another try; other
    // errors end the wait at once.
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

// Releases a homes lock that LockHomes has already taken; the constructor locks nothing. It keeps
// the bare descriptor number, so that descriptor must still be open when this object goes, whoever
// owns it by then.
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

// Removes the lock file of a uid whose run is over, while its lock is still held; under the homes lock, where every
// uid lock is taken. What stayed and why, empty when it went.
std::string ReleaseUidLockFile(int homesFd, std::uint32_t uid, int heldFd) {
    // The caller's descriptor on the homes folder is locked again here, so End must not have
    // closed it yet. The result is text rather than an error code because End joins it to its
    // other problems.
    std::error_code error;
    if (!LockHomes(homesFd, error)) {
        return "the homes folder " + HostAccount::HomesFolder().string() + " could not be locked: " + error.message();
    }
    const HomesLock locked(homesFd);
    const UniqueFd locks = OpenUidLockFolder(false, error);
    if (!locks || !RemoveUidLock(locks.Get(), uid, heldFd, error)) {
        return "the lock file " + (UidLockFolderPath() / UidLockName(uid)).string() + " could not be removed: " +
               error.message();
    }
    return {};
}

// Removes homes whose run ended without removing them (their lock is free) unless a process still holds their
// uid; gives the uids of the homes that stay.
std::set<std::uint32_t> SweepHomes(int homesFd, const std::set<std::uint32_t>& held) {
    std::set<std::uint32_t> kept;
    // closedir closes the descriptor it was given, so it gets a duplicate. The duplicate shares
    // the open file description with homesFd, and closing it leaves the flock in place as long as
    // homesFd stays open.
    const int listFd = ::dup(homesFd);
    if (listFd < 0) return kept;
    DIR* listing = ::fdopendir(listFd);
    if (listing == nullptr) {
        ::close(listFd);
        return kept;
    }
    // The names are collected first, so that the removals below do not change the folder while it
    // is being read.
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
        // MakeHome keeps a flock on the home of a fixed account for as long as the run lasts, and
        // the kernel drops it when the process dies. Failing to get it therefore means the home is
        // in use; getting it means the run is over.
        const bool live = home && ::flock(home.Get(), LOCK_EX | LOCK_NB) != 0;
        // Only a name that carries a uid can be kept. An entry without one falls through to the
        // removal, as does a symlink or plain file whose uid no process holds.
        if (named && (live || held.count(uid) != 0)) {
            kept.insert(uid);
            continue;
        }
        // Closing the descriptor also gives back the lock the probe has just taken. The homes lock
        // still keeps other claims out during the removal.
        home.Reset();
        int error = 0;
        // A home that could not be removed keeps its uid in the result, so ClaimTransient does not
        // give that uid to a new run while old files of it remain.
        if (!RemoveTreeAt(homesFd, name, error) && named) kept.insert(uid);
    }
    return kept;
}

// The refusal text is optional: callers that pass null get only the error code.
void Refuse(std::string* refusal, const std::string& text) {
    if (refusal != nullptr) *refusal = text;
}

std::string HomesText() { return "the homes folder " + HostAccount::HomesFolder().string(); }

// Opens and locks the homes folder; what was refused, when that failed.
UniqueFd OpenLockedHomes(std::error_code& error, std::string* refusal) {
    // On success the folder is returned locked, and nothing here unlocks it; the caller puts a
    // HomesLock on the descriptor right away. On failure the result is empty, and both the error
    // and the refusal are set.
    UniqueFd homes = OpenHomes(error);
    if (!homes) {
        Refuse(refusal, HomesText() + " cannot be used: " + error.message());
        return {};
    }
    if (!LockHomes(homes.Get(), error)) {
        Refuse(refusal, HomesText() + " could not be locked: " + error.message());
        return {};
    }
    return homes;
}

std::string RandomSuffix() {
    std::uint64_t value = 0;
    int error = 0;
    if (!GenerateRandomBytes(&value, sizeof value, error)) {
        // Without random bytes the clock still gives a changing value. Uniqueness does not rest on
        // it for a folder in the homes folder, since MakeHome reports a name that is already taken
        // as EEXIST.
        value = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    // Sixteen hex digits and the closing NUL. The zero padding keeps the length fixed: the value
    // 255 becomes "00000000000000ff".
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

class HostAccountCategoryImpl final : public std::error_category {
public:
    const char* name() const noexcept override { return "host account"; }
    std::string message(int value) const override {
        switch (static_cast<HostAccountError>(value)) {
            case HostAccountError::FileSearchTooLarge:
                return "the search of tmp, var/tmp, dev/shm and run/qdx for files of transient users could not finish: "
                       "they hold more entries than it may walk, so no transient user can be chosen safely";
            case HostAccountError::FileSearchDisturbed:
                return "the search of tmp, var/tmp, dev/shm and run/qdx for files of transient users could not finish: "
                       "folders there moved while it walked them, in every attempt";
            case HostAccountError::FileSearchUnreadable:
                return "the search of tmp, var/tmp, dev/shm and run/qdx for files of transient users could not finish: "
                       "a folder there could not be read";
        }
        // The switch has no default, so a number outside the enum ends up here.
        return "unknown host account error";
    }
};

}  // namespace

const std::error_category& HostAccountCategory() noexcept {
    // Error categories are compared by address, so every code must refer to this one object.
    static const HostAccountCategoryImpl category;
    return category;
}

// Lets a HostAccountError be assigned straight to a std::error_code, as ClaimTransient does with
// the outcome of its file search.
std::error_code make_error_code(HostAccountError error) noexcept {
    return {static_cast<int>(error), HostAccountCategory()};
}

std::filesystem::path HostAccount::HomesFolder() { return MachinePath(MachinePlace::Runtime) / kHomesFolder; }

std::filesystem::path HostAccount::UidLocksFolder() { return UidLockFolderPath(); }

// Gathers the uids that are in use by processes, kept homes or files, then walks the range from a
// random start and takes the first uid that is not among them, is no known account and whose lock
// can be had. The homes lock is held from the sweep to the finished home, so two claims cannot
// interleave. Returns null with the error set when it fails.
std::unique_ptr<HostAccount> HostAccount::ClaimTransient(const TransientUserOptions& options, std::error_code& error,
                                                         std::string* refusal) {
    error.clear();
    if (options.first == 0 || options.last < options.first) {
        error = std::make_error_code(std::errc::invalid_argument);
        Refuse(refusal, "the transient uid range is empty or holds root");
        return nullptr;
    }
    UniqueFd homes = OpenLockedHomes(error, refusal);
    if (!homes) return nullptr;
    const HomesLock locked(homes.Get());

    std::set<std::uint32_t> taken = IdsHeldByProcesses(options.first, options.last);
    // The uids of running processes go in as held, so a home is kept while its uid still has
    // processes, even if its own lock is free.
    const std::set<std::uint32_t> homesKept = SweepHomes(homes.Get(), taken);
    taken.insert(homesKept.begin(), homesKept.end());
    // A uid is used only on a search that saw every entry: one a user blinded might hand over a uid that owns files.
    OwnedFileScan scan = OwnedFileScan::Complete;
    // An empty list of folders in the options means the default ones.
    const auto& folders = options.fileFolders.empty() ? TransientFileFolders() : options.fileFolders;
    const std::set<std::uint32_t> owning = IdsOwningFiles(folders, options.first, options.last, options.fileScan, scan);
    switch (scan) {
        case OwnedFileScan::Complete: break;
        case OwnedFileScan::TooManyEntries: error = HostAccountError::FileSearchTooLarge; break;
        case OwnedFileScan::Changed: error = HostAccountError::FileSearchDisturbed; break;
        case OwnedFileScan::Unreadable: error = HostAccountError::FileSearchUnreadable; break;
    }
    if (error) {
        Refuse(refusal, error.message());
        return nullptr;
    }
    taken.insert(owning.begin(), owning.end());

    const UniqueFd locks = OpenUidLockFolder(true, error);
    if (!locks) {
        Refuse(refusal, "the lock folder " + UidLockFolderPath().string() + " cannot be used: " + error.message());
        return nullptr;
    }
    // Cannot overflow: first is at least 1 here, so even a range up to the largest uid has a count
    // that fits 32 bits.
    const std::uint32_t count = options.last - options.first + 1;
    std::uint32_t start = 0;
    int randomError = 0;
    // The start only spreads the claims over the range, so the process id will do when no random
    // bytes can be had.
    if (!GenerateRandomBytes(&start, sizeof start, randomError)) start = static_cast<std::uint32_t>(::getpid());
    for (std::uint32_t i = 0; i < count; ++i) {
        // Wraps round inside the range: with first 100, last 109 and start 27 the count is 10, and
        // the candidates run 107, 108, 109, 100 and so on.
        const std::uint32_t candidate = options.first + (start + i) % count;
        if (taken.count(candidate) != 0 || IsKnownAccountId(candidate)) continue;
        UniqueFd uidLock = TakeUidLock(locks.Get(), candidate, UidLockFile::CreateMissing);
        // A uid whose lock cannot be had is passed over like a taken one; the claim fails only
        // when the whole loop finds nothing.
        if (!uidLock) continue;
        std::unique_ptr<HostAccount> account(new HostAccount(candidate, candidate, true));
        // The account owns the lock before the home is made, so a failure below drops it together
        // with the account.
        account->uidLock_ = std::move(uidLock);
        if (!account->MakeHome(homes.Get(), error)) {
            Refuse(refusal, "no home could be made in " + HomesFolder().string() + ": " + error.message());
            return nullptr;
        }
        // Given over only after MakeHome has succeeded: with homes_ empty, End skips removing the
        // home and the lock file. The descriptor number stays the same after the move, so the
        // HomesLock above still unlocks the right one on return.
        account->homes_ = std::move(homes);
        return account;
    }
    error = std::make_error_code(std::errc::resource_unavailable_try_again);
    Refuse(refusal, "no transient uid from " + std::to_string(options.first) + " to " + std::to_string(options.last) +
                        " is free");
    return nullptr;
}

// Uses the given uid and gid without choosing or locking a uid. The account is marked as not
// transient, so End leaves the processes and IPC objects of that uid alone and removes only the
// home.
std::unique_ptr<HostAccount> HostAccount::ForAccount(std::uint32_t uid, std::uint32_t gid, std::error_code& error,
                                                     std::string* refusal) {
    error.clear();
    if (uid == 0 || gid == 0) {
        error = std::make_error_code(std::errc::permission_denied);
        Refuse(refusal, "the account uid " + std::to_string(uid) + " gid " + std::to_string(gid) + " is root's");
        return nullptr;
    }
    UniqueFd homes = OpenLockedHomes(error, refusal);
    if (!homes) return nullptr;
    const HomesLock locked(homes.Get());
    // The uids that stay are not needed, because no uid is picked here; the call only clears out
    // homes of ended runs.
    SweepHomes(homes.Get(), IdsHeldByProcesses(kTransientUidFirst, kTransientUidLast));
    std::unique_ptr<HostAccount> account(new HostAccount(uid, gid, false));
    if (!account->MakeHome(homes.Get(), error)) {
        Refuse(refusal, "no home could be made in " + HomesFolder().string() + ": " + error.message());
        return nullptr;
    }
    account->homes_ = std::move(homes);
    return account;
}

// Sets the home's name and path for both kinds of account, then opens homeFolder_, through which
// the later methods work. The caller must hold the homes lock, and must not rely on End to undo a
// failure here, since homes_ is not set yet.
bool HostAccount::MakeHome(int homesFd, std::error_code& error) {
    homeName_ = std::to_string(uid_) + "-" + RandomSuffix();
    home_ = MachinePath(MachinePlace::Runtime) / kHomesFolder / homeName_;
    if (transient_) {
        // No folder on a shared disk: a tmpfs of its own that only the host's view attaches, gone with the run.
        homeMount_ = MakeDetachedTmpfs({"0700", kTransientHomeSize}, error);
        if (homeMount_) homeFolder_.Reset(::openat(homeMount_.Get(), ".", kFolderFlags));
        if (homeMount_ && !homeFolder_) error = Errno(errno);
        return static_cast<bool>(homeFolder_);
    }
    int code = 0;
    const FreshFolderResult result = CreateFreshFolderAt(homesFd, homeName_, 0700, homeFolder_, code);
    if (result != FreshFolderResult::Created) {
        // A name that is already taken is reported as EEXIST; other failures pass on the code from
        // the creation.
        error = Errno(result == FreshFolderResult::Taken ? EEXIST : code);
        return false;
    }
    // This lock is what SweepHomes tests to tell a live home from a leftover. It is taken while
    // the homes lock is held, so no other claim can sweep the new folder before it is marked.
    if (::flock(homeFolder_.Get(), LOCK_EX | LOCK_NB) != 0) {
        error = Errno(errno);
        int ignored = 0;
        homeFolder_.Reset();
        RemoveTreeAt(homesFd, homeName_, ignored);
        return false;
    }
    return true;
}

HostAccount::~HostAccount() {
    std::string ignored;
    End(ignored);
}

// Creates a new file in the home, readable by its owner only. It works only between MakeHome and
// HandOverHome, and a name that exists already fails because of O_EXCL.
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
    // Noted before the content is written, so a file left half written by an error is still handed
    // over with the rest.
    made_.push_back(name);
    // write may take less than it was offered: if 4 of 10 bytes go, the next turn offers the
    // remaining 6. A result of 0 is turned into EIO, as it would otherwise loop forever. Empty
    // content leaves an empty file.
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
    // HandOverHome changes the owner of just the names in made_, not of whole trees, so each
    // folder and file must be recorded separately.
    made_.push_back(name);
    return true;
}

// Gives the home and what was put in it to the account's uid and gid. A repeated call after
// success does nothing; after a failure handedOver_ stays false, and a new call starts again from
// the first name.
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

// Takes the run apart in a fixed order: processes, IPC objects, home, lock file. A step that fails
// is added to the problem text and later steps still run, except that IPC objects are left when
// processes outlived the run.
bool HostAccount::End(std::string& problem) {
    // A second call does nothing and returns true, so the destructor can follow an explicit End.
    // Only the first call tells what went wrong.
    if (ended_) return true;
    ended_ = true;
    bool whole = true;
    if (transient_ && !EndProcessesOfUser(uid_)) {
        problem = "processes of uid " + std::to_string(uid_) + " outlived the run";
        whole = false;
    }
    // Only once no process of the uid is left: none can make a new object behind the removal.
    if (transient_ && whole && !RemoveIpcOfUser(uid_, problem)) whole = false;
    // A transient home is a tmpfs of its own and has no entry in the homes folder to remove.
    if (homes_ && !homeMount_) {
        int error = 0;
        if (!RemoveTreeAt(homes_.Get(), homeName_, error)) {
            problem += (problem.empty() ? "" : "; ") + std::string("the home ") + home_.string() +
                       " could not be removed: " + std::generic_category().message(error);
            whole = false;
        }
    }
    // Closing the folder of a fixed account also frees its home lock, which is why it comes after
    // the removal. For a transient home these were this object's references to the tmpfs.
    homeFolder_.Reset();
    homeMount_.Reset();
    // A uid whose processes outlived the run stays taken by them, lock file or not.
    if (uidLock_ && homes_) {
        const std::string lockProblem = ReleaseUidLockFile(homes_.Get(), uid_, uidLock_.Get());
        if (!lockProblem.empty()) {
            problem += (problem.empty() ? "" : "; ") + lockProblem;
            whole = false;
        }
    }
    // The uid's lock is let go only after its file has been dealt with, and homes_ last, because
    // the release above needs both.
    uidLock_.Reset();
    homes_.Reset();
    return whole;
}

}  // namespace platform
