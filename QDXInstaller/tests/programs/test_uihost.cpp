// Test program standing in for the UI host. It speaks the installer pipe's wire format on its own (a kind byte; for
// kinds with text, the text in UTF-8 and a NUL) and plays the page of a whole installation: flow start, a string,
// a setting, the subscriptions, the checks, the installation, then "Flow.Exit". Every message it receives is written
// to "test-uihost-report.txt" beside the program, one line each:
//   recv 3 <category> <action> <param>   a page function call ("processMessage" with a bridge response)
//   recv 4 <text>                         enable-close
//   recv <kind>                           the other kinds
// and lines of its own: "connected", "intruder refused|served|failed", "done", or "timeout <what>". First of all it
// says who it is and what it holds, as found at its start:
//   self uid=<uid> gid=<gid> groups=<number of supplementary groups>
//   self fd <number> <what it is>                 every open descriptor
//   self home <mode> <owner>                      $HOME
// Words in "test-uihost-options" beside it change the play:
//   intruder    before connecting, a second process of ours connects to the same socket and asks for a string
//   forbidden   requests the page may not make (trigger "Install.Succeeded", set a script variable, subscribe to a
//               "Flow." event), each answered "failed" while the installation goes on
//   zrt         after the installation, the older product's uninstall ("Flow.Start.ZrtUninstall"), awaited to its end
//   again       after the installation, the page starts the installation and then the over-installation once more
//   flood       after the installation, 200,000 messages of each kind (20,000 in sanitizer builds) (flow start, page messages of many sorts, kinds
//               the installer does not know) while the answers are read and dropped; reports "rss <before> <peak>"
//               (the installer's resident KiB before and at most during the flood) and "flood-end <steady ns>"
//   programs    after the installation, the page opens the installed programs list ("Flow.Launch.AddRemovePrograms");
//               the command the test set writes one line into the FIFO "programs-fifo" beside us, reported as
//               "programs <line>"
//   linger      once connected, makes a System V shared memory segment, semaphore set and message queue and a POSIX
//               message queue "/qdx-test-uihost-<uid>", writes "<uid> <shm id> <sem id> <msg id> <queue>" into the
//               FIFO "test-uihost-ready" beside us, and plays nothing: it waits until the installer closes the pipe
//   exit=<n>    the exit code (0 without it)
//   raise=<n>   once connected, ends itself by signal <n> (SIGKILL, SIGABRT, SIGSEGV...) with its default action and
//               no core file, and plays nothing
#include "platform/core/UniqueFd.h"
#include "platform/ipc/PipesFolder.h"
#include "platform/ipc/SeqPacketSocket.h"
#include "platform/process/ExitCode.h"
#include "platform/process/ProcessInfo.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <poll.h>
#include <sstream>
#include <string>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <mqueue.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Bounds every wait for the installer; never reached in a passing run.
constexpr int kWaitBoundMs = 120000;
constexpr std::uint8_t kFlowStart = 1;
constexpr std::uint8_t kScriptNotify = 2;
constexpr std::uint8_t kExit = 2;
constexpr std::uint8_t kInvokeScript = 3;
constexpr std::uint8_t kEnableClose = 4;

std::string JsonString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string Request(const std::string& category, const std::string& action, const std::string& param) {
    return "{\"type\":\"request\",\"sender\":\"testpage\",\"category\":" + JsonString(category) +
           ",\"action\":" + JsonString(action) + ",\"param\":" + JsonString(param) + "}";
}

bool SendMessage(int fd, std::uint8_t kind, const std::string* text) {
    std::vector<std::uint8_t> bytes{kind};
    if (text != nullptr) {
        bytes.insert(bytes.end(), text->begin(), text->end());
        bytes.push_back(0);
    }
    for (;;) {
        std::error_code error;
        const platform::MessageStatus status = platform::SendMessage(fd, bytes.data(), bytes.size(), error);
        if (status == platform::MessageStatus::Done) return true;
        if (status != platform::MessageStatus::WouldBlock) return false;
        pollfd wait{fd, POLLOUT, 0};
        if (::poll(&wait, 1, kWaitBoundMs) <= 0) return false;
    }
}

// One whole message; false when the peer closed, on failure, or past the bound.
bool ReceiveMessage(int fd, std::vector<std::uint8_t>& message) {
    for (;;) {
        std::error_code error;
        const platform::MessageStatus status =
            platform::ReceiveMessage(fd, message, platform::kSeqPacketMessageLimit, error);
        if (status == platform::MessageStatus::Done) return true;
        if (status != platform::MessageStatus::WouldBlock) return false;
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, kWaitBoundMs) <= 0) return false;
    }
}

struct Response {
    std::uint8_t kind = 0;
    std::string text;       // kinds 3 and 4
    std::string category;   // kind 3: the bridge response
    std::string action;
    std::string param;
};

// The bridge response inside a "processMessage" call: {"function":..,"params":["<response>"]}.
bool DecodeResponse(Response& response) {
    rapidjson::Document call;
    if (call.Parse(response.text.c_str()).HasParseError() || !call.IsObject()) return false;
    const auto params = call.FindMember("params");
    if (params == call.MemberEnd() || !params->value.IsArray() || params->value.Size() != 1 ||
        !params->value[0].IsString()) {
        return false;
    }
    rapidjson::Document inner;
    if (inner.Parse(params->value[0].GetString()).HasParseError() || !inner.IsObject()) return false;
    for (auto [key, field] : {std::pair{"category", &response.category}, std::pair{"action", &response.action},
                              std::pair{"param", &response.param}}) {
        const auto member = inner.FindMember(key);
        if (member == inner.MemberEnd() || !member->value.IsString()) return false;
        *field = member->value.GetString();
    }
    return true;
}

class Page {
public:
    Page(int fd, std::vector<std::string>& report) : fd_(fd), report_(report) {}

    int Fd() const { return fd_; }
    // While quiet, what arrives is not reported (a flood's answers).
    void SetQuiet(bool quiet) { quiet_ = quiet; }

    bool Send(const std::string& text) { return SendMessage(fd_, kScriptNotify, &text); }
    bool Start() { return SendMessage(fd_, kFlowStart, nullptr); }

    // Receives (and reports) messages until one matches; false when the connection ended first.
    bool Await(const std::string& what, const std::function<bool(const Response&)>& matches) {
        std::vector<std::uint8_t> bytes;
        while (ReceiveMessage(fd_, bytes)) {
            Response response;
            response.kind = bytes.empty() ? 0 : bytes[0];
            if (bytes.size() > 1) {
                response.text.assign(bytes.begin() + 1, bytes.end());
                while (!response.text.empty() && response.text.back() == '\0') response.text.pop_back();
            }
            if (quiet_) {
                static_cast<void>(response.kind == kInvokeScript && DecodeResponse(response));
            } else if (response.kind == kInvokeScript && DecodeResponse(response)) {
                report_.push_back("recv 3 " + response.category + " " + response.action + " " + response.param);
            } else if (response.kind == kEnableClose || response.kind == kInvokeScript) {
                report_.push_back("recv " + std::to_string(response.kind) + " " + response.text);
            } else {
                report_.push_back("recv " + std::to_string(response.kind));
            }
            if (matches(response)) return true;
        }
        report_.push_back("timeout " + what);
        return false;
    }
    bool AwaitReply(const std::string& category, const std::string& action) {
        return Await(category + " " + action, [&](const Response& r) {
            return r.kind == kInvokeScript && r.category == category && r.action == action;
        });
    }
    bool AwaitEvent(const std::string& what, const std::function<bool(const std::string& param)>& matches) {
        return Await(what, [&](const Response& r) {
            return r.kind == kInvokeScript && r.category == "event" && r.action == "triggered" && matches(r.param);
        });
    }

private:
    int fd_;
    std::vector<std::string>& report_;
    bool quiet_ = false;
};

std::string EventParam(const std::string& name, const std::string& data = {}) {
    std::string param = "{\"name\":" + JsonString(name);
    if (!data.empty()) param += ",\"data\":" + JsonString(data);
    return param + "}";
}

// The installer's resident memory in KiB, from its status file; 0 when unreadable.
long ResidentKiB(std::uint32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

#if defined(__SANITIZE_ADDRESS__)
// Both sides run ten to twenty times slower under the sanitizers: a smaller flood still fills every queue.
constexpr int kFloodCount = 20000;
#else
// Far more than every queue holds, yet a run that stays well within its bound on a loaded machine.
constexpr int kFloodCount = 50000;
#endif

// The page messages of the flood, taken in turn: steps the flow must not repeat or pile up, telemetry, answers the
// page waits for, subscriptions under ever new senders, text that is not a request.
std::vector<std::string> FloodTexts() {
    return {
        Request("event", "trigger", EventParam("Flow.Start.Installation")),
        Request("event", "trigger", EventParam("Flow.Start.OverInstallation")),
        Request("event", "trigger", EventParam("Flow.Start.Prerequisite.Check", "{\"types\":[\"os\"]}")),
        Request("event", "trigger", EventParam("Flow.Launch.AddRemovePrograms", "test")),
        Request("event", "trigger", EventParam("Telemetry.WebView.Status", "{\"result\":0}")),
        Request("event", "trigger", EventParam("Flow.NoSuchStep")),
        Request("resource", "get", "{\"id\":\"window.title\"}"),
        "", // replaced by a subscription of a new sender each time
        "not a request",
    };
}

// 200,000 messages of each kind the host can send, with the answers read and dropped meanwhile; the installer's
// memory is sampled throughout, until a last request has been answered.
bool Flood(Page& page, std::vector<std::string>& report) {
    platform::PeerCredentials installer;
    std::error_code error;
    if (!platform::QueryPeerCredentials(page.Fd(), installer, error)) return false;
    const long before = ResidentKiB(installer.pid);
    std::atomic<bool> sampling{true};
    std::atomic<long> peak{before};
    std::thread sampler([&] {
        while (sampling) {
            const long now = ResidentKiB(installer.pid);
            long seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        std::vector<std::uint8_t> message;
        while (reading) {
            std::error_code ignored;
            const platform::MessageStatus status =
                platform::ReceiveMessage(page.Fd(), message, platform::kSeqPacketMessageLimit, ignored);
            if (status == platform::MessageStatus::Done) continue;
            if (status != platform::MessageStatus::WouldBlock) return;
            pollfd wait{page.Fd(), POLLIN, 0};
            static_cast<void>(::poll(&wait, 1, 50));
        }
    });
    bool sent = true;
    const std::vector<std::string> texts = FloodTexts();
    for (const std::uint8_t kind : {kFlowStart, kScriptNotify, std::uint8_t{0}, std::uint8_t{0xFF}}) {
        for (int i = 0; i < kFloodCount && sent; ++i) {
            if (kind != kScriptNotify) {
                sent = SendMessage(page.Fd(), kind, nullptr);
                continue;
            }
            std::string text = texts[static_cast<std::size_t>(i) % texts.size()];
            if (text.empty()) {
                text = Request("event", "subscribe", EventParam("Install.Progress.Update"));
                text.replace(text.find("testpage"), 8, "flood" + std::to_string(i));
            }
            sent = SendMessage(page.Fd(), kind, &text);
        }
    }
    const auto floodEnd = std::chrono::steady_clock::now();
    reading = false;
    reader.join();
    // Answered in order: once this is, every message of the flood has been handled.
    page.SetQuiet(true);
    const bool answered = sent && page.Send(Request("setting", "get", "{\"name\":\"Installer.ActiveScreen\"}")) &&
                          page.AwaitReply("setting", "got");
    page.SetQuiet(false);
    sampling = false;
    sampler.join();
    report.push_back("rss " + std::to_string(before) + " " + std::to_string(peak.load()));
    report.push_back("flood-end " + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                       floodEnd.time_since_epoch())
                                                       .count()));
    if (!sent) report.push_back("flood send failed");
    return answered;
}

// The line the installed programs list's command wrote into the FIFO (bounded wait), or what went wrong.
std::string AwaitProgramsLine(const std::filesystem::path& fifo) {
    const platform::UniqueFd fd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::string("open failed: ") + std::strerror(errno);
    std::string text;
    for (;;) {
        // No writer yet is not an end: the FIFO reports nothing until the command opens it.
        pollfd wait{fd.Get(), POLLIN, 0};
        if (::poll(&wait, 1, kWaitBoundMs) <= 0) return "timeout";
        char buffer[512];
        const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            if (text.size() > 4096) return "too long";
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got < 0) return std::string("read failed: ") + std::strerror(errno);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
}

bool Play(Page& page, std::vector<std::string>& report, bool forbidden, bool zrt, bool again, bool flood,
          bool programs, const std::filesystem::path& folder) {
    if (!page.Start()) return false;
    if (!page.Send(Request("resource", "get", "{\"id\":\"window.title\"}")) || !page.AwaitReply("resource", "got")) {
        return false;
    }
    if (!page.Send(Request("setting", "get", "{\"name\":\"Installer.PotentialQdxOverinstall\"}")) ||
        !page.AwaitReply("setting", "got")) {
        return false;
    }
    if (forbidden) {
        if (!page.Send(Request("event", "trigger", EventParam("Install.Succeeded"))) ||
            !page.AwaitReply("event", "failed")) {
            return false;
        }
        if (!page.Send(Request("setting", "set",
                               "{\"name\":\"InstallScriptVariables.PRODUCT_PKG_PATH\",\"value\":\"/tmp/elsewhere\"}")) ||
            !page.AwaitReply("setting", "failed")) {
            return false;
        }
        if (!page.Send(Request("event", "subscribe", EventParam("Flow.Start.Installation"))) ||
            !page.AwaitReply("event", "failed")) {
            return false;
        }
    }
    for (const char* name : {"Precheck.Progress.Update", "Install.Progress.Update", "Install.Succeeded",
                             "Install.Failed"}) {
        if (!page.Send(Request("event", "subscribe", EventParam(name))) || !page.AwaitReply("event", "subscribed")) {
            return false;
        }
    }
    if (!page.Send(Request("setting", "set", "{\"name\":\"Installer.ActiveScreen\",\"value\":\"checks\"}")) ||
        !page.AwaitReply("setting", "got")) {
        return false;
    }
    if (!page.Send(Request("event", "trigger", EventParam("Flow.Start.Prerequisite.Check"))) ||
        !page.AwaitEvent("checks", [](const std::string& param) {
            return param.find("Precheck.Progress.Update") != std::string::npos &&
                   param.find("\\\"final\\\":true") != std::string::npos;
        })) {
        return false;
    }
    if (!page.Send(Request("event", "trigger", EventParam("Flow.Start.Installation"))) ||
        !page.AwaitEvent("installation", [](const std::string& param) {
            return param.find("\"Install.Succeeded\"") != std::string::npos ||
                   param.find("\"Install.Failed\"") != std::string::npos;
        })) {
        return false;
    }
    if (again) {
        for (const char* step : {"Flow.Start.Installation", "Flow.Start.OverInstallation"}) {
            if (!page.Send(Request("event", "trigger", EventParam(step)))) return false;
        }
    }
    if (flood && !Flood(page, report)) return false;
    if (zrt) {
        for (const char* name : {"UninstallZRT.Launched", "UninstallZRT.Failed"}) {
            if (!page.Send(Request("event", "subscribe", EventParam(name))) ||
                !page.AwaitReply("event", "subscribed")) {
                return false;
            }
        }
        if (!page.Send(Request("event", "trigger", EventParam("Flow.Start.ZrtUninstall"))) ||
            !page.AwaitEvent("older product's uninstall", [](const std::string& param) {
                return param.find("\"UninstallZRT.Failed\"") != std::string::npos ||
                       (param.find("\"UninstallZRT.Launched\"") != std::string::npos &&
                        (param.find("exit_") != std::string::npos || param.find("timeout_") != std::string::npos));
            })) {
            return false;
        }
    }
    if (programs) {
        if (!page.Send(Request("event", "trigger", EventParam("Flow.Launch.AddRemovePrograms")))) return false;
        report.push_back("programs " + AwaitProgramsLine(folder / "programs-fifo"));
    }
    if (!page.Send(Request("event", "trigger", EventParam("Flow.Exit")))) return false;
    return page.Await("exit", [](const Response& r) { return r.kind == kExit; });
}

// A second process of ours that connects to the installer's socket before we do and asks for a string. It reports
// on `out`: 'c' once connected, then 'r' when the installer closed it unanswered, 's' when it was served.
void RunIntruder(int folderFd, const std::string& socketName, int out) {
    std::error_code error;
    const platform::UniqueFd socket = platform::ConnectSeqPacket(folderFd, socketName, error);
    if (!socket) {
        static_cast<void>(::write(out, "f", 1));
        return;
    }
    static_cast<void>(::write(out, "c", 1));
    const std::string request = Request("resource", "get", "{\"id\":\"window.title\"}");
    static_cast<void>(SendMessage(socket.Get(), kScriptNotify, &request));
    std::vector<std::uint8_t> message;
    static_cast<void>(::write(out, ReceiveMessage(socket.Get(), message) ? "s" : "r", 1));
}

// What a uid can own outside files, made and told to the test; then nothing but the wait for the installer's end.
bool Linger(int fd, const std::filesystem::path& folder, std::vector<std::string>& report) {
    const std::string queue = "/qdx-test-uihost-" + std::to_string(::getuid());
    const int shm = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    const int sem = ::semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
    const int msg = ::msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    const mqd_t posix = ::mq_open(queue.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600, nullptr);
    if (shm < 0 || sem < 0 || msg < 0 || posix == static_cast<mqd_t>(-1)) {
        report.push_back(std::string("linger failed: ") + std::strerror(errno));
        return false;
    }
    ::mq_close(posix);
    {
        std::ofstream ready(folder / "test-uihost-ready");
        ready << ::getuid() << " " << shm << " " << sem << " " << msg << " " << queue << "\n";
    }
    std::vector<std::uint8_t> message;
    while (ReceiveMessage(fd, message)) {
    }
    report.push_back("lingered");
    return false;
}

}  // namespace

// Ends the process by `signal` as a crash or a kill would: the default action (a sanitizer's handler would exit
// instead), no core file left behind.
[[noreturn]] void EndBySignal(int signal) {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal);
    std::_Exit(126);
}

// Who this process is and what it holds, before it opens anything of its own.
std::vector<std::string> Self() {
    std::vector<std::string> lines;
    lines.push_back("self uid=" + std::to_string(::getuid()) + " gid=" + std::to_string(::getgid()) +
                    " groups=" + std::to_string(::getgroups(0, nullptr)));
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(fds);
        while (const dirent* entry = ::readdir(fds)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
            char target[512] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
            lines.push_back(std::string("self fd ") + entry->d_name + " " +
                            (length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "?"));
        }
        ::closedir(fds);
    }
    struct stat home {};
    if (const char* path = std::getenv("HOME"); path != nullptr && ::stat(path, &home) == 0) {
        std::ostringstream line;
        line << "self home " << std::oct << (home.st_mode & 07777) << std::dec << " " << home.st_uid;
        lines.push_back(line.str());
    }
    return lines;
}

int main(int argc, char** argv) {
    const std::vector<std::string> self = Self();
    std::string pipeId;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "/p=", 3) == 0) pipeId = argv[i] + 3;
    }
    const std::filesystem::path folder = platform::CurrentExecutablePath().parent_path();
    bool intruder = false;
    bool forbidden = false;
    bool zrt = false;
    bool again = false;
    bool flood = false;
    bool programs = false;
    bool linger = false;
    int exitCode = 0;
    int endingSignal = 0;
    {
        std::ifstream options(folder / "test-uihost-options");
        for (std::string word; options >> word;) {
            if (word == "intruder") intruder = true;
            if (word == "forbidden") forbidden = true;
            if (word == "zrt") zrt = true;
            if (word == "again") again = true;
            if (word == "flood") flood = true;
            if (word == "programs") programs = true;
            if (word == "linger") linger = true;
            if (word.rfind("exit=", 0) == 0) exitCode = std::stoi(word.substr(5));
            if (word.rfind("raise=", 0) == 0) endingSignal = std::stoi(word.substr(6));
        }
    }
    std::vector<std::string> report = self;
    std::error_code error;
    const platform::UniqueFd pipes = platform::OpenPipesFolder(error);
    const std::string socketName = platform::PipeSocketName(pipeId);

    int intruderPipe[2] = {-1, -1};
    pid_t intruderPid = -1;
    if (intruder && ::pipe(intruderPipe) == 0) {
        intruderPid = ::fork();
        if (intruderPid == 0) {
            ::close(intruderPipe[0]);
            RunIntruder(pipes.Get(), socketName, intruderPipe[1]);
            ::_exit(0);
        }
        ::close(intruderPipe[1]);
        // Ours must queue behind the intruder's connection.
        char connected = 0;
        if (::read(intruderPipe[0], &connected, 1) != 1 || connected != 'c') report.push_back("intruder failed");
    }

    const platform::UniqueFd socket = platform::ConnectSeqPacket(pipes.Get(), socketName, error);
    bool played = false;
    if (socket) {
        report.push_back("connected");
        if (endingSignal != 0) EndBySignal(endingSignal);
        Page page(socket.Get(), report);
        played = linger ? Linger(socket.Get(), folder, report)
                        : Play(page, report, forbidden, zrt, again, flood, programs, folder);
    } else {
        report.push_back("connect failed: " + error.message());
    }
    if (intruderPid > 0) {
        char outcome = 0;
        if (::read(intruderPipe[0], &outcome, 1) == 1) {
            report.push_back(outcome == 'r' ? "intruder refused" : outcome == 's' ? "intruder served" : "intruder failed");
        }
        ::close(intruderPipe[0]);
        int status = 0;
        ::waitpid(intruderPid, &status, 0);
    }
    if (played) report.push_back("done");
    std::ofstream out(folder / "test-uihost-report.txt");
    for (const std::string& line : report) out << line << "\n";
    out.close();
    return platform::FinishProcess(played ? exitCode : 1);
}
