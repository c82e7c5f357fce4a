#include "XmlUpdater/Engine/XmlUpdaterLog.h"

#include "XmlUpdater/Engine/FileUtils.h"
#include "core_tech/format.h"
#include "platform/CheckedFolder.h"
#include "platform/InterruptTime.h"
#include "platform/MachineLayout.h"
#include "platform/ProcessInfo.h"
#include "platform/Registry.h"
#include "platform/TextEncoding.h"

#include <cstdarg>
#include <cstdint>
#include <fstream>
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
    fs::path path;  // empty: file logging is off
};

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

// One folder level of the log path: a link planted there is removed first, so the log never lands where a
// less privileged user pointed it; the parent must already exist.
bool PrepareLogFolder(const fs::path& folder) {
    if (!NUtils::DeleteReparsePoint(folder.wstring())) return false;
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(folder, error))) return true;
    return fs::create_directory(folder, error) || fs::is_directory(fs::symlink_status(folder, error));
}

std::uint32_t TickCount() {
    std::uint64_t interrupt = 0;
    platform::QueryInterruptTime(&interrupt);
    return static_cast<std::uint32_t>(interrupt / 10000);
}

void WriteRecord(const fs::path& path, const wchar_t* sourceFile, const wchar_t* function, int line,
                 const wchar_t* format, va_list args) {
    std::wstring record;
    if (sourceFile != nullptr && function != nullptr) {
        core_tech::v1::format_wide_into(record, L"\r\n%u\tFile:%s\tFunction:%s\tLine:%d\t", TickCount(), sourceFile,
                                        function, line);
    }
    if (format != nullptr) {
        std::wstring message;
        core_tech::v1::vformat_wide_into(message, format, args);
        record += message;
    }
    std::ofstream file(path, std::ios::out | std::ios::app | std::ios::binary);
    if (!file) return;
    const std::string bytes = platform::WideToUtf8(record);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void VFileLog(int level, const wchar_t* sourceFile, const wchar_t* function, int line, const wchar_t* format,
              va_list args) {
    fs::path path;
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
                const fs::path common = platform::MachinePath(platform::MachinePlace::ProgramData);
                fs::create_directories(common, error);
                const fs::path logs = common / "Corvane" / "cvlogs";
                // The way to the maker's folder is walked and checked first: a link there would lead the levels
                // below elsewhere.
                if (!program.empty() && fs::is_directory(common, error) &&
                    platform::OpenCheckedMachineFolder(logs.parent_path(), {false}, error) &&
                    PrepareLogFolder(logs) && PrepareLogFolder(logs / program.filename()) &&
                    platform::OpenCheckedMachineFolder(logs / program.filename(), {false}, error)) {
                    state.path = logs / program.filename() / "log.txt";
                }
            }
        }
        const FileLogState& state = FileLog();
        if (state.path.empty() || level < 0 || static_cast<std::uint32_t>(level) > state.threshold) return;
        path = state.path;
    }
    WriteRecord(path, sourceFile, function, line, format, args);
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
                std::wstring(buffer, static_cast<std::size_t>(length)));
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
