#include "XmlUpdater/Engine/XmlUpdaterLog.h"

#include "core_tech/format.h"
#include "core_tech/redaction.h"
#include "platform/core/InterruptTime.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/process/ProcessInfo.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"
#include "platform/volume/DirectoryFiles.h"

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>

namespace XMLUpdater::v3 {
namespace {

namespace fs = std::filesystem;

struct FileLogState {
    bool initialised = false;
    bool enabled = false;
    std::uint32_t threshold = kDefaultFileLogLevel;
    fs::path path;           // empty: file logging is off
    platform::UniqueFd folder;  // the log file's folder, as the checked walk reached it
};

constexpr char kLogFileName[] = "log.txt";

// The engine itself takes no locks; this one only keeps a logger swap from tearing the shared reference that
// another engine in the process is copying.
std::mutex& StateMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<IXmlUpdaterLogger>& LoggerSlot() {
    static std::shared_ptr<IXmlUpdaterLogger> logger;
    return logger;
}

FileLogState& FileLog() {
    static FileLogState state;
    return state;
}

std::uint32_t ReadDword(platform::HKEY key, const wchar_t* name, std::uint32_t fallback) {
    std::uint32_t value = 0;
    platform::DWORD type = 0;
    platform::DWORD size = sizeof(value);
    if (platform::RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<std::uint8_t*>(&value), &size) ==
            platform::ERROR_SUCCESS &&
        type == platform::REG_DWORD && size == sizeof(value)) {
        return value;
    }
    return fallback;
}

// One folder level of the log path, below its open parent: a link planted there is removed first (through the
// parent's descriptor, never followed), so the log never lands where a less privileged user pointed it; the
// folder is then made root's when missing and opened without following a link.
platform::UniqueFd PrepareLogFolder(int parentFd, const std::string& name) {
    platform::RemoveLinkAt(parentFd, name);
    std::error_code error;
    return platform::OpenCheckedSubfolder(parentFd, name, {true, 0755}, error);
}

// ProgramData (made when missing) and the maker's folder (never made) by the checked walk, then the two log levels.
platform::UniqueFd OpenLogFolder(const fs::path& program) {
    std::error_code error;
    const fs::path common = platform::MachinePath(platform::MachinePlace::ProgramData);
    if (program.empty() || !platform::OpenCheckedMachineFolder(common, {true, 0755}, error)) return {};
    const platform::UniqueFd maker = platform::OpenCheckedMachineFolder(common / "Corvane", {false}, error);
    if (!maker) return {};
    const platform::UniqueFd logs = PrepareLogFolder(maker.Get(), "cvlogs");
    if (!logs) return {};
    return PrepareLogFolder(logs.Get(), program.filename().native());
}

std::uint32_t TickCount() {
    std::uint64_t interrupt = 0;
    platform::QueryInterruptTime(&interrupt);
    return static_cast<std::uint32_t>(interrupt / 10000);
}

void WriteRecord(int folderFd, const wchar_t* sourceFile, const wchar_t* function, int line, const wchar_t* format,
                 va_list args) {
    std::wstring record;
    if (sourceFile != nullptr && function != nullptr) {
        core_tech::v1::format_wide_into(record, L"\r\n%u\tFile:%s\tFunction:%s\tLine:%d\t", TickCount(), sourceFile,
                                        function, line);
    }
    if (format != nullptr) {
        std::wstring message;
        core_tech::v1::vformat_wide_into(message, format, args);
        record += core_tech::v1::loggable_text(message);
    }
    // Appended through the folder's descriptor: a link planted at the file's name is refused, never written through.
    int error = 0;
    const platform::UniqueFd file =
        platform::OpenFileAt(folderFd, kLogFileName, platform::OpenAtMode::AppendOrCreate, error);
    if (!file) return;
    const std::string bytes = platform::WideToUtf8(record);
    platform::WriteAll(file.Get(), bytes.data(), bytes.size(), error);
}

void VFileLog(int level, const wchar_t* sourceFile, const wchar_t* function, int line, const wchar_t* format,
              va_list args) {
    {
        std::scoped_lock lock(StateMutex());
        if (!FileLog().initialised) {
            // InitFileLog logs nothing, so taking the state lock around it cannot recurse.
            FileLogState& state = FileLog();
            state.initialised = true;
            platform::HKEY key = nullptr;
            std::uint32_t enabled = 0;
            if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kFileLogKey, 0, platform::KEY_READ, &key) ==
                platform::ERROR_SUCCESS) {
                enabled = ReadDword(key, kFileLogEnabledValue, 0);
                state.threshold = ReadDword(key, kFileLogLevelValue, kDefaultFileLogLevel);
                platform::RegCloseKey(key);
            }
            state.enabled = enabled != 0;
            if (state.enabled) {
                std::error_code error;
                const fs::path program = platform::CurrentExecutablePath(error);
                state.folder = OpenLogFolder(program);
                if (state.folder) {
                    state.path = platform::MachinePath(platform::MachinePlace::ProgramData) / "Corvane" / "cvlogs" /
                                 program.filename() / kLogFileName;
                }
            }
        }
        const FileLogState& state = FileLog();
        if (state.path.empty() || level < 0 || static_cast<std::uint32_t>(level) > state.threshold) return;
        // The descriptor stays the state's; records are written under the state lock, one at a time.
        WriteRecord(state.folder.Get(), sourceFile, function, line, format, args);
    }
}

void VLog(int level, const wchar_t* sourceFile, const wchar_t* function, int line, const wchar_t* format,
          va_list args) {
    const std::shared_ptr<IXmlUpdaterLogger> logger = InstalledLogger();
    if (!logger) {
        VFileLog(level, sourceFile, function, line, format, args);
        return;
    }
    wchar_t buffer[kLogMessageCapacity];
    const int length = format == nullptr ? 0
                                         : core_tech::v1::vformat_wide_counted(buffer, kLogMessageCapacity, format,
                                                                               args);
    if (length < 0 || static_cast<std::size_t>(length) >= kLogMessageCapacity) {
        XmlUpdaterLog(1, L"XmlUpdaterLogger", L"XMLUpdater::v3::XmlUpdaterLog",
                      __LINE__, L"Failed to create log message string");
        return;
    }
    logger->Log(level, sourceFile == nullptr ? std::wstring() : std::wstring(sourceFile), line,
                core_tech::v1::loggable_text({buffer, static_cast<std::size_t>(length)}));
}

}  // namespace

void XmlUpdaterLog(int level, const wchar_t* sourceFile, const wchar_t* function, int line, const wchar_t* format,
                   ...) noexcept {
    try {
        va_list args;
        va_start(args, format);
        VLog(level, sourceFile, function, line, format, args);
        va_end(args);
    } catch (...) {
        // Logging never fails its caller.
    }
}

void XmlUpdaterFileLog(int level, const wchar_t* sourceFile, const wchar_t* function, int line,
                       const wchar_t* format, ...) noexcept {
    try {
        va_list args;
        va_start(args, format);
        VFileLog(level, sourceFile, function, line, format, args);
        va_end(args);
    } catch (...) {
        // Logging never fails its caller.
    }
}

void InitFileLog() noexcept {
    // A record without a format writes nothing; the call only runs the once-only set-up.
    XmlUpdaterFileLog(0x7FFFFFFF, nullptr, nullptr, 0, nullptr);
}

void InstallLogger(std::shared_ptr<IXmlUpdaterLogger> logger) noexcept {
    std::scoped_lock lock(StateMutex());
    LoggerSlot() = std::move(logger);
}

std::shared_ptr<IXmlUpdaterLogger> InstalledLogger() noexcept {
    std::scoped_lock lock(StateMutex());
    return LoggerSlot();
}

namespace log_testing {
void ResetFileLog() noexcept {
    std::scoped_lock lock(StateMutex());
    FileLog() = FileLogState{};
}

std::filesystem::path FileLogPath() {
    InitFileLog();
    std::scoped_lock lock(StateMutex());
    return FileLog().path;
}
}  // namespace log_testing

}  // namespace XMLUpdater::v3
