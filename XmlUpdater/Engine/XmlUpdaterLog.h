#pragma once

#include "XmlUpdater/Engine/IXmlUpdaterLogger.h"
#include "core_tech/format_check.h"

#include <filesystem>
#include <memory>

// The engine's one log call. Levels: 0 always of interest, 1 errors, 2 free for the LOG command, 3 tolerated
// problems, 4 detail. Formats are those of the one log call (core_tech/format.h): %s and %ls a wide text, %S and %hs
// narrow (UTF-8) ones; a call whose arguments do not fit its format does not compile.
//
//     XMLUPDATER_LOG(1, L"xmlUpdater", L"XMLUpdater::v3::CUpdater::Update", L"Failed to store %s in %s", a, b);
namespace XMLUpdater::v3 {

// Formats the message, hides the user information of each URL in it (core_tech::v1::loggable_text) and gives it
// to the installed host logger, or to the file log when none is installed. Never fails toward its caller.
void XmlUpdaterLog(int level, const wchar_t* sourceFile, const wchar_t* function, int line, const wchar_t* format,
                   ...) noexcept;

// Appends the record, its URLs' user information hidden, to the file log when file logging is on and the level
// passes its threshold.
void XmlUpdaterFileLog(int level, const wchar_t* sourceFile, const wchar_t* function, int line,
                       const wchar_t* format, ...) noexcept;

// Reads the file-log settings and prepares the log folder; done once per process by the first file-log call.
void InitFileLog() noexcept;

// The process-wide host logger (empty: the file log). Replaced by each Initialize that passes one.
void InstallLogger(std::shared_ptr<IXmlUpdaterLogger> logger) noexcept;
std::shared_ptr<IXmlUpdaterLogger> InstalledLogger() noexcept;

// Registry location and values of the file-log switch (HKLM, read access, default view).
inline constexpr const wchar_t* kFileLogKey = L"SOFTWARE\\Corvane\\XMLUpdater";
inline constexpr const wchar_t* kFileLogEnabledValue = L"logging";
inline constexpr const wchar_t* kFileLogLevelValue = L"LogLevel";
inline constexpr unsigned kDefaultFileLogLevel = 1;
inline constexpr std::size_t kLogMessageCapacity = 1024;  // wide characters, terminator included

namespace log_testing {
// Forgets the file-log settings so that the next file-log call reads them again (each test has its own root).
void ResetFileLog() noexcept;
// The file the file log writes to; empty while file logging is off.
std::filesystem::path FileLogPath();
}  // namespace log_testing

}  // namespace XMLUpdater::v3

#define XMLUPDATER_LOG(level, sourceFile, function, format, ...)                                            \
    do {                                                                                                   \
        CORE_TECH_CHECK_LOG_FORMAT(format __VA_OPT__(, ) __VA_ARGS__);                                     \
        ::XMLUpdater::v3::XmlUpdaterLog((level), (sourceFile), (function), __LINE__, (format)__VA_OPT__(, ) \
                                        __VA_ARGS__);                                                      \
    } while (false)
