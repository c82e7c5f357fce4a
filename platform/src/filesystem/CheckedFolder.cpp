/*
 * Opens folders by walking down from a base one name at a time, holding a descriptor for each step
 * so that the next name is looked up in a folder already checked. StepInto does the work for a
 * single name: it can make the folder, opens it without following a link, adjusts its mode and
 * then has IsTrustedFolder judge owner and mode. The public openers differ in how they choose the
 * base and in which options they pass. Failures come back as an empty descriptor with the reason
 * in the error code. Folders above the last one are judged by looser sharing rules but stricter
 * owner rules than the last.
 */
#include "platform/filesystem/CheckedFolder.h"

#include "platform/filesystem/MachineLayout.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

// Stands for "no extra owner". The same value tells fchown to leave an id alone, so it must be
// ruled out before it is compared or passed on as a real owner.
constexpr uid_t kNoOwner = static_cast<uid_t>(-1);

std::error_code Errno(int value) {
    return std::error_code(value, std::generic_category());
}

// Root is accepted next to the effective user because root could change the folder anyway. An
// extra owner counts only when the caller names one.
bool OwnerAccepted(uid_t owner, uid_t extraOwner) {
    return owner == ::geteuid() || owner == 0 || (extraOwner != kNoOwner && owner == extraOwner);
}

// The owner is checked on its own: in a sticky folder of an accepted owner, others may add entries but never
// remove or rename the caller's, and the walk checks every entry it steps into. Others may still put anything at a
// name the caller has yet to make, so such a folder is one to pass through, not to work in, unless the caller says.
bool ModeAccepted(const struct stat& info, bool sharedAccepted) {
    // With sharing accepted, 01777 passes because of its sticky bit while 0775 fails. Without
    // sharing both fail, and 0755 passes either way.
    const bool othersMayWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return !othersMayWrite || (sharedAccepted && (info.st_mode & S_ISVTX) != 0);
}

#if QDX_FOLDER_CHECKED_HOOK
struct CheckedHook {
    std::atomic<bool> set{false};
    std::mutex lock;
    std::function<void(int, const std::string&)> call;
};

// The static is built on first use, so the hook can be set or run during start-up of other
// statics.
CheckedHook& Hook() {
    static CheckedHook hook;
    return hook;
}

void RunHook(int parentFd, const std::string& name) {
    CheckedHook& hook = Hook();
    // The flag spares walks without a hook the mutex.
    if (!hook.set.load(std::memory_order_acquire)) return;
    std::function<void(int, const std::string&)> call;
    {
        // The hook is copied under the lock but called outside it, so a hook that sets or clears
        // the hook does not deadlock.
        std::scoped_lock guard(hook.lock);
        call = hook.call;
    }
    if (call) call(parentFd, name);
}
#endif

// The type is tested first, so a non-folder reports ENOTDIR whatever its owner, and EPERM means a
// folder whose owner or mode was refused.
bool CheckInfo(const struct stat& info, uid_t extraOwner, bool sharedAccepted, std::error_code& error) {
    if (!S_ISDIR(info.st_mode)) {
        error = Errno(ENOTDIR);
        return false;
    }
    if (!OwnerAccepted(info.st_uid, extraOwner) || !ModeAccepted(info, sharedAccepted)) {
        error = Errno(EPERM);
        return false;
    }
    return true;
}

// A folder of ours or root's that others may write gets the wanted mode; one of another owner is left to the check.
bool NarrowOpenFolder(int folderFd, const CheckedFolderOptions& options, std::error_code& error) {
    struct stat info {};
    if (::fstat(folderFd, &info) != 0) {
        error = Errno(errno);
        return false;
    }
    // True here means only that there is nothing to narrow, not that the folder is acceptable. The
    // extra owner is deliberately left out of the test, so a folder belonging to options.lastOwner
    // keeps its mode unless that owner is also the caller or root.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || !OwnerAccepted(info.st_uid, kNoOwner)) return true;
    if (::fchmod(folderFd, options.mode) != 0) {
        error = Errno(errno);
        return false;
    }
    // The flag is only ever raised here, so the caller has to clear it before the walk.
    if (options.narrowed != nullptr) *options.narrowed = true;
    return true;
}

// A failed O_NOFOLLOW | O_DIRECTORY open says ELOOP or ENOTDIR for a link depending on the kernel; look again.
std::error_code ClassifyOpenFailure(int parentFd, const char* name, int openErrno) {
    struct stat info {};
    if ((openErrno == ELOOP || openErrno == ENOTDIR) && ::fstatat(parentFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        return Errno(S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR);
    }
    return Errno(openErrno);
}

// Takes one name below parentFd. The order matters: make, open, set the mode, narrow, check, and
// only then report the entry, so each decision after the open is about the opened folder and not
// about whatever the name points to later. created is set as soon as mkdirat succeeds and stays
// true if a later step fails; the new folder is not removed then.
UniqueFd StepInto(int parentFd, const std::string& name, const CheckedFolderOptions& options, bool last,
                  bool& created, std::error_code& error) {
    created = false;
    // O_NOFOLLOW guards only the last component, so a name holding a slash could pass through a
    // link unseen, and ".." would leave the parent.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        error = Errno(EINVAL);
        return {};
    }
    if (options.createMissing) {
        // EEXIST is no failure: what is already there goes on to the open and the same checks, and
        // created stays false so its mode is not overwritten as a new folder's would be.
        if (::mkdirat(parentFd, name.c_str(), options.mode & 0777) == 0) {
            created = true;
        } else if (errno != EEXIST) {
            error = Errno(errno);
            return {};
        }
    }
    UniqueFd folder(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        error = ClassifyOpenFailure(parentFd, name.c_str(), errno);
        return {};
    }
    if (created) {
        // mkdirat honours the umask and drops set-id and sticky bits: set the mode on what was made.
        if (::fchmod(folder.Get(), options.mode) != 0 ||
            (last && options.lastOwner != kNoOwner && ::geteuid() == 0 &&
             ::fchown(folder.Get(), options.lastOwner, static_cast<gid_t>(-1)) != 0)) {
            error = Errno(errno);
            return {};
        }
    }
    // Narrowing has to come before the check, which would otherwise refuse the very folder that
    // narrowing is meant to repair.
    if (last && !created && options.narrowLast && !NarrowOpenFolder(folder.Get(), options, error)) return {};
    // A folder on the way may be shared and sticky, like /tmp with 01777, but may not belong to
    // the extra owner. The last one may belong to lastOwner, and may be shared only with
    // sharedLast.
    if (!IsTrustedFolder(folder.Get(), last ? options.lastOwner : kNoOwner, error, !last || options.sharedLast)) {
        return {};
    }
    EntryChecked(parentFd, name);
    return folder;
}

// The layout root a walk to `folder` starts from: the machine root when the folder lies below it, else "/".
std::filesystem::path WalkBase(const std::filesystem::path& folder) {
    // With a root of /srv/m, the folder /srv/m/a gives "a" and starts at the root, while /etc
    // gives "../../etc" and starts at "/". The root itself gives "." and counts as below.
    const std::filesystem::path root = MachineRoot().lexically_normal();
    const std::filesystem::path relative = folder.lexically_normal().lexically_relative(root);
    const bool belowRoot = folder.is_absolute() && !relative.empty() && *relative.begin() != "..";
    return belowRoot ? root : std::filesystem::path("/");
}

// `path` absolute (against the current folder), lexically normal and without a trailing separator.
bool LexicalAbsolute(const std::filesystem::path& path, std::filesystem::path& normal, std::error_code& error) {
    // The error code must be clear on entry: an absolute path does not touch it, so an old value
    // would be taken for a failure below.
    if (path.empty()) {
        error = Errno(ENOENT);
        return false;
    }
    const std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::absolute(path, error);
    if (error) return false;
    // Dots are resolved in the text alone, without looking at links: "/a/b/../c/" becomes "/a/c/"
    // and then "/a/c". A lone "/" is kept.
    std::string text = absolute.lexically_normal().native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    normal = text;
    return true;
}

}  // namespace

// Judges the open descriptor, so renaming or replacing the path cannot change which folder the
// answer is about.
bool IsTrustedFolder(int folderFd, uid_t extraOwner, std::error_code& error, bool sharedAccepted) {
    struct stat info {};
    if (::fstat(folderFd, &info) != 0) {
        error = Errno(errno);
        return false;
    }
    return CheckInfo(info, extraOwner, sharedAccepted, error);
}

// Both paths must be absolute and folder must be base or lie below it; otherwise the result is
// EINVAL before anything is opened.
UniqueFd OpenCheckedFolder(const std::filesystem::path& base, const std::filesystem::path& folder,
                           const CheckedFolderOptions& options, std::error_code& error) {
    error.clear();
    const std::filesystem::path normalBase = base.lexically_normal();
    const std::filesystem::path normalFolder = folder.lexically_normal();
    // From /a to /a/b/c this is "b/c", and from /a to /x it is "../x", which the leading ".."
    // rules out.
    const std::filesystem::path relative = normalFolder.lexically_relative(normalBase);
    if (base.empty() || !base.is_absolute() || !folder.is_absolute() || relative.empty() ||
        *relative.begin() == "..") {
        error = Errno(EINVAL);
        return {};
    }
    // Links in the base path are followed, unlike those in the names below it. Only the folder the
    // base leads to is checked.
    UniqueFd current(::open(normalBase.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) {
        error = Errno(errno);
        return {};
    }
    // When folder and base are the same, the base is judged by the rules for the last folder. It
    // is never created or narrowed, since StepInto does not run for it.
    const bool baseIsLast = relative == ".";
    if (!IsTrustedFolder(current.Get(), baseIsLast ? options.lastOwner : kNoOwner, error,
                         !baseIsLast || options.sharedLast)) {
        return {};
    }
    if (baseIsLast) return current;

    std::vector<std::string> names;
    for (const auto& part : relative) {
        // A trailing slash yields an empty last part. Left in, it would take the place of the real
        // last name, which decides where the options for the last folder apply.
        if (part.empty() || part == ".") continue;
        names.push_back(part.string());
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        bool made = false;
        UniqueFd next = StepInto(current.Get(), names[i], options, i + 1 == names.size(), made, error);
        if (!next) return {};
        // The parent is let go only after the child has been opened through it and checked.
        current = std::move(next);
    }
    return current;
}

// A folder outside the machine root is refused with EINVAL, where OpenCheckedAbsoluteFolder would
// start from "/" instead.
UniqueFd OpenCheckedMachineFolder(const std::filesystem::path& folder, const CheckedFolderOptions& options,
                                  std::error_code& error) {
    return OpenCheckedFolder(MachineRoot(), folder, options, error);
}

UniqueFd OpenCheckedAbsoluteFolder(const std::filesystem::path& folder, const CheckedFolderOptions& options,
                                   std::error_code& error) {
    return OpenCheckedFolder(WalkBase(folder), folder, options, error);
}

// For "/tmp/x/" this opens /tmp and sets name to "x"; the entry itself need not exist and is not
// examined. An empty name together with EINVAL means the path was "/", which RemoveIfLink relies
// on.
UniqueFd OpenCheckedParentFolder(const std::filesystem::path& path, std::string& name, std::error_code& error) {
    error.clear();
    name.clear();
    std::filesystem::path normal;
    if (!LexicalAbsolute(path, normal, error)) return {};
    if (normal == normal.root_path()) {
        error = Errno(EINVAL);
        return {};
    }
    name = normal.filename().native();
    CheckedFolderOptions options;
    options.createMissing = false;
    // The parent may be a shared sticky folder, so that entries directly in /tmp can be reached.
    options.sharedLast = true;
    return OpenCheckedAbsoluteFolder(normal.parent_path(), options, error);
}

// Gives the path as the walk sees it: links are resolved in the base, where the walk follows them,
// and left alone in the rest, where it refuses them. Without a usable result it falls back to the
// normal path, or to the path as given.
std::filesystem::path CheckedWalkPath(const std::filesystem::path& path) {
    std::filesystem::path normal;
    std::error_code error;
    if (!LexicalAbsolute(path, normal, error)) return path;
    const std::filesystem::path base = WalkBase(normal);
    std::filesystem::path resolved = std::filesystem::weakly_canonical(base, error);
    if (error) return normal;
    const std::filesystem::path rest = normal.lexically_relative(base);
    return rest == "." ? resolved : resolved / rest;
}

UniqueFd OpenCheckedSubfolder(int parentFd, const std::string& name, const CheckedFolderOptions& options,
                              std::error_code& error) {
    bool made = false;
    return OpenCheckedSubfolder(parentFd, name, options, made, error);
}

// The one name counts as the last folder, so lastOwner, narrowLast and sharedLast apply to it.
// parentFd itself is not checked here; the caller answers for it.
UniqueFd OpenCheckedSubfolder(int parentFd, const std::string& name, const CheckedFolderOptions& options,
                              bool& made, std::error_code& error) {
    error.clear();
    return StepInto(parentFd, name, options, true, made, error);
}

// Does nothing unless the hook is built in, so StepInto can call it unconditionally.
void EntryChecked([[maybe_unused]] int parentFd, [[maybe_unused]] const std::string& name) {
#if QDX_FOLDER_CHECKED_HOOK
    RunHook(parentFd, name);
#endif
}

#if QDX_FOLDER_CHECKED_HOOK
void SetFolderCheckedHookForTesting(std::function<void(int parentFd, const std::string& name)> hook) {
    CheckedHook& state = Hook();
    std::scoped_lock guard(state.lock);
    // The flag is read from hook before the move empties it. A walk that sees the flag early still
    // waits for the lock and then finds the new call. An empty hook switches the calls off.
    state.set.store(static_cast<bool>(hook), std::memory_order_release);
    state.call = std::move(hook);
}
#endif

}  // namespace platform
