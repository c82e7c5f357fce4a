// Test program standing in for the UI host: reports what it was started with into the file "report.txt" of the
// folder its "/cwd=" argument names, one "key=value" line each, then exits with the code that the file "exit-code"
// of that folder holds (0 without one). Every open descriptor is listed with what it is ("fd=1 /dev/null"); the
// home and the X authority file with their mode and owner; a compositor connection in WAYLAND_SOCKET is greeted
// with "probe-wayland". For each folder the file "places" of that folder names (one a line) it tries to make a file
// there: "place=<folder> created <entries it held before>" (and "entry=<folder> <name>" for each of them) or
// "place=<folder> error <errno>"; "home-nosuid=<0|1>" says whether its home is mounted nosuid, "mntns=<link>" names
// its mount namespace, and "home-setuid=<mode>" the mode of a set-uid file it made there. "add_key=" and
// "persistent-keyring=" give the errno of adding a key to its user keyring and of reaching its persistent keyring
// (0: done). Unlike the host it stays dumpable: what only that flag guards is tried on the real host. With a file
// "deep-home" in the folder it leaves a chain of that many folders "d" in its home. With a FIFO "hold" there it
// leaves a set-uid copy of /usr/bin/id as "escape" in its home, opens its home to all ("escape=<mode> <home
// mode>"), and after its report waits until the FIFO's writer closes it.
#include "platform/process/ExitCode.h"

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <grp.h>
#include <linux/keyctl.h>
#include <string>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

extern char** environ;

namespace {

// The errno of a call that returned `result` (0 when it did not fail).
int ErrnoOf(long result) { return result < 0 ? errno : 0; }

void MakeChain(const std::string& home, int depth) {
    int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < depth && fd >= 0; ++level) {
        const int next = ::mkdirat(fd, "d", 0700) == 0 ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        ::close(fd);
        fd = next;
    }
    if (fd >= 0) ::close(fd);
}

// A set-uid copy of /usr/bin/id in the home, and the home opened to all: what a page that took the host would leave
// for a process outside its view.
std::string LeaveEscape(const std::string& home) {
    const std::string copy = home + "/escape";
    {
        std::ifstream in("/usr/bin/id", std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    struct stat copied {};
    struct stat opened {};
    if (::chmod(copy.c_str(), 06755) != 0 || ::chmod(home.c_str(), 0755) != 0 || ::stat(copy.c_str(), &copied) != 0 ||
        ::stat(home.c_str(), &opened) != 0) {
        return "failed " + std::to_string(errno);
    }
    std::ostringstream modes;
    modes << std::oct << (copied.st_mode & 07777) << " " << (opened.st_mode & 07777);
    return modes.str();
}

}  // namespace

int main(int argc, char** argv) {
    std::string folder;
    int code = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "/cwd=", 5) == 0) folder = argv[i] + 5;
    }
    std::ifstream(folder + "/exit-code") >> code;
    std::ostringstream report;
    for (int i = 1; i < argc; ++i) report << "arg=" << argv[i] << "\n";
    report << "uid=" << ::getuid() << "\neuid=" << ::geteuid() << "\ngid=" << ::getgid() << "\n";
    gid_t groups[64];
    const int count = ::getgroups(64, groups);
    for (int i = 0; i < count; ++i) report << "group=" << groups[i] << "\n";
    {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Cap", 0) == 0 || line.rfind("NoNewPrivs", 0) == 0) report << line << "\n";
        }
    }
    report << "securebits=" << ::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0) << "\n";
    for (char** entry = environ; *entry != nullptr; ++entry) report << "env=" << *entry << "\n";
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(fds);
        while (const dirent* entry = ::readdir(fds)) {
            if (entry->d_name[0] == '.') continue;
            const int fd = std::atoi(entry->d_name);
            if (fd == own) continue;
            char target[512] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
            report << "fd=" << fd << " " << (length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "?")
                   << "\n";
        }
        ::closedir(fds);
    }
    for (const char* variable : {"HOME", "XAUTHORITY"}) {
        const char* path = std::getenv(variable);
        struct stat status {};
        if (path == nullptr || ::stat(path, &status) != 0) continue;
        report << "stat " << variable << "=" << std::oct << (status.st_mode & 07777) << std::dec << " "
               << status.st_uid << " " << status.st_gid << " " << status.st_size << "\n";
    }
    if (const char* wayland = std::getenv("WAYLAND_SOCKET")) {
        const char greeting[] = "probe-wayland";
        report << "wayland-greeted=" << (::write(std::atoi(wayland), greeting, sizeof greeting - 1) > 0) << "\n";
    }
    {
        char space[128] = {};
        if (::readlink("/proc/self/ns/mnt", space, sizeof space - 1) > 0) report << "mntns=" << space << "\n";
    }
    std::ifstream places(folder + "/places");
    for (std::string place; std::getline(places, place);) {
        int entries = 0;
        if (DIR* listing = ::opendir(place.c_str())) {
            while (const dirent* entry = ::readdir(listing)) {
                const std::string name = entry->d_name;
                if (name == "." || name == "..") continue;
                ++entries;
                report << "entry=" << place << " " << name << "\n";
            }
            ::closedir(listing);
        }
        const std::string file = place + "/probe-" + std::to_string(::getpid());
        const int made = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (made >= 0) {
            ::close(made);
            report << "place=" << place << " created " << entries << "\n";
        } else {
            report << "place=" << place << " error " << errno << "\n";
        }
    }
    if (const char* home = std::getenv("HOME")) {
        struct statvfs mount {};
        if (::statvfs(home, &mount) == 0) report << "home-nosuid=" << ((mount.f_flag & ST_NOSUID) != 0) << "\n";
        const std::string file = std::string(home) + "/setuid";
        const int made = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        struct stat status {};
        if (made >= 0 && ::fchmod(made, 04755) == 0 && ::fstat(made, &status) == 0) {
            report << "home-setuid=" << std::oct << (status.st_mode & 07777) << std::dec << "\n";
        }
        if (made >= 0) ::close(made);
    }
    report << "add_key=" << ErrnoOf(::syscall(SYS_add_key, "user", "qdx-probe", "x", 1, KEY_SPEC_USER_KEYRING)) << "\n";
    report << "persistent-keyring="
           << ErrnoOf(::syscall(SYS_keyctl, KEYCTL_GET_PERSISTENT, -1, KEY_SPEC_PROCESS_KEYRING)) << "\n";
    const char* home = std::getenv("HOME");
    int depth = 0;
    if (home != nullptr && (std::ifstream(folder + "/deep-home") >> depth)) MakeChain(home, depth);
    struct stat hold {};
    const bool holding = home != nullptr && ::stat((folder + "/hold").c_str(), &hold) == 0 && S_ISFIFO(hold.st_mode);
    if (holding) report << "escape=" << LeaveEscape(home) << "\n";
    // Written last, so the report's own descriptor is not among those listed.
    std::ofstream(folder + "/report.txt") << report.str();
    if (holding) {
        std::ifstream wait(folder + "/hold");
        std::string ignored;
        std::getline(wait, ignored);
    }
    return platform::FinishProcess(code);
}
