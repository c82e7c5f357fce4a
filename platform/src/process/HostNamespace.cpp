#include "platform/process/HostNamespace.h"

#include "ExecuteOnlyPrograms.h"

#include "platform/filesystem/DetachedTmpfs.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/text/AsciiText.h"

#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <sched.h>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace platform {
namespace {

constexpr int kPlaceFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr const char* kXSockets = ".X11-unix";
// The machine's temporary folders, then the machine root's: each gets a private tmpfs (each place once).
constexpr const char* kSystemPrivate[] = {"/tmp", "/var/tmp", "/dev/shm", "/run/lock"};
constexpr const char* kMachinePrivate[] = {"tmp", "var/tmp", "dev/shm"};

// A failed step: what was being done and the errno.
struct Failure {
    std::string what;
    int error = 0;
};

Failure Failed(std::string what) { return {std::move(what), errno}; }

// The local socket of an X display (":N", ":N.S", "unix:N"); empty for a display reached over the network.
std::string DisplaySocketName(const std::string& display) {
    std::string_view rest = display;
    if (rest.rfind("unix:", 0) == 0) {
        rest.remove_prefix(5);
    } else if (!rest.empty() && rest.front() == ':') {
        rest.remove_prefix(1);
    } else {
        return {};
    }
    rest = rest.substr(0, rest.find('.'));
    std::uint32_t number = 0;
    if (!ParseAsciiNumber(rest, number)) return {};
    return "X" + std::to_string(number);
}

// /tmp/.X11-unix/X<n>, each step without following a link; invalid when it is not there or not a socket.
UniqueFd OpenDisplaySocket(const std::string& name) {
    const UniqueFd tmp(::open("/tmp", kPlaceFlags));
    if (!tmp) return {};
    const UniqueFd sockets(::openat(tmp.Get(), kXSockets, kPlaceFlags));
    if (!sockets) return {};
    UniqueFd socket(::openat(sockets.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!socket || ::fstat(socket.Get(), &status) != 0 || !S_ISSOCK(status.st_mode)) return {};
    return socket;
}

bool SetAttributes(int fd, const char* path, unsigned flags, std::uint64_t set, std::uint64_t clear) {
    mount_attr attributes{};
    attributes.attr_set = set;
    attributes.attr_clr = clear;
    return ::mount_setattr(fd, path, flags, &attributes, sizeof attributes) == 0;
}

bool Attach(int tree, int target) {
    return ::move_mount(tree, "", target, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) == 0;
}

// A fresh empty tmpfs (sticky, open to all, nosuid, nodev), detached.
UniqueFd MakePrivateTmpfs(const char* size) {
    std::error_code ignored;
    return MakeDetachedTmpfs({"1777", size}, ignored);
}

// A folder of root's, open to all whatever the caller's umask (which mkdirat applies): one the view makes for the
// host alone, with no folder of the machine in its place; false with errno.
bool MakeOpenFolder(int parent, const char* name) {
    return ::mkdirat(parent, name, 0755) == 0 && ::fchmodat(parent, name, 0755, 0) == 0;
}

// The display's socket, bound onto an empty file of the same name in the private /tmp (root's, not the host's).
bool BindDisplaySocket(int socketTree, int tmp, const std::string& name) {
    if (!MakeOpenFolder(tmp, kXSockets)) return false;
    const UniqueFd sockets(::openat(tmp, kXSockets, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sockets) return false;
    const UniqueFd stand(::openat(sockets.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  0600));
    if (!stand) return false;
    const UniqueFd target(::openat(sockets.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return target && Attach(socketTree, target.Get());
}

bool SameFile(int a, int b) {
    struct stat first {};
    struct stat second {};
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// A folder on the way to a kept folder, as the machine has it: a folder rebuilt in its place in a private folder
// takes its owner, group and mode, so that the view opens no folder the machine keeps closed.
struct WayFolder {
    std::string name;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
};

// The folders on the way to `path`, itself included, each as the kernel reaches it; false with errno.
bool LookAlongTheWay(const std::filesystem::path& path, std::vector<WayFolder>& way) {
    std::filesystem::path reached = "/";
    for (const std::filesystem::path& part : path.relative_path()) {
        if (part.empty()) continue;
        reached /= part;
        struct stat status {};
        if (::stat(reached.c_str(), &status) != 0) return false;
        way.push_back({part.string(), status.st_uid, status.st_gid, status.st_mode & 07777});
    }
    return true;
}

// Makes the folders of `way` that are missing, each with the machine's owner, group and mode (set explicitly, so the
// caller's umask takes nothing away), never following a link; the last one, open.
UniqueFd MakeFolderWay(const std::vector<WayFolder>& way) {
    UniqueFd current(::open("/", kPlaceFlags));
    for (const WayFolder& folder : way) {
        if (!current) break;
        const char* name = folder.name.c_str();
        if (::mkdirat(current.Get(), name, 0700) == 0) {
            if (::fchownat(current.Get(), name, folder.owner, folder.group, AT_SYMLINK_NOFOLLOW) != 0 ||
                ::fchmodat(current.Get(), name, folder.mode, 0) != 0) {
                return {};
            }
        } else if (errno != EEXIST) {
            return {};
        }
        current.Reset(::openat(current.Get(), name, kPlaceFlags));
    }
    return current;
}

// A read-only copy of a folder's mounts, taken before anything covers it, and where it was.
struct KeptTree {
    std::filesystem::path path;
    UniqueFd place;
    UniqueFd tree;
    std::vector<WayFolder> way;
};

bool KeepTree(const std::filesystem::path& path, std::vector<KeptTree>& kept) {
    KeptTree entry{path, UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), {}, {}};
    if (!entry.place) return errno == ENOENT;
    if (!LookAlongTheWay(path, entry.way)) return false;
    entry.tree.Reset(::open_tree(entry.place.Get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | AT_RECURSIVE));
    if (!entry.tree || !SetAttributes(entry.tree.Get(), "", AT_EMPTY_PATH | AT_RECURSIVE,
                                      MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV, 0)) {
        return false;
    }
    kept.push_back(std::move(entry));
    return true;
}

// Puts kept folders that a private mount now covers back at their paths.
bool RestoreKept(std::vector<KeptTree>& kept) {
    for (KeptTree& entry : kept) {
        if (!entry.tree) continue;
        const UniqueFd now(::open(entry.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (now && SameFile(now.Get(), entry.place.Get())) continue;
        const UniqueFd target = MakeFolderWay(entry.way);
        if (!target || !Attach(entry.tree.Get(), target.Get())) return false;
        entry.tree.Reset();
    }
    return true;
}

// A private tmpfs on each of `folders` that exists (an absent one is read-only like the rest), each place once.
bool CoverFolders(const std::vector<std::filesystem::path>& folders, std::set<std::pair<dev_t, ino_t>>& covered,
                  int socketTree, const std::string& socketName, Failure& failure) {
    for (const std::filesystem::path& folder : folders) {
        const UniqueFd target(::open(folder.c_str(), kPlaceFlags));
        struct stat status {};
        if (!target || ::fstat(target.Get(), &status) != 0) continue;
        if (!covered.insert({status.st_dev, status.st_ino}).second) continue;
        const UniqueFd tmpfs = MakePrivateTmpfs(folder == "/run/lock" ? "1m" : "10%");
        if (!tmpfs || !Attach(tmpfs.Get(), target.Get())) {
            failure = Failed("a private " + folder.string() + " could not be mounted");
            return false;
        }
        struct stat mounted {};
        if (::fstat(tmpfs.Get(), &mounted) == 0) covered.insert({mounted.st_dev, mounted.st_ino});
        if (socketTree >= 0 && folder == "/tmp" && !BindDisplaySocket(socketTree, tmpfs.Get(), socketName)) {
            failure = Failed("the display's socket could not be bound into the private /tmp");
            return false;
        }
    }
    return true;
}

// The home's folder gets a fresh tmpfs of root's (read-only) that holds only the place where the home is attached:
// outside this view no folder of the home exists, nor any of its uid on the way.
bool AttachHome(const HostNamespaceOptions& options, Failure& failure) {
    const std::string name = options.home.filename().string();
    const UniqueFd holder(::open(options.home.parent_path().c_str(), kPlaceFlags));
    if (!holder || !SameFile(holder.Get(), options.homesFd)) {
        if (holder) errno = ESTALE;
        failure = Failed("the folder of its home " + options.home.parent_path().string() +
                         " is not the one made for it");
        return false;
    }
    std::error_code error;
    const UniqueFd cover = MakeDetachedTmpfs({"0755", "64k"}, error);
    if (!cover || !MakeOpenFolder(cover.Get(), name.c_str()) ||
        !SetAttributes(cover.Get(), "", AT_EMPTY_PATH, MOUNT_ATTR_RDONLY, 0) || !Attach(cover.Get(), holder.Get())) {
        if (error) errno = error.value();
        failure = Failed("the folder of its home " + options.home.parent_path().string() + " could not be covered");
        return false;
    }
    const UniqueFd place(::openat(cover.Get(), name.c_str(), kPlaceFlags));
    if (!place || !Attach(options.homeMount, place.Get())) {
        failure = Failed("its home " + options.home.string() + " could not be attached");
        return false;
    }
    return true;
}

// Runs on a thread of its own, which leaves this process's namespace for the new one; the process and its other
// threads stay where they are. The namespace outlives the thread through the descriptor it hands back.
UniqueFd BuildNamespace(const HostNamespaceOptions& options, std::vector<std::filesystem::path>& absent,
                        Failure& failure) {
    if (::unshare(CLONE_NEWNS) != 0) {
        failure = Failed("a mount namespace could not be made");
        return {};
    }
    // Nothing done here reaches the machine's own mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        failure = Failed("its mounts could not be made private");
        return {};
    }
    // What is taken from the machine's view comes first, before anything covers it.
    const std::string socketName = options.display ? DisplaySocketName(*options.display) : std::string();
    UniqueFd socketTree;
    if (!socketName.empty()) {
        if (const UniqueFd socket = OpenDisplaySocket(socketName)) {
            socketTree.Reset(::open_tree(socket.Get(), "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH));
            // A socket still connects on a read-only mount; its times and mode are the machine's, not the host's.
            if (!socketTree || !SetAttributes(socketTree.Get(), "", AT_EMPTY_PATH,
                                              MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV, 0)) {
                failure = Failed("the display's socket /tmp/.X11-unix/" + socketName + " could not be bound");
                return {};
            }
        }
    }
    std::vector<KeptTree> kept;
    std::vector<std::filesystem::path> keep = options.keptFolders;
    if (MachineRoot() != "/") keep.insert(keep.begin(), MachineRoot());
    for (const std::filesystem::path& folder : keep) {
        if (!KeepTree(folder, kept)) {
            failure = Failed("the folder " + folder.string() + " could not be kept in view");
            return {};
        }
    }

    if (!SetAttributes(AT_FDCWD, "/", AT_RECURSIVE, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV, 0)) {
        failure = Failed("the file system could not be made read-only");
        return {};
    }
    // Devices stay usable (/dev/null, /dev/urandom, ptys); /proc stays writable for a process's own settings and so
    // that a sandbox inside may mount its own. Neither is a place for files. Not mount points here: nothing to undo.
    if (!SetAttributes(AT_FDCWD, "/dev", AT_RECURSIVE, 0, MOUNT_ATTR_NODEV) && errno != EINVAL && errno != ENOENT) {
        failure = Failed("the devices could not be kept");
        return {};
    }
    if (!SetAttributes(AT_FDCWD, "/proc", 0, 0, MOUNT_ATTR_RDONLY) && errno != EINVAL && errno != ENOENT) {
        failure = Failed("/proc could not be kept writable");
        return {};
    }

    // The machine's own private folders first, then what they covered of the kept folders, then the machine root's.
    const std::vector<std::filesystem::path> system(std::begin(kSystemPrivate), std::end(kSystemPrivate));
    std::vector<std::filesystem::path> machine;
    for (const char* place : kMachinePrivate) machine.push_back((MachineRoot() / place).lexically_normal());
    std::set<std::pair<dev_t, ino_t>> covered;
    if (!CoverFolders(system, covered, socketTree.Get(), socketName, failure)) return {};
    if (!RestoreKept(kept)) {
        failure = Failed("a kept folder could not be put back in view");
        return {};
    }
    if (!CoverFolders(machine, covered, -1, socketName, failure)) return {};
    if (!AttachHome(options, failure)) return {};
    if (std::string what; !BindExecuteOnlyCopies(options.executeOnly, absent, what)) {
        failure = Failed(std::move(what));
        return {};
    }
    UniqueFd space(::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC));
    if (!space) failure = Failed("the namespace could not be kept");
    return space;
}

}  // namespace

std::unique_ptr<HostNamespace> HostNamespace::Make(const HostNamespaceOptions& options, std::error_code& error,
                                                   std::string& refusal) {
    error.clear();
    Failure failure;
    UniqueFd space;
    std::vector<std::filesystem::path> absent;
    std::thread builder([&] { space = BuildNamespace(options, absent, failure); });
    builder.join();
    if (!space) {
        error = std::error_code(failure.error != 0 ? failure.error : EIO, std::generic_category());
        refusal = "its file system view could not be made: " + failure.what + ": " + error.message();
        return nullptr;
    }
    return std::unique_ptr<HostNamespace>(new HostNamespace(std::move(space), std::move(absent)));
}

}  // namespace platform
