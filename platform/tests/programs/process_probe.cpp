// Test program: reports what it was started with, one "key=value" line each, on stdout.
//   arg=<each argument after argv[0]>
//   env=<value of every variable named with --env NAME> (or env-unset=NAME)
//   cwd=<current folder>
//   fd=<every open descriptor number above 2>[ cloexec]
//   uid=<real uid> euid=<effective uid>
//   sigpipe=<ignored|default>
//   own-session=<1 when the program leads its own session>
#include "platform/process/ExitCode.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::printf("arg=%s\n", argv[i]);
        if (std::strcmp(argv[i], "--env") == 0 && i + 1 < argc) {
            const char* value = std::getenv(argv[i + 1]);
            if (value != nullptr) {
                std::printf("env=%s\n", value);
            } else {
                std::printf("env-unset=%s\n", argv[i + 1]);
            }
        }
    }
    char folder[4096];
    if (::getcwd(folder, sizeof folder) != nullptr) std::printf("cwd=%s\n", folder);
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(fds);
        while (const dirent* entry = ::readdir(fds)) {
            const int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd > 2 && fd != own) {
                const bool closeOnExec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
                std::printf("fd=%d%s\n", fd, closeOnExec ? " cloexec" : "");
            }
        }
        ::closedir(fds);
    }
    std::printf("uid=%u euid=%u\n", static_cast<unsigned>(::getuid()), static_cast<unsigned>(::geteuid()));
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    std::printf("sigpipe=%s\n", current.sa_handler == SIG_IGN ? "ignored" : "default");
    std::printf("own-session=%d\n", ::getsid(0) == ::getpid() ? 1 : 0);
    std::fflush(stdout);
    return platform::FinishProcess(0);
}
