#include "platform/browser/WebProcessSandbox.h"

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
    WebProcessSandboxProbe probe;
    return probe.Available(reason);
}

WebProcessSandboxProbe::WebProcessSandboxProbe() {
    for (const char* program : {kBubblewrap, kBusProxy}) {
        if (::access(program, X_OK) != 0) {
            reason_ = std::string(program) + " is not installed";
            answered_ = true;
            return;
        }
    }
    UniqueFd nothing(::open("/dev/null", O_RDWR | O_CLOEXEC));
    int pipeEnds[2];
    if (!nothing || ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        reason_ = "no descriptors for the bubblewrap probe";
        answered_ = true;
        return;
    }
    errorRead_.Reset(pipeEnds[0]);
    UniqueFd errorWrite(pipeEnds[1]);
    // A descendant that kept the write end open must not hold the reading up.
    ::fcntl(errorRead_.Get(), F_SETFL, O_NONBLOCK);

    // The namespaces WebKit asks of bubblewrap for a web process; unprivileged, bubblewrap adds a user namespace.
    ProcessOptions options;
    options.arguments = {"--die-with-parent", "--unshare-pid", "--unshare-uts", "--unshare-net", "--unshare-ipc",
                         "--ro-bind", "/", "/", kBubblewrap, "--version"};
    options.stdinFd = nothing.Get();
    options.stdoutFd = nothing.Get();
    options.stderrFd = errorWrite.Get();
    options.exitCodeChannel = false;
    std::error_code error;
    probe_ = Process::Start(kBubblewrap, options, error);
    if (!probe_.IsValid()) {
        reason_ = "bubblewrap could not be started: " + error.message();
        answered_ = true;
    }
}

WebProcessSandboxProbe::~WebProcessSandboxProbe() {
    if (!answered_ && probe_.IsValid()) probe_.Terminate();
}

bool WebProcessSandboxProbe::Available(std::string& reason) {
    if (!answered_) {
        answered_ = true;
        const ProcessWaitResult result = probe_.Wait(kProbeTimeout);
        if (result.status == ProcessWaitStatus::Timeout) {
            probe_.Terminate();
            probe_.Wait(kProbeTimeout);
            reason_ = "bubblewrap did not finish in time";
        } else if (result.status == ProcessWaitStatus::Finished && result.exitCode == 0 && result.signal == 0) {
            available_ = true;
        } else {
            const std::string said = ReadReason(errorRead_.Get());
            reason_ = said.empty() ? "bubblewrap failed with status " + std::to_string(result.exitCode) : said;
        }
    }
    reason = reason_;
    return available_;
}

}  // namespace platform
