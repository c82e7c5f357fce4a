#include "Spawn.h"

#include "KernelKeyFilter.h"
#include "TiedChildStarter.h"
#include "platform/process/ExitCode.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <linux/securebits.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform::process {
namespace {

std::error_code LastError() {
    return std::error_code(errno, std::generic_category());
}

// A descriptor at 3 or above, close-on-exec: numbers 0-2 are the child's standard streams.
UniqueFd AboveStandardStreams(int fd) {
    UniqueFd owned(fd);
    if (fd >= 3) return owned;
    return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
}

bool MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd = AboveStandardStreams(fds[0]);
    writeEnd = AboveStandardStreams(fds[1]);
    return readEnd.IsValid() && writeEnd.IsValid();
}

bool MakeSocketPair(UniqueFd& first, UniqueFd& second) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    first = AboveStandardStreams(fds[0]);
    second = AboveStandardStreams(fds[1]);
    return first.IsValid() && second.IsValid();
}

std::string VariableName(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

std::vector<std::string> BuildEnvironment(const ProcessOptions& options, int channelFd) {
    std::vector<std::string> removed = options.removedEnvironment;
    removed.emplace_back(kExitCodeFdVariable);
    for (const auto& [name, value] : options.environment) removed.push_back(name);
    std::sort(removed.begin(), removed.end());

    std::vector<std::string> entries;
    if (options.inheritEnvironment && environ != nullptr) {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string text(*entry);
            if (!std::binary_search(removed.begin(), removed.end(), VariableName(text))) entries.push_back(text);
        }
    }
    for (const auto& [name, value] : options.environment) {
        if (std::find(options.removedEnvironment.begin(), options.removedEnvironment.end(), name) ==
            options.removedEnvironment.end()) {
            entries.push_back(name + "=" + value);
        }
    }
    if (channelFd >= 0) entries.push_back(std::string(kExitCodeFdVariable) + "=" + std::to_string(channelFd));
    return entries;
}

std::vector<char*> PointerArray(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// What the child reports through the error pipe when it cannot reach exec.
struct ChildFailure {
    int error;
};

// Everything below runs in the forked child of a possibly multi-threaded parent: only async-signal-safe calls and
// raw system calls, no allocation, no locks.
struct ChildPlan {
    const char* program;
    int programFd;                   // >= 0: run the file open there, `program` is only argv[0]
    char* const* argv;
    char* const* envp;
    const char* workingFolder;       // null: keep
    int stdio[3];                    // -1: keep
    const int* keptFds;
    std::size_t keptCount;
    const ProcessCredentials* credentials;
    const gid_t* groups;
    std::size_t groupCount;
    bool newSession;
    int mountNamespaceFd;            // >= 0: joined before the credentials change
    int dropRootPowers;              // 0 none, 1 no_new_privs only, 2 everything root holds
    const sock_fprog* filter;        // non-null: installed (with no_new_privs) just before exec
    int tieFd;                       // >= 0: the child's end of the tie to its starter (endsWithThisProcess)
    int starterTieFd;                // the starter's end, closed in the child
    bool ownPidNamespace;            // cloned as the first process of a pid namespace of its own
    int errorFd;
    int goFd;                        // >= 0: wait for the parent's word (one byte) before anything else
    int maxFd;
    void (*startHook)();
};

[[noreturn]] void FailChild(int errorFd) {
    const ChildFailure failure{errno};
    ssize_t ignored = ::write(errorFd, &failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
}

// Gives up root's powers in the child for good; with `full` false only no_new_privs (an unprivileged parent has no
// capability to give up). Order matters: the secure bits and the bounding set need CAP_SETPCAP, so they go first.
void DropRootPowers(bool full, int errorFd) {
    if (full) {
        const unsigned long bits = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                   SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED;
        if (::prctl(PR_SET_SECUREBITS, bits, 0, 0, 0) != 0) FailChild(errorFd);
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) FailChild(errorFd);
        for (unsigned long capability = 0; capability < 64; ++capability) {
            if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL) FailChild(errorFd);
        }
        // Nothing inheritable either; permitted and effective go at exec, which grants uid 0 nothing now.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0) FailChild(errorFd);
        data[0].inheritable = 0;
        data[1].inheritable = 0;
        if (::syscall(SYS_capset, &header, data) != 0) FailChild(errorFd);
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) FailChild(errorFd);
}

// Ties the child's life to its starter thread's: SIGKILL when that thread ends. Set after the change of credentials,
// which clears it. The starter answers only while it lives, so an answer means that it ends, if ever, after the
// signal was set, and its end then kills us; without an answer (end of file: no process holds its end any more)
// the parent is gone already, and the child goes too. The usual getppid() check cannot serve: the first process of
// a pid namespace of its own sees 0 there whoever its parent is.
void TieToStarter(int tieFd, int errorFd) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) FailChild(errorFd);
    const char armed = 1;
    ssize_t done = 0;
    do {
        done = ::send(tieFd, &armed, 1, MSG_NOSIGNAL);
    } while (done < 0 && errno == EINTR);
    if (done != 1) FailChild(errorFd);
    char answer = 0;
    do {
        done = ::read(tieFd, &answer, 1);
    } while (done < 0 && errno == EINTR);
    if (done != 1) {
        errno = ESRCH;
        FailChild(errorFd);
    }
}

[[noreturn]] void RunChild(const ChildPlan& plan) {
    if (plan.goFd >= 0) {
        char ignored;
        while (::read(plan.goFd, &ignored, 1) < 0 && errno == EINTR) {
        }
    }
    if (plan.starterTieFd >= 0) ::close(plan.starterTieFd);
    if (plan.startHook != nullptr) plan.startHook();
    // Every signal is still blocked (the parent blocked them around the clone). A handler of the parent must
    // never run here, and exec keeps ignored signals ignored: back to the defaults first, then unblock.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        ::sigaction(signal, &defaults, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (plan.newSession && ::setsid() < 0) FailChild(plan.errorFd);
    for (int target = 0; target < 3; ++target) {
        if (plan.stdio[target] >= 0 && ::dup2(plan.stdio[target], target) < 0) FailChild(plan.errorFd);
    }
    if (plan.mountNamespaceFd >= 0 && ::syscall(SYS_setns, plan.mountNamespaceFd, CLONE_NEWNS) != 0) {
        FailChild(plan.errorFd);
    }
    if (plan.credentials != nullptr) {
        // Raw calls: the child has one thread, and glibc's wrappers would try to reach the parent's others.
        if (::syscall(SYS_setgroups, plan.groupCount, plan.groups) != 0) FailChild(plan.errorFd);
        const gid_t gid = plan.credentials->gid;
        const uid_t uid = plan.credentials->uid;
        if (::syscall(SYS_setresgid, gid, gid, gid) != 0) FailChild(plan.errorFd);
        if (::syscall(SYS_setresuid, uid, uid, uid) != 0) FailChild(plan.errorFd);
    }
    if (plan.dropRootPowers != 0) DropRootPowers(plan.dropRootPowers == 2, plan.errorFd);
    if (plan.workingFolder != nullptr && ::chdir(plan.workingFolder) != 0) FailChild(plan.errorFd);
    if (plan.tieFd >= 0) TieToStarter(plan.tieFd, plan.errorFd);
    if (plan.filter != nullptr && (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                                   ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, plan.filter) != 0)) {
        FailChild(plan.errorFd);
    }
    // Every descriptor above the standard streams closes on exec except the kept ones.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd <= plan.maxFd; ++fd) {
            const int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    for (std::size_t i = 0; i < plan.keptCount; ++i) {
        if (plan.keptFds[i] >= 3 && ::fcntl(plan.keptFds[i], F_SETFD, 0) != 0) FailChild(plan.errorFd);
    }
    if (plan.programFd >= 0) {
        ::syscall(SYS_execveat, plan.programFd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
    } else {
        ::execve(plan.program, plan.argv, plan.envp);
    }
    FailChild(plan.errorFd);
}


// Every signal stays blocked in this thread from before the clone until the parent side continues, so that no
// handler of ours runs in the child before it has put the defaults back.
class BlockedSignals {
public:
    BlockedSignals() noexcept {
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
    }
    ~BlockedSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    BlockedSignals(const BlockedSignals&) = delete;
    BlockedSignals& operator=(const BlockedSignals&) = delete;

private:
    sigset_t previous_;
};

// An instrumented child would mark its stack in the address sanitizer's shadow of our memory, marks that outlive
// the stack: sanitizer builds copy the parent instead.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kChildSharesMemory = false;
#else
constexpr bool kChildSharesMemory = true;
#endif

int RunChildOnItsStack(void* plan) {
    RunChild(*static_cast<const ChildPlan*>(plan));
}

// The child borrows this process's memory until it execs, on a stack of its own, while this thread waits
// (CLONE_VFORK): nothing of a large parent is copied, and none of its pages turn copy-on-write. The child touches
// only the prepared plan and makes raw calls (its errno lands in this thread's, which nobody reads after a
// successful start). -1 with errno when the kernel refuses; the caller then forks.
pid_t StartChildSharingMemory(ChildPlan& plan, UniqueFd& pidFd) {
    constexpr std::size_t kChildStackBytes = 256 * 1024;
    void* stack = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                         -1, 0);
    if (stack == MAP_FAILED) return -1;
    int pidFdNumber = -1;
    const pid_t pid = ::clone(&RunChildOnItsStack, static_cast<char*>(stack) + kChildStackBytes,
                              CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &pidFdNumber);
    const int cloneError = errno;
    ::munmap(stack, kChildStackBytes);
    if (pid <= 0) {
        errno = cloneError;
        return -1;
    }
    pidFd.Reset(pidFdNumber);
    return pid;
}

// The pidfd comes with the child (CLONE_PIDFD): the descriptor names it from the moment it exists, even if
// somebody else collects it before we look. The child shares our memory until it execs; where that is refused,
// clone3 copies it; where clone3 is refused too (old kernels, filters), a plain fork whose child waits for our word
// until we hold its pidfd: it cannot end, and so cannot be collected and its number reused, before that.
pid_t StartChild(ChildPlan& plan, UniqueFd& pidFd) {
    BlockedSignals blocked;
    // A tied child waits for its starter's answer before exec, which a starter held by CLONE_VFORK cannot give.
    if (kChildSharesMemory && plan.goFd < 0 && plan.tieFd < 0 && !plan.ownPidNamespace) {
        const pid_t shared = StartChildSharingMemory(plan, pidFd);
        if (shared > 0) return shared;
        if (errno != EINVAL && errno != ENOSYS && errno != EPERM && errno != ENOMEM) return -1;
    }
    int pidFdNumber = -1;
    clone_args arguments{};
    arguments.flags = CLONE_PIDFD | (plan.ownPidNamespace ? CLONE_NEWPID : 0);
    arguments.pidfd = reinterpret_cast<std::uintptr_t>(&pidFdNumber);
    arguments.exit_signal = SIGCHLD;
    const long cloned = ::syscall(SYS_clone3, &arguments, sizeof arguments);
    if (cloned == 0) RunChild(plan);
    if (cloned > 0) {
        pidFd.Reset(pidFdNumber);
        return static_cast<pid_t>(cloned);
    }
    // A fork cannot make the pid namespace: no fallback for that (EPERM there is the missing privilege).
    if (plan.ownPidNamespace || (errno != ENOSYS && errno != EPERM)) return -1;

    int goPair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, goPair) != 0) return -1;
    UniqueFd goRead(goPair[0]);
    UniqueFd goWrite(goPair[1]);
    plan.goFd = goRead.Get();
    const pid_t pid = ::fork();
    if (pid == 0) RunChild(plan);
    if (pid < 0) return -1;
    pidFd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidFd) {
        const int openError = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        errno = openError;
        return -1;
    }
    const char go = 1;
    while (::send(goWrite.Get(), &go, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    return pid;
}

// On the starter thread: the child's word that its parent-death signal is set, answered from this thread, which
// thereby lives past that moment. Nothing to answer when the child ended before (its error pipe says why).
void AnswerTiedChild(int starterTieFd) {
    char armed = 0;
    ssize_t done = 0;
    do {
        done = ::read(starterTieFd, &armed, 1);
    } while (done < 0 && errno == EINTR);
    if (done != 1) return;
    do {
        done = ::send(starterTieFd, &armed, 1, MSG_NOSIGNAL);
    } while (done < 0 && errno == EINTR);
}

// Full only where the child still is root: a child switched to another user lost its capabilities with the switch.
int DropLevel(const ProcessOptions& options) {
    if (!options.dropRootPowers) return 0;
    const bool staysRoot = !options.credentials || options.credentials->uid == 0;
    return ::geteuid() == 0 && staysRoot ? 2 : 1;
}

}  // namespace

SpawnedChild SpawnChild(const std::filesystem::path& program, const ProcessOptions& options, std::error_code& error,
                        const SpawnExtras& extras) {
    error.clear();
    if (program.empty()) {
        error = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    UniqueFd channelRead, channelWrite, errorRead, errorWrite;
    if ((options.exitCodeChannel && !MakePipe(channelRead, channelWrite)) || !MakePipe(errorRead, errorWrite)) {
        error = LastError();
        return {};
    }
    if (channelRead && ::fcntl(channelRead.Get(), F_SETFL, O_NONBLOCK) != 0) {
        error = LastError();
        return {};
    }

    // Standard-stream sources are copied above 2 first, so that one redirection cannot clobber the source of the
    // next (stdout redirected to the caller's stderr and the other way round).
    UniqueFd stdioCopies[3];
    int stdio[3] = {-1, -1, -1};
    const int requested[3] = {options.stdinFd, options.stdoutFd, options.stderrFd};
    for (int i = 0; i < 3; ++i) {
        if (requested[i] < 0) continue;
        stdioCopies[i].Reset(::fcntl(requested[i], F_DUPFD_CLOEXEC, 3));
        if (!stdioCopies[i]) {
            error = LastError();
            return {};
        }
        stdio[i] = stdioCopies[i].Get();
    }

    UniqueFd starterTie, childTie;
    if (options.endsWithThisProcess && !MakeSocketPair(starterTie, childTie)) {
        error = LastError();
        return {};
    }

    std::vector<int> kept = options.inheritedFds;
    if (channelWrite) kept.push_back(channelWrite.Get());
    for (int fd : kept) {
        if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) {
            error = std::make_error_code(std::errc::bad_file_descriptor);
            return {};
        }
    }

    std::string programText = program.string();
    std::vector<std::string> argvTexts;
    argvTexts.push_back(programText);
    argvTexts.insert(argvTexts.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> envTexts = BuildEnvironment(options, channelWrite.Get());
    std::vector<char*> argv = PointerArray(argvTexts);
    std::vector<char*> envp = PointerArray(envTexts);
    const std::string workingFolder = options.workingFolder.string();
    std::vector<gid_t> groups;
    if (options.credentials) groups.assign(options.credentials->groups.begin(), options.credentials->groups.end());

    rlimit limit{};
    int maxFd = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        maxFd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    }
    ChildPlan plan{programText.c_str(),
                   extras.programFd,
                   argv.data(),
                   envp.data(),
                   workingFolder.empty() ? nullptr : workingFolder.c_str(),
                   {stdio[0], stdio[1], stdio[2]},
                   kept.data(),
                   kept.size(),
                   options.credentials ? &*options.credentials : nullptr,
                   groups.data(),
                   groups.size(),
                   options.newSession,
                   options.mountNamespaceFd,
                   DropLevel(options),
                   options.refuseKernelKeys ? &KernelKeyFilter() : nullptr,
                   childTie ? childTie.Get() : -1,
                   starterTie ? starterTie.Get() : -1,
                   options.ownProcessNamespace,
                   errorWrite.Get(),
                   -1,
                   maxFd,
                   extras.startHook};

    UniqueFd pidFd;
    pid_t pid = -1;
    if (options.endsWithThisProcess) {
        int startError = 0;
        const bool ran = TiedChildStarter::Instance().Run([&] {
            pid = StartChild(plan, pidFd);
            startError = errno;
            if (pid > 0) {
                childTie.Reset();  // so that a child gone before it armed the signal reads as the end of the file
                AnswerTiedChild(starterTie.Get());
            }
        });
        if (!ran) startError = ECANCELED;
        errno = startError;
    } else {
        pid = StartChild(plan, pidFd);
    }
    if (pid < 0) {
        error = LastError();
        return {};
    }
    errorWrite.Reset();
    channelWrite.Reset();
    ChildFailure failure{};
    ssize_t got = 0;
    do {
        got = ::read(errorRead.Get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        // The child could not exec and has exited with 127: collect it and report why.
        siginfo_t info{};
        while (::waitid(P_PIDFD, static_cast<id_t>(pidFd.Get()), &info, WEXITED) < 0 && errno == EINTR) {
        }
        error = std::error_code(got == sizeof failure ? failure.error : EIO, std::generic_category());
        return {};
    }
    SpawnedChild child;
    child.pid = pid;
    child.pidFd = std::move(pidFd);
    child.channel = std::move(channelRead);
    return child;
}

}  // namespace platform::process
