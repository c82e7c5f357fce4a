/*
 * Prints the trace file of a running session as it grows, until the session's writer ends.
 * Follower::Run prints what is there, waits for a file event, the writer's exit or the recheck
 * time, and then asks whether the session has moved to another file. A file that is left, or whose
 * writer has ended, gets one final pass so that its last records are printed.
 */
#include "platform/trace/TraceLogPrinting.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "TraceFilePrinter.h"
#include "platform/core/UniqueFd.h"
#include "platform/trace/TraceSession.h"

namespace platform::trace {
namespace {

// Looks again now and then even without a file event: a session may be switched to a file in another folder.
constexpr int kRecheckMs = 1000;

// The file the session writes now: its log file, or in new-file mode the highest number that exists.
std::filesystem::path CurrentFile(const TraceSessionInfo& info) {
    if ((info.logFileMode & EVENT_TRACE_FILE_MODE_NEWFILE) == 0) return info.logFile;
    const std::string name = info.logFile.filename().native();
    const std::size_t at = name.find("%d");
    if (at == std::string::npos) return info.logFile;
    const std::filesystem::path folder = info.logFile.parent_path();
    auto numbered = [&](std::uint32_t number) {
        return folder / (name.substr(0, at) + std::to_string(number) + name.substr(at + 2));
    };
    // Counts up to the first missing number: with 1, 2 and 3 present, 4 is missing and the result
    // is 3. When none exists yet the result is 1.
    std::uint32_t number = 1;
    std::error_code error;
    while (std::filesystem::exists(numbered(number + 1), error)) ++number;
    return numbered(number);
}

class Follower {
public:
    Follower(std::ostream& out, std::ostream& problems) : out_(out), problems_(problems) {}

    DWORD Run(std::wstring_view name) {
        TraceSessionInfo info;
        if (QueryTraceSession(name, info) != ERROR_SUCCESS) return ERROR_WMI_INSTANCE_NOT_FOUND;
        // The writer's end is the session's end: it drains what was sent before a stop, then exits.
        UniqueFd writer(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(info.writerProcessId), 0)));
        // The second query confirms that the session was still live after the pidfd was opened,
        // and refreshes the file information.
        if (!writer || QueryTraceSession(name, info) != ERROR_SUCCESS) return ERROR_WMI_INSTANCE_NOT_FOUND;
        UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        Open(CurrentFile(info), watch.Get());
        for (;;) {
            Print(false);
            pollfd waits[2] = {{writer.Get(), POLLIN, 0}, {watch.Get(), POLLIN, 0}};
            // Without inotify only the writer is watched, and new records then show up at each
            // recheck.
            const int ready = ::poll(waits, watch ? 2 : 1, kRecheckMs);
            if (ready < 0 && errno != EINTR) return ERROR_INVALID_DATA;
            if (watch) {
                char events[4096];
                // The events serve only as a wake-up, so their content is dropped. Left unread,
                // they would make the next poll return at once.
                while (::read(watch.Get(), events, sizeof(events)) > 0) {
                }
            }
            if (ready > 0 && (waits[0].revents & POLLIN) != 0) {
                Print(true);
                out_.flush();
                return ERROR_SUCCESS;
            }
            TraceSessionInfo now;
            if (QueryTraceSession(name, now) != ERROR_SUCCESS) continue;  // stopping: the writer's end follows
            const std::filesystem::path current = CurrentFile(now);
            if (current != file_) {
                Print(true);
                Open(current, watch.Get());
            }
        }
    }

private:
    void Open(const std::filesystem::path& file, int watch) {
        file_ = file;
        printer_ = std::make_unique<detail::TraceFilePrinter>(file, out_, problems_);
        if (watch >= 0) {
            // The folder is watched rather than the file, so that a newly created or moved-in file
            // wakes the loop too. A bare file name has an empty parent, which stands for the
            // current folder.
            const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
            ::inotify_add_watch(watch, folder.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO);
        }
    }

    void Print(bool final) {
        if (printer_ && printer_->Opened()) printer_->PrintAvailable(final);
        out_.flush();
        problems_.flush();
    }

    std::ostream& out_;
    std::ostream& problems_;
    std::filesystem::path file_;
    std::unique_ptr<detail::TraceFilePrinter> printer_;
};

}  // namespace

DWORD FollowTraceSession(std::wstring_view name, std::ostream& out, std::ostream& problems) {
    Follower follower(out, problems);
    return follower.Run(name);
}

}  // namespace platform::trace
