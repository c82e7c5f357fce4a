#include "InstallCore/src/Utility/Integration/EtwLogSession.h"

#include <atomic>
#include <cerrno>
#include <exception>
#include <string>
#include <system_error>

#include "InstallCore/src/Utility/Registry/CRegKey.h"
#include "Integration/core_log.h"
#include "etw-logging/etw-controller/etw_controller.h"
#include "platform/console/Console.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"
#include "platform/trace/DebugOutput.h"
#include "platform/trace/TraceSession.h"

namespace InstallCore {
namespace {

// The sites keep the source name and lines the log readers know these two lines by.
constexpr log_site kDebugLoggingSite{L"Framework debug logging enabled", "etw_log_session", "", 119};
constexpr log_site kVerboseSite{L"Enable ETW verbose logging", "etw_log_session", "", 163};

constexpr platform::REGSAM kReadAccess = 0x20119;  // KEY_READ | KEY_WOW64_64KEY

void Tell(const wchar_t* line) { platform::OutputDebugStringW(line); }

std::atomic<bool> g_loggingOff{false};

// A run without a log is told to whoever runs it, once per process: nothing else would show that the log is
// missing. The run goes on. Only the programs a person starts say it; the UI host's standard error is not theirs.
void SayLoggingOff(EtwLogSession::StartKind kind, const std::string& why) {
    if (kind != EtwLogSession::StartKind::Installer) return;
    if (g_loggingOff.exchange(true)) return;
    static_cast<void>(platform::WriteConsoleText(platform::ConsoleStream::Error, "Logging is off: " + why + "\n"));
}

// Why the session's start failed when the controller says only that none runs: the start's own error, a full disk
// named as such; empty when no start of this process failed.
std::string StartFailure() {
    const platform::DWORD error = platform::trace::LastTraceSessionStartError();
    if (error == 0) return {};
    const char* what = platform::IsDiskFull(error) ? "the disk is full"
                       : error == static_cast<platform::DWORD>(platform::ERROR_INVALID_IMAGE_HASH)
                           ? "its writer program was refused"
                           : "its start failed";
    std::string why = what + std::string(" (error ") + std::to_string(error) + ")";
    if (error == static_cast<platform::DWORD>(platform::ERROR_INVALID_IMAGE_HASH)) {
        const std::string refused = platform::trace::LastTraceWriterRefusal();
        if (!refused.empty()) why += ": " + refused;
    }
    return why;
}

// What was refused of the writer program, for whoever follows the debugger lines of a program that says nothing
// on its console (the setup program).
void TellWriterRefusal() {
    if (platform::trace::LastTraceSessionStartError() != static_cast<platform::DWORD>(platform::ERROR_INVALID_IMAGE_HASH)) {
        return;
    }
    const std::string refused = platform::trace::LastTraceWriterRefusal();
    if (refused.empty()) return;
    Tell(platform::Utf8ToWide("[InstallCore] the log session's writer program was refused: " + refused + "\n").c_str());
}

// Why no controller could be made, from the controller's own refusal: the walk to the log folder found a link or a
// folder others may change, or could not make a folder on a full disk.
std::string FolderRefusal(const std::wstring& folder, const std::error_code& refusal) {
    const std::string path = platform::WideToUtf8(folder);
    if (refusal.value() == ELOOP || refusal.value() == EPERM) {
        return "the log folder " + path +
               " is refused: a symbolic link or a folder other users may change is on the way";
    }
    if (refusal && platform::IsDiskFull(platform::Win32ErrorFromErrorCode(refusal))) {
        return "the log folder " + path + " cannot be made: the disk is full";
    }
    if (refusal) return "the log folder " + path + " cannot be used (" + refusal.message() + ")";
    return "the log folder " + path + " cannot be used";
}

}  // namespace

EtwLogSession::EtwLogSession() {
    started_ = Start(StartKind::Joiner);
    if (started_ && IsDebugLoggingEnabled()) EnableVerboseLogging();
}

EtwLogSession::~EtwLogSession() {
    if (started_ && flushAtExit_) Flush();
}

bool EtwLogSession::Start(StartKind kind) {
    try {
        etw_logging::v1::session_settings settings = etw_logging::v1::default_session_settings();
        // The writer program's check runs while the controller gets ready (reads its settings, names the file);
        // nothing is prepared when the session runs already. The check is this call's: a start that never comes
        // (the controller refused) leaves it to the end of this call, never to the end of the process.
        const platform::trace::PreparedTraceSessionStart preparedStart =
            platform::trace::PrepareTraceSessionStart(settings.session_name);
        if (kind == StartKind::Installer) settings.legacy_mode = etw_logging::v1::legacy_mode_not_legacy;
        // The controller goes at the end of this call and the session runs on without it, so it restarts nothing:
        // a watch for provider changes would only cost its closing (a kernel grace period, about 15 ms).
        settings.watch_providers = false;
        std::error_code refusal;
        std::unique_ptr<etw_logging::v1::etw_controller> controller =
            etw_logging::v1::make_etw_controller(&settings, refusal);
        if (!controller) {
            Tell(L"[InstallCore] failed to get etw-logging controller instance\n");
            SayLoggingOff(kind, FolderRefusal(settings.log_folder, refusal));
            return false;
        }
        const auto started = controller->start();
        if (!started && started.error().value() != 0) {
            Tell(L"[InstallCore] failed to start etw-logging session\n");
            SayLoggingOff(kind, "the log session could not be started (error " +
                                    std::to_string(started.error().value()) + ")");
            return false;
        }
        // "Not started" is also the answer for a session that already runs: only a session that does not run
        // afterwards failed (its writer program refused, for one).
        if (started && !started.value()) {
            const auto running = controller->query();
            if (!running || !running.value()) {
                Tell(L"[InstallCore] etw-logging session did not start\n");
                TellWriterRefusal();
                const std::string why = StartFailure();
                SayLoggingOff(kind, "the log session did not start: " +
                                        (why.empty() ? std::string("its writer program was refused or failed") : why));
                return false;
            }
        }
        if (kind == StartKind::Installer) {
            const auto rolled = controller->flush_or_increment(true);
            if (!rolled || !rolled.value()) Tell(L"[InstallCore] failed to flush and increment etw-logging session\n");
        }
        return true;  // the controller goes; the session keeps running
    } catch (const std::exception& exception) {
        Tell(L"[InstallCore] failed to start etw-logging session\n");
        SayLoggingOff(kind, std::string("the log session could not be started (") + exception.what() + ")");
        return false;
    }
}

void EtwLogSession::SayWhenLoggingIsOff(const std::string& line) {
    if (!g_loggingOff.load()) return;
    static_cast<void>(platform::WriteConsoleText(platform::ConsoleStream::Error, line + "\n"));
}

std::wstring EtwLogSession::LogFolder() {
    return etw_logging::v1::default_session_settings().log_folder;
}

void EtwLogSession::Flush() {
    try {
        std::unique_ptr<etw_logging::v1::etw_controller> controller = etw_logging::v1::make_etw_controller(nullptr);
        if (!controller) {
            Tell(L"[InstallCore] failed to get etw-logging controller instance\n");
            return;
        }
        const auto flushed = controller->flush_or_increment(false);
        if (!flushed || !flushed.value()) Tell(L"[InstallCore] failed to flush etw-logging session\n");
    } catch (const std::exception&) {
        Tell(L"[InstallCore] failed to flush etw-logging session\n");
    }
}

bool EtwLogSession::IsDebugLoggingEnabled() {
    CRegKey key;
    bool enabled = false;
    if (key.Open(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane", kReadAccess) == platform::ERROR_SUCCESS) {
        CRegKey::DWORD value = 0;
        if (key.QueryDWORDValue(L"framework-debug-logging", value) == platform::ERROR_SUCCESS && value != 0) {
            CORE_LOG_AT(&kDebugLoggingSite, log_level_always);
            enabled = true;
        }
    }
    key.Close();
    return enabled;
}

void EtwLogSession::EnableVerboseLogging() {
    CORE_LOG_AT(&kVerboseSite, log_level_always);
    log_enable_verbose();
}

}  // namespace InstallCore
