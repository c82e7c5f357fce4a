#include "platform/browser/WebProcessSandbox.h"

#include "platform/core/UniqueFd.h"
#include "platform/process/Process.h"

#include <chrono>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace platform {
namespace {

// The bubblewrap WebKit runs, and the bus proxy it starts beside a sandboxed web process (a missing one ends the
// browser too): the distribution's build names these paths.
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kBusProxy = "/usr/bin/xdg-dbus-proxy";
constexpr auto kProbeTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaximumReason = 512;

// What bubblewrap wrote to its error stream, one line, bounded.
std::string ReadReason(int fd) {
    std::string text;
    char buffer[256];
    while (text.size() < kMaximumReason) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    if (text.size() > kMaximumReason) text.resize(kMaximumReason);
    for (char& c : text) {
        if (c == '\n' || c == '\r' || static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

bool WebProcessSandboxAvailable(std::string& reason) {
    reason.clear();
    for (const char* program : {kBubblewrap, kBusProxy}) {
        if (::access(program, X_OK) != 0) {
            reason = std::string(program) + " is not installed";
            return false;
        }
    }
    UniqueFd nothing(::open("/dev/null", O_RDWR | O_CLOEXEC));
    int pipeEnds[2];
    if (!nothing || ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        reason = "no descriptors for the bubblewrap probe";
        return false;
    }
    UniqueFd errorRead(pipeEnds[0]);
    UniqueFd errorWrite(pipeEnds[1]);
    // A descendant that kept the write end open must not hold the reading up.
    ::fcntl(errorRead.Get(), F_SETFL, O_NONBLOCK);

    // The namespaces WebKit asks of bubblewrap for a web process; unprivileged, bubblewrap adds a user namespace.
    ProcessOptions options;
    options.arguments = {"--die-with-parent", "--unshare-pid", "--unshare-uts", "--unshare-net", "--unshare-ipc",
                         "--ro-bind", "/", "/", kBubblewrap, "--version"};
    options.stdinFd = nothing.Get();
    options.stdoutFd = nothing.Get();
    options.stderrFd = errorWrite.Get();
    options.exitCodeChannel = false;
    std::error_code error;
    Process probe = Process::Start(kBubblewrap, options, error);
    errorWrite.Reset();
    if (!probe.IsValid()) {
        reason = "bubblewrap could not be started: " + error.message();
        return false;
    }
    const ProcessWaitResult result = probe.Wait(kProbeTimeout);
    if (result.status == ProcessWaitStatus::Timeout) {
        probe.Terminate();
        probe.Wait(kProbeTimeout);
        reason = "bubblewrap did not finish in time";
        return false;
    }
    if (result.status == ProcessWaitStatus::Finished && result.exitCode == 0 && result.signal == 0) return true;
    const std::string said = ReadReason(errorRead.Get());
    reason = said.empty() ? "bubblewrap failed with status " + std::to_string(result.exitCode) : said;
    return false;
}

}  // namespace platform
