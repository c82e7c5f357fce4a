#pragma once

#include "platform/core/UniqueFd.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

// The file system view of a helper that runs as a transient uid: a mount namespace of its own, made by root, in
// which the helper (and whatever runs as its uid) can leave no file that outlives it. Every mount is read-only,
// nosuid and nodev (/dev keeps its devices, /proc stays writable for the processes' own settings); /tmp, /var/tmp,
// /dev/shm, /run/lock and the machine root's tmp, var/tmp and dev/shm are fresh empty tmpfs mounts that vanish
// with the namespace; the helper's home is a tmpfs of its own that only this view attaches, over a fresh read-only
// tmpfs on the folder that holds it, so nothing of the home can be reached from outside; the X display's local
// socket is bound (read-only, nosuid, nodev) into the private /tmp so that the window still opens; the machine root
// and the folders named to be kept stay in view (read-only) where a private folder would cover them, and each folder
// on the way to them that the view rebuilds there takes the owner, group and mode the machine gives it, so the view
// opens no folder the machine keeps closed; the programs
// named to run execute-only are, in this view, root's copies that others may run but not read, so that whatever
// runs them is non-dumpable although it starts dumpable as every program does.
//
// The namespace lives as long as this object holds it (no process needs to be inside); processes join it through
// ProcessOptions::mountNamespaceFd before they take their credentials.
namespace platform {

struct HostNamespaceOptions {
    // The home: a detached mount (a tmpfs of its own, HostAccount's), attached at `home` in this view alone.
    int homeMount = -1;
    int homesFd = -1;             // the folder that holds `home`, open: it must still be the folder there
    std::filesystem::path home;
    std::optional<std::string> display;  // DISPLAY: a local display's socket is bound in
    // Folders that stay in view read-only at their paths even where they lie under a private folder (the program's
    // folder unpacked in /tmp, a machine root under /tmp); the machine root always does.
    std::vector<std::filesystem::path> keptFolders;
    // Programs something in the view runs that cannot make themselves non-dumpable (a browser engine's own
    // processes); each must be a root-owned regular file only root may change, reached without a link.
    std::vector<std::filesystem::path> executeOnly;
};

class HostNamespace {
public:
    // Null with `error` and `refusal` (one sentence naming what could not be done) when it could not be made.
    static std::unique_ptr<HostNamespace> Make(const HostNamespaceOptions& options, std::error_code& error,
                                               std::string& refusal);

    int Fd() const noexcept { return fd_.Get(); }
    // The programs named to run execute-only that were not there: whatever runs them from elsewhere is dumpable.
    const std::vector<std::filesystem::path>& AbsentPrograms() const noexcept { return absent_; }

private:
    HostNamespace(UniqueFd fd, std::vector<std::filesystem::path> absent) noexcept
        : fd_(std::move(fd)), absent_(std::move(absent)) {}

    UniqueFd fd_;  // the namespace (nsfs)
    std::vector<std::filesystem::path> absent_;
};

}  // namespace platform
