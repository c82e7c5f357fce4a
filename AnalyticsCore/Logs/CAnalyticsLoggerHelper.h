#pragma once

#include "platform/core/UniqueFd.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Orlix::Analytics {

// The automation logs: one compact JSON line per record in RawTrackLog.txt, TransportsLog.txt or ErrorLog.txt
// under ProgramData/Corvane/ClientAnalytics, written only while the machine's "enableLegacyAutomationLogs"
// switch reads 1. The folder must be root's (or the caller's) and writable by nobody else; a file is opened through
// the checked folder, for appending, and a link in its place is never followed.
class CAnalyticsLoggerHelper {
public:
    enum LogType : std::int32_t { kTransports = 0, kRawTrack = 1, kAutomationError = 2 };
    enum RecordStatus : std::int32_t { kFail = 0, kSuccess = 1, kUnprocessed = 2 };

    static constexpr const wchar_t* kSwitchKey = L"Software\\Corvane\\CvClientAnalytics";
    static constexpr const wchar_t* kSwitchValue = L"enableLegacyAutomationLogs";
    static constexpr const char* kFolder = "Corvane/ClientAnalytics";

    virtual ~CAnalyticsLoggerHelper() = default;

    // The process's helper, made on first use.
    static std::shared_ptr<CAnalyticsLoggerHelper> Instance();

    // Writes one record when the switch is on; every failure only logs.
    static void Log(std::int32_t logType, const std::wstring& uniqueId, const std::vector<std::wstring>& transports,
                    std::int32_t status, const std::wstring& data, const std::wstring& error);

    virtual std::wstring FormatRecord(const std::wstring& uniqueId, const std::wstring& data, std::int32_t logType,
                                      const std::vector<std::wstring>& transports, std::int32_t status,
                                      const std::wstring& error);
    // The log file opened for appending; invalid when the switch is off or anything fails (logged).
    virtual platform::UniqueFd OpenLogFile(std::int32_t logType, bool& attempted);

    static std::wstring KeepLatin1(const std::wstring& text);
    static std::wstring GetStatusName(std::int32_t status);
    // One byte per character: characters at or above 256 (found only inside JSON strings) become \u escapes.
    static std::string ToLatin1Bytes(const std::wstring& json);
    static const char* FileName(std::int32_t logType);
};

}  // namespace Orlix::Analytics
