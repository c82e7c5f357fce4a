/*
 * Appends automation records as JSON lines to one of three log files, chosen by log type, while a
 * registry switch allows it. Log drives the work: OpenLogFile reads the switch, opens the folder
 * and then the file inside it, FormatRecord builds the document, and ToLatin1Bytes turns the wide
 * text into the bytes written. The switch and the file are opened anew for each record, so no
 * handle or setting is kept between calls. The helper instance is the shared state, and a mutex
 * guards its creation.
 */
#include "AnalyticsCore/Logs/CAnalyticsLoggerHelper.h"

#include "AnalyticsCore/InProc/JsonWriterTypes.h"
#include "AnalyticsCore/Record/UtcTimestamp.h"
#include "Integration/core_log.h"
#include "core-tech-mini/Registry/CObfuscatedRegKey.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/registry/Registry.h"
#include "platform/volume/DirectoryFiles.h"

#include <rapidjson/document.h>

#include <mutex>

namespace Orlix::Analytics {
namespace {

using WideDocument = rapidjson::GenericDocument<WideEncoding>;
using WideValue = rapidjson::GenericValue<WideEncoding>;

WideValue StringValue(const std::wstring& text, WideDocument::AllocatorType& allocator) {
    return WideValue(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// Nests text as an object when it parses as a whole JSON object, and stores it as a plain string
// otherwise: {"a":1} becomes a nested object, while [1], 12, broken JSON and empty text stay
// strings.
void AddJsonOrStringMember(WideDocument& document, const wchar_t* key, const std::wstring& text) {
    auto& allocator = document.GetAllocator();
    WideDocument parsed;
    // Parse(c_str()) would stop at the first null character and accept just the part before it, so
    // text holding one is kept as a string.
    const bool whole = text.find(L'\0') == std::wstring::npos;
    if (whole) parsed.Parse(text.c_str());
    WideValue value;
    if (whole && !parsed.HasParseError() && parsed.IsObject()) {
        // The parsed tree lives in the local document's allocator, which goes away on return, so
        // it must be deep-copied into the target's.
        value.CopyFrom(parsed, allocator);
    } else {
        value = StringValue(text, allocator);
    }
    document.AddMember(WideValue(key, allocator), value, allocator);
}

void AddStringArrayMember(WideDocument& document, const wchar_t* key, const std::vector<std::wstring>& texts) {
    auto& allocator = document.GetAllocator();
    WideValue array(rapidjson::kArrayType);
    for (const std::wstring& text : texts) array.PushBack(StringValue(text, allocator), allocator);
    document.AddMember(WideValue(key, allocator), array, allocator);
}

std::wstring Serialize(const WideDocument& document) {
    WideStringBuffer buffer;
    WideWriter writer(buffer);
    document.Accept(writer);
    return std::wstring(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t));
}

}  // namespace

std::shared_ptr<CAnalyticsLoggerHelper> CAnalyticsLoggerHelper::Instance() {
    static std::mutex mutex;
    static std::shared_ptr<CAnalyticsLoggerHelper> instance;
    std::scoped_lock lock(mutex);
    if (!instance) instance = std::make_shared<CAnalyticsLoggerHelper>();
    return instance;
}

std::wstring CAnalyticsLoggerHelper::KeepLatin1(const std::wstring& text) {
    std::wstring kept;
    kept.reserve(text.size());
    for (wchar_t c : text) {
        // Characters from 256 up are dropped, not replaced: "a", U+20AC, "b" becomes "ab".
        if (static_cast<std::uint32_t>(c) < 256) kept += c;
    }
    return kept;
}

std::wstring CAnalyticsLoggerHelper::GetStatusName(std::int32_t status) {
    switch (status) {
        case kFail: return L"Fail";
        case kSuccess: return L"Success";
        case kUnprocessed: return L"Unprocessed";
        default:
            CORE_LOG(4, L"Unknown record status: %d", static_cast<int>(status));
            return L"Error";
    }
}

const char* CAnalyticsLoggerHelper::FileName(std::int32_t logType) {
    switch (logType) {
        case kTransports: return "TransportsLog.txt";
        case kRawTrack: return "RawTrackLog.txt";
        case kAutomationError: return "ErrorLog.txt";
        default: return nullptr;
    }
}

std::string CAnalyticsLoggerHelper::ToLatin1Bytes(const std::wstring& json) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string bytes;
    bytes.reserve(json.size());
    auto escape = [&](std::uint32_t unit) {
        bytes += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) bytes += kHex[(unit >> shift) & 0xF];
    };
    for (wchar_t c : json) {
        const auto code = static_cast<std::uint32_t>(c);
        if (code < 256) {
            bytes += static_cast<char>(code);
        } else if (code > 0xFFFF && code <= 0x10FFFF) {
            // A code point above 0xFFFF needs two escapes, a surrogate pair: for 0x1F600 the
            // offset is 0xF600, whose upper bits 0x3D give d83d and whose lower ten bits 0x200
            // give de00.
            escape(0xD800 + ((code - 0x10000) >> 10));
            escape(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            escape(code > 0x10FFFF ? 0xFFFD : code);
        }
    }
    return bytes;
}

std::wstring CAnalyticsLoggerHelper::FormatRecord(const std::wstring& uniqueId, const std::wstring& data,
                                                  std::int32_t logType, const std::vector<std::wstring>& transports,
                                                  std::int32_t status, const std::wstring& error) {
    if (logType < kTransports || logType > kAutomationError) return L"{\"error\": \"unspecified log\"}";
    const std::wstring body = data.empty() ? std::wstring(L"{}") : data;
    WideDocument document;
    // AddMember needs an object, and a new document starts out as null.
    document.SetObject();
    auto& allocator = document.GetAllocator();
    AddJsonOrStringMember(document, L"uniqueId", uniqueId);
    if (logType == kTransports) {
        AddStringArrayMember(document, L"transports", transports);
        document.AddMember(WideValue(L"status", allocator), StringValue(GetStatusName(status), allocator), allocator);
    } else if (logType == kAutomationError) {
        AddJsonOrStringMember(document, L"error", error);
    }
    document.AddMember(WideValue(L"timeStamp", allocator), StringValue(FormatUtcTimestamp(), allocator), allocator);
    // Data alone is filtered before parsing, so its raw characters from 256 up are lost, while
    // those in the id, transports and error survive as escapes.
    AddJsonOrStringMember(document, L"data", KeepLatin1(body));
    return Serialize(document);
}

// Sets attempted to true only once the switch is on and the log type has a file name; after that,
// an invalid result means the folder or the file could not be opened. Log needs the difference to
// tell a skipped record from a failed one.
platform::UniqueFd CAnalyticsLoggerHelper::OpenLogFile(std::int32_t logType, bool& attempted) {
    attempted = false;
    CoreTech_mini::CObfuscatedRegKey key;
    if (key.Open(platform::HKEY_LOCAL_MACHINE, kSwitchKey, platform::KEY_READ | platform::KEY_WRITE) !=
        platform::ERROR_SUCCESS) {
        CORE_LOG(2, L"Unable to open regKey %ls", kSwitchKey);
        return {};
    }
    platform::DWORD enabled = 0;
    // A missing value counts as off, and so does any number other than 1.
    if (key.QueryDWORDValue(kSwitchValue, enabled) != platform::ERROR_SUCCESS || enabled != 1) return {};
    CORE_LOG(1, L"LegacyAutomationLogging is enabled");

    const std::filesystem::path folder = platform::MachinePath(platform::MachinePlace::ProgramData) / kFolder;
    platform::CheckedFolderOptions options;
    options.createMissing = false;
    options.mode = 0755;
    std::error_code error;
    platform::UniqueFd folderFd = platform::OpenCheckedMachineFolder(folder, options, error);
    // Creation is tried only when the folder is missing; a folder refused for another reason is
    // left alone and stays refused.
    if (!folderFd.IsValid() && error == std::errc::no_such_file_or_directory) {
        options.createMissing = true;
        folderFd = platform::OpenCheckedMachineFolder(folder, options, error);
        CORE_LOG(1, L"CreateDirectory for %hs, result: %d", folder.c_str(), folderFd.IsValid() ? 1 : 0);
    }
    const char* name = FileName(logType);
    if (name == nullptr) {
        CORE_LOG(4, L"Unknown LogType: %d", static_cast<int>(logType));
        return {};
    }
    attempted = true;
    if (!folderFd.IsValid()) {
        CORE_LOG(4, L"Log folder %hs refused: %hs", folder.c_str(), error.message().c_str());
        return {};
    }
    int openError = 0;
    platform::UniqueFd file = platform::OpenFileAt(folderFd.Get(), name, platform::OpenAtMode::AppendOrCreate, openError);
    if (!file.IsValid()) {
        CORE_LOG(4, L"Log file %hs refused: %hs", name, std::generic_category().message(openError).c_str());
    }
    return file;
}

void CAnalyticsLoggerHelper::Log(std::int32_t logType, const std::wstring& uniqueId,
                                 const std::vector<std::wstring>& transports, std::int32_t status,
                                 const std::wstring& data, const std::wstring& error) {
    const std::shared_ptr<CAnalyticsLoggerHelper> helper = Instance();
    bool attempted = false;
    const platform::UniqueFd file = helper->OpenLogFile(logType, attempted);
    if (!attempted) {
        CORE_LOG(2, L"logStream is null. Not going to log");
        return;
    }
    if (!file.IsValid()) {
        CORE_LOG(4, L"LogStream is not open");
        return;
    }
    // The line break is added before writing, so record and break go out in one WriteAll call;
    // breaks inside strings are escaped by the writer, which keeps a record to one line.
    const std::string line =
        ToLatin1Bytes(helper->FormatRecord(uniqueId, data, logType, transports, status, error)) + "\n";
    int writeError = 0;
    if (!platform::WriteAll(file.Get(), line.data(), line.size(), writeError)) {
        CORE_LOG(4, L"LogStream is not good");
    }
}

}  // namespace Orlix::Analytics
