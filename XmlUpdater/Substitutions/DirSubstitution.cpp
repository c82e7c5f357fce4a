/*
 * Resolves a folder identifier by one of three routes: an environment variable chosen by the
 * engine variable plat, the machine's temporary folder, or a table of known-folder names.
 * Substitute picks the route and turns an exception from it into a log line and kUnknownValue, the
 * same answer the routes give for their own failures. ReadVariable does not log; it hands an error
 * number back to ProgramFolderX64, which writes it out.
 */
#include "XmlUpdater/Substitutions/DirSubstitution.h"

#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/Substitutions/SubstitutionLog.h"

#include "core_tech/path_helpers.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/native/Environment.h"
#include "platform/process/EnvironmentVariables.h"
#include "platform/text/TextEncoding.h"

#include <array>
#include <filesystem>
#include <map>
#include <string_view>
#include <system_error>

namespace XMLUpdater::v3 {
namespace {

constexpr const wchar_t* kFunction = L"XMLUpdater::v3::CDirSubstitution::Substitute";
// These two numbers appear only in the log text; the returned string is kUnknownValue whichever of
// them applies.
constexpr std::int32_t kErrorEnvironmentVariableNotFound = 203;
constexpr std::int32_t kErrorBufferOverflow = 111;

// Identifier to known-folder name; built once and only read afterwards.
const std::map<std::wstring, std::wstring_view>& FolderTable() {
    // The views point at string literals, which live as long as the program, so storing them
    // without a copy is sound. The X64 identifiers are not rows here because Substitute handles
    // them before the lookup.
    static const std::map<std::wstring, std::wstring_view> table = {
        {L"CSIDL_COMMON_APPDATA", L"FOLDERID_ProgramData"},
        {L"CSIDL_COMMON_DOCUMENTS", L"FOLDERID_PublicDocuments"},
        {L"CSIDL_COMMON_STARTUP", L"FOLDERID_CommonStartup"},
        {L"CSIDL_PROGRAM_FILES", L"FOLDERID_ProgramFiles"},
        {L"CSIDL_PROGRAM_FILESX86", L"FOLDERID_ProgramFilesX86"},
        {L"CSIDL_PROGRAM_FILES_COMMON", L"FOLDERID_ProgramFilesCommon"},
        {L"CSIDL_PROGRAM_FILES_COMMONX86", L"FOLDERID_ProgramFilesCommonX86"},
        {L"CSIDL_SYSTEM", L"FOLDERID_System"},
        {L"CSIDL_SYSTEMX86", L"FOLDERID_SystemX86"},
        {L"CSIDL_WINDOWS", L"FOLDERID_Windows"},
    };
    return table;
}

// The process's variable; when the process has none, the machine's own value of it. Linux processes do not
// inherit the Windows program-folder variables, so the machine layout supplies them.
bool ReadVariable(const wchar_t* name, std::wstring& value, std::int32_t& error) {
    // An empty text from this read does not fall through to the machine's value; it fails at the
    // empty check below.
    if (const auto own = platform::ReadEnvironmentVariable(platform::WideToUtf8(name).c_str())) {
        value = platform::Utf8ToWide(*own);
    } else {
        // Expansion leaves an unknown name as it stands, so getting %ProgramW6432% back unchanged
        // means the machine has no such variable.
        const std::wstring reference = std::wstring(L"%") + name + L"%";
        std::array<wchar_t, 4096> expanded{};
        if (!platform::ExpandEnvironmentStringsForUserW(nullptr, reference.c_str(), expanded.data(),
                                                        static_cast<platform::DWORD>(expanded.size())) ||
            reference == expanded.data()) {
            error = kErrorEnvironmentVariableNotFound;
            return false;
        }
        value = expanded.data();
    }
    // An empty value counts as a failure with error 0, so the log then reads "failed (0)".
    if (value.empty()) {
        error = 0;
        return false;
    }
    // A value of 259 characters passes and one of 260 is refused rather than cut short, since a
    // shortened path would name another folder.
    if (value.size() > CDirSubstitution::kMaximumVariableLength) {
        error = kErrorBufferOverflow;
        return false;
    }
    return true;
}

}  // namespace

std::wstring CDirSubstitution::Substitute(const std::wstring& arguments, CSubstitutionManager* substitutor) {
    try {
        // The identifiers that are not table rows must be compared first; KnownFolder would report
        // them as unknown.
        if (arguments == L"CSIDL_PROGRAM_FILESX64") {
            return ProgramFolderX64(L"ProgramW6432", L"ProgramFiles", substitutor);
        }
        if (arguments == L"CSIDL_PROGRAM_FILES_COMMONX64") {
            return ProgramFolderX64(L"CommonProgramW6432", L"CommonProgramFiles", substitutor);
        }
        if (arguments == L"TEMP_DIR") return TempFolder();
        return KnownFolder(arguments);
    } catch (...) {
        XMLUPDATER_LOG(1, kSubstitutionLogSource, kFunction, L"Error retrieving directory %s", arguments.c_str());
        return kUnknownValue;
    }
}

std::wstring CDirSubstitution::ProgramFolderX64(const wchar_t* variable64, const wchar_t* variable32,
                                                CSubstitutionManager* substitutor) {
    std::wstring platformType;
    // The null test must come first, because the variable is read through the pointer. Without
    // plat there is no default choice of folder.
    if (substitutor == nullptr || !substitutor->GetVariable(L"plat", platformType)) {
        XMLUPDATER_LOG(1, kSubstitutionLogSource, kFunction, L"Unable to get the platform");
        return kUnknownValue;
    }
    // The comparison is exact: "64" and "ARM64" select the first name, and any other text,
    // including "arm64" or an empty one, selects the second.
    const wchar_t* variable = (platformType == L"64" || platformType == L"ARM64") ? variable64 : variable32;
    std::wstring value;
    std::int32_t error = 0;
    if (!ReadVariable(variable, value, error)) {
        XMLUPDATER_LOG(1, kSubstitutionLogSource, kFunction, L"GetEnvironmentVariable failed (%d)", error);
        return kUnknownValue;
    }
    return value;
}

std::wstring CDirSubstitution::TempFolder() {
    const std::filesystem::path folder = platform::MachinePath(platform::MachinePlace::Temp);
    std::error_code error;
    // This overload reports trouble through the error code instead of throwing, so the log line
    // below can carry the reason.
    const bool isFolder = std::filesystem::is_directory(folder, error);
    if (!isFolder) {
        // A path that exists but is a plain file leaves the error clear; without this the log
        // would give the message for success.
        if (!error) error = std::make_error_code(std::errc::not_a_directory);
        XMLUPDATER_LOG(1, kSubstitutionLogSource, kFunction, L"Unable to get temp directory path. Error: %hs",
                       error.message().c_str());
        return kUnknownValue;
    }
    std::wstring text = platform::Utf8ToWide(folder.string());
    // Callers can append a file name directly: "/tmp" becomes "/tmp/", while "/tmp/" is left
    // alone.
    if (text.empty() || text.back() != L'/') text.push_back(L'/');
    return text;
}

std::wstring CDirSubstitution::KnownFolder(const std::wstring& identifier) {
    const auto& table = FolderTable();
    const auto row = table.find(identifier);
    if (row == table.end()) {
        XMLUPDATER_LOG(1, kSubstitutionLogSource, kFunction, L"Unknown folder identifier: %s", identifier.c_str());
        return kUnknownValue;
    }
    // Both a name that yields no id and an id that yields no path end in the shared log line
    // below. A path found here is returned as it comes, with no separator added.
    const auto id = core_tech::v1::find_known_folder(row->second.data(), row->second.size());
    if (id) {
        auto path = core_tech::v1::get_known_folder_path(*id);
        if (path) return path.value();
    }
    XMLUPDATER_LOG(1, kSubstitutionLogSource, kFunction, L"Error retrieving directory %s", identifier.c_str());
    return kUnknownValue;
}

}  // namespace XMLUpdater::v3
