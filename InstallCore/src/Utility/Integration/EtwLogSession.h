#pragma once

#include <string>

// Makes sure the product's shared trace session runs while a program of the system works, so that what it logs
// lands in the log folder. Failures are told to a watching developer (debugger output, "[InstallCore] ...") and,
// for `install` and `QDXSetup`, once per process on standard error ("Logging is off: ..."); the program runs on
// without file logs.
namespace InstallCore {

class EtwLogSession {
public:
    enum class StartKind {
        // `install`: never legacy, and the run begins in a new log file.
        Installer,
        // `cv-inst-uihost`, `QDXSetup`: the installed product decides legacy, no roll-over.
        Joiner,
    };

    // The object form (cv-inst-uihost, QDXSetup): Start(Joiner), then the verbose switch when the machine asks
    // for debug logging and Start succeeded.
    EtwLogSession();
    // Flushes when started and asked to flush at exit.
    virtual ~EtwLogSession();
    EtwLogSession(const EtwLogSession&) = delete;
    EtwLogSession& operator=(const EtwLogSession&) = delete;

    bool Started() const noexcept { return started_; }
    void SetFlushAtExit(bool flush) noexcept { flushAtExit_ = flush; }

    // Starts or joins the session through a short-lived controller. True when the session was started, joined or
    // left alone for a legacy product; false when no controller could be made or the start failed with an error.
    static bool Start(StartKind kind = StartKind::Installer);
    // Says `line` on standard error when this process told that logging is off (an `install` whose session did not
    // start): what the log would have kept is then seen where the run was started.
    static void SayWhenLoggingIsOff(const std::string& line);
    // The folder the session's log files are in.
    static std::wstring LogFolder();
    // Flushes the running session.
    static void Flush();
    // HKLM "SOFTWARE\Corvane" "framework-debug-logging" (64-bit view) is a non-zero DWORD.
    static bool IsDebugLoggingEnabled();
    // Both log thresholds to verbose for the rest of the process.
    static void EnableVerboseLogging();

private:
    bool started_ = false;
    bool flushAtExit_ = false;
};

}  // namespace InstallCore
