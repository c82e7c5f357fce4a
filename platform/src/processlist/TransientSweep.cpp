/*
 * Removes what ended transient runs left behind and reports it uid by uid. SweepEndedTransientRuns
 * takes the uids from the names of the lock files and passes each to SweepUid, which takes the
 * uid's lock, makes sure no process of it runs, and removes its IPC objects, pipe sockets and
 * homes. The lock is held throughout, and its file goes last and only if all else went. Since the
 * lock files are the list to work from, one that stays brings the uid back in the next sweep.
 */
#include "platform/processlist/TransientSweep.h"

#include "UidLock.h"
#include "platform/files/NoFollowFiles.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/ipc/PipesFolder.h"
#include "platform/processlist/AccountIds.h"
#include "platform/processlist/HostAccount.h"
#include "platform/processlist/UserIpc.h"
#include "platform/runtime/RuntimeFolder.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>

namespace platform {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Joins problems with "; ", so several of them can stand in one text.
void Note(std::string& problem, const std::string& text) { problem += (problem.empty() ? "" : "; ") + text; }

// The homes "<uid>-..." of the uid in the homes folder (none when the folder is missing), unless a run holds one.
bool RemoveHomesOf(int runtimeFd, std::uint32_t uid, SweptTransientUid& swept) {
    CheckedFolderOptions options;
    // A sweep only clears up, so a missing homes folder is not made; below it counts as nothing to
    // remove.
    options.createMissing = false;
    std::error_code error;
    const UniqueFd homes =
        OpenCheckedSubfolder(runtimeFd, HostAccount::HomesFolder().filename().string(), options, error);
    if (!homes) {
        if (error == std::errc::no_such_file_or_directory) return true;
        Note(swept.problem, "the homes folder " + HostAccount::HomesFolder().string() + " cannot be used: " +
                                error.message());
        return false;
    }
    std::vector<FolderEntry> entries;
    int code = 0;
    if (!ListFolder(homes.Get(), entries, code)) {
        Note(swept.problem, "the homes folder " + HostAccount::HomesFolder().string() + " could not be read: " +
                                std::generic_category().message(code));
        return false;
    }
    // The dash belongs to the prefix: without it uid 100 would also match the homes of uid 1000.
    const std::string prefix = std::to_string(uid) + "-";
    bool whole = true;
    for (const FolderEntry& entry : entries) {
        if (!entry.name.starts_with(prefix)) continue;
        const std::string path = (HostAccount::HomesFolder() / entry.name).string();
        {
            // The lock is only a probe. The inner block closes the descriptor, and so frees the
            // lock, before the home is removed.
            const UniqueFd home(::openat(homes.Get(), entry.name.c_str(), kFolderFlags));
            if (home && ::flock(home.Get(), LOCK_EX | LOCK_NB) != 0) {
                Note(swept.problem, "the home " + path + " is held by a run");
                whole = false;
                // A home that is held or cannot be removed does not stop the loop; the other homes
                // of the uid are still tried, and the result tells that something stayed.
                continue;
            }
        }
        if (RemoveTreeAt(homes.Get(), entry.name, code)) {
            swept.removed.push_back("home " + path);
        } else {
            Note(swept.problem, "the home " + path + " could not be removed: " + std::generic_category().message(code));
            whole = false;
        }
    }
    return whole;
}

void SweepUid(int runtimeFd, int locksFd, const std::string& lockName, std::uint32_t uid, TransientSweep& sweep) {
    // MustExist keeps the sweep from making a lock file anew if the listed one has gone in the
    // meantime.
    const UniqueFd lock = TakeUidLock(locksFd, uid, UidLockFile::MustExist);
    if (!lock) return;  // a live run's uid
    SweptTransientUid swept;
    swept.uid = uid;
    // Asked only once the lock is held, so no run can claim the uid between this answer and the
    // removals.
    if (!IdsHeldByProcesses(uid, uid).empty()) {
        // Not ours to end (the range is shared with service managers' dynamic users), but said: the uid stays out of
        // use while they run.
        Note(swept.problem, "processes of the uid still run, so nothing of it is removed and its lock file is kept");
        sweep.uids.push_back(std::move(swept));
        return;
    }
    // Nothing of the uid runs and no run can take it while its lock is ours: nothing is made behind the removal.
    bool whole = RemoveIpcOfUser(uid, swept.problem, &swept.removed);
    // Collected in a string of its own, so that Note can join it to what the IPC removal may have
    // written.
    std::string socketProblem;
    if (!RemovePipeSocketsOfUser(uid, swept.removed, socketProblem)) {
        Note(swept.problem, socketProblem);
        whole = false;
    }
    // The call stands before "&& whole" on purpose: the other way round, an earlier failure would
    // skip the homes altogether.
    whole = RemoveHomesOf(runtimeFd, uid, swept) && whole;
    std::error_code error;
    if (!whole) {
        Note(swept.problem, "its lock file is kept for the next run");
    } else if (RemoveUidLock(locksFd, uid, lock.Get(), error)) {
        swept.removed.push_back("lock file " + (UidLockFolderPath() / lockName).string());
    } else {
        Note(swept.problem, "its lock file could not be removed: " + error.message());
    }
    sweep.uids.push_back(std::move(swept));
}

}  // namespace

// Sets refusal when the sweep could not be done at all; problems with a single uid go into that
// uid's entry. A missing lock folder gives an empty result without a refusal, as there is then no
// uid to sweep.
TransientSweep SweepEndedTransientRuns() {
    TransientSweep sweep;
    const std::string locksText = "the uid lock folder " + UidLockFolderPath().string();
    std::error_code error;
    const UniqueFd runtime = OpenMachineRuntimeFolder(error);
    if (!runtime) {
        sweep.refusal = locksText + " cannot be used: " + error.message();
        return sweep;
    }
    const UniqueFd locks = OpenUidLockFolder(false, error);
    if (!locks) {
        if (error != std::errc::no_such_file_or_directory) {
            sweep.refusal = locksText + " cannot be used: " + error.message();
        }
        return sweep;
    }
    // The names are read in full before the first sweep, because SweepUid removes files from this
    // same folder.
    std::vector<FolderEntry> entries;
    int code = 0;
    if (!ListFolder(locks.Get(), entries, code)) {
        sweep.refusal = locksText + " could not be read: " + std::generic_category().message(code);
        return sweep;
    }
    for (const FolderEntry& entry : entries) {
        std::uint32_t uid = 0;
        // Skips files whose names are not those of uid locks, and uids that belong to a known
        // account, whose objects must not be taken for leftovers of a run.
        if (!UidOfLockName(entry.name, uid) || IsKnownAccountId(uid)) continue;
        SweepUid(runtime.Get(), locks.Get(), entry.name, uid, sweep);
    }
    return sweep;
}

}  // namespace platform
