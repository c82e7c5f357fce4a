#pragma once

#include "platform/core/UniqueFd.h"

#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <system_error>

// Folders reached without trusting any path text below a layout root. The walk opens one component at a time
// relative to the folder before it (O_NOFOLLOW | O_DIRECTORY), so no link anywhere on the way is followed, and
// checks each component before it steps into it. A caller then opens files with openat on the descriptor it got,
// never again by path.
//
// A component is trusted when it is a real folder owned by the caller or by root and nobody else may change its
// entries: no write bit for group or others, unless it is a sticky folder (R/tmp) on the way, where others cannot
// remove or rename what is not theirs. The folder the walk ends in, where the caller makes, writes or runs its
// files, is one that others may write only when the caller says so (sharedLast): there others could put anything
// at a name before the caller makes it. A link is refused with ELOOP, a folder of another owner or with too wide a
// mode with EPERM, anything else than a folder with ENOTDIR.
namespace platform {

struct CheckedFolderOptions {
    bool createMissing = true;  // make missing components (mkdirat), each with `mode`
    mode_t mode = 0755;         // mode of the folders the walk makes, set explicitly (the umask does not apply)
    // The one other owner, besides the caller and root, accepted for the last component; root hands a last
    // component that it makes to this user. -1: none.
    uid_t lastOwner = static_cast<uid_t>(-1);
    // An existing last component of the caller's or root's that others may write (sticky or not) is given `mode`;
    // `narrowed`, when given, is set when that happened.
    bool narrowLast = false;
    bool* narrowed = nullptr;
    // The last component may be a sticky folder others may write: only for callers that make nothing there under
    // a name others could take first (the sessions folder, whose planted entries are moved aside; a folder made
    // with an exclusive mkdir; an unnamed file), or that only look at or remove an entry.
    bool sharedLast = false;
};

// Opens `folder`, which must lie lexically below or at `base`, walking from `base`. `base` itself is opened as
// the layout root it is (following links: it is configuration, not input) and must pass the same owner and mode
// check. A `folder` outside `base` or with ".." fails with EINVAL. Invalid descriptor and `error` on failure.
UniqueFd OpenCheckedFolder(const std::filesystem::path& base, const std::filesystem::path& folder,
                           const CheckedFolderOptions& options, std::error_code& error);

// The same below the machine root.
UniqueFd OpenCheckedMachineFolder(const std::filesystem::path& folder, const CheckedFolderOptions& options,
                                  std::error_code& error);

// The same for any absolute folder: from the machine root when the folder lies below it, else from "/".
UniqueFd OpenCheckedAbsoluteFolder(const std::filesystem::path& folder, const CheckedFolderOptions& options,
                                   std::error_code& error);

// The folder that holds the last component of `path` (a relative path is taken against the current folder; "."
// and ".." are resolved lexically, never by following a link), opened by the same walk without making anything,
// and that component's name. A link or a folder others may change on the way fails with ELOOP or EPERM and
// nothing is touched; "/" itself has no holder (EINVAL). The holder may be a sticky folder others may write: it is
// for looking at or removing the entry, whose owner the sticky bit protects.
UniqueFd OpenCheckedParentFolder(const std::filesystem::path& path, std::string& name, std::error_code& error);

// The same path free of links as far as the walk trusts it: the layout root the walk of `path` starts from (the
// machine root when the path lies below it, else "/"), resolved, followed by the rest of `path` as it stands.
// For paths that are kept and walked again later from "/" (the pending-delete list).
std::filesystem::path CheckedWalkPath(const std::filesystem::path& path);

// One step of the walk: the folder `name` (a single component) of an open, checked folder, made when missing and
// allowed; `options.lastOwner` applies to it.
UniqueFd OpenCheckedSubfolder(int parentFd, const std::string& name, const CheckedFolderOptions& options,
                              std::error_code& error);
// The same, telling whether this step made the folder (so it held nothing before).
UniqueFd OpenCheckedSubfolder(int parentFd, const std::string& name, const CheckedFolderOptions& options,
                              bool& made, std::error_code& error);

// The check the walk applies to one opened folder, for callers that walk on their own: as a folder to work in,
// or (`sharedAccepted`) as one on the way or where only a sticky folder's own rules are needed.
bool IsTrustedFolder(int folderFd, uid_t extraOwner, std::error_code& error, bool sharedAccepted = false);

// Test programs only (the walker they link is built with it; the programs' walker has no such hook): called with
// the parent's descriptor and the name each time a component passed its check, before the walk uses it, so that a
// test can swap the folder for a link between the check and what follows. Empty: none.
// Code that checked an entry by its name and opens it next calls EntryChecked, so that the same hook can swap the
// entry in between (a no-op in the programs).
void SetFolderCheckedHookForTesting(std::function<void(int parentFd, const std::string& name)> hook);
void EntryChecked(int parentFd, const std::string& name);

}  // namespace platform
