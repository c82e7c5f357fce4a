#include "platform/native/Environment.h"

#include "platform/core/LastError.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/processlist/UserCredentials.h"
#include "platform/text/TextEncoding.h"

#include <cstring>
#include <filesystem>
#include <pwd.h>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform {
namespace {

thread_local TokenHandle threadToken = nullptr;

struct UserFolders {
    std::filesystem::path profile;
    std::filesystem::path roaming;
    std::filesystem::path local;
    std::filesystem::path desktop;
    std::filesystem::path programs;
    std::string name;
};

std::string UserName(std::uint32_t uid) {
    std::vector<char> scratch(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr) {
        return found->pw_name != nullptr ? std::string(found->pw_name) : std::string();
    }
    return std::to_string(uid);
}

// This process's own user follows $HOME and the XDG variables (tests give each case its own); anyone else gets the
// account's home folder with the XDG defaults below it.
UserFolders FoldersOf(TokenHandle token) {
    const std::uint32_t uid = token != nullptr ? token->uid : static_cast<std::uint32_t>(::geteuid());
    UserFolders folders;
    folders.name = UserName(uid);
    if (uid == ::geteuid()) {
        folders.profile = MachinePath(MachinePlace::UserProfile);
        folders.roaming = MachinePath(MachinePlace::RoamingAppData);
        folders.local = MachinePath(MachinePlace::LocalAppData);
        folders.desktop = MachinePath(MachinePlace::Desktop);
        folders.programs = MachinePath(MachinePlace::StartMenuPrograms);
        return folders;
    }
    std::vector<char> scratch(16384);
    passwd entry{};
    passwd* found = nullptr;
    std::filesystem::path home = "/nonexistent";
    if (::getpwuid_r(uid, &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        home = found->pw_dir;
    }
    folders.profile = home;
    folders.roaming = home / ".config";
    folders.local = home / ".local/share";
    folders.desktop = home / "Desktop";
    folders.programs = folders.local / "applications";
    return folders;
}

std::wstring Upper(std::wstring_view text) {
    std::wstring result(text);
    for (wchar_t& c : result) {
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    }
    return result;
}

std::vector<std::pair<std::wstring, std::wstring>> VariablesOf(TokenHandle token) {
    auto text = [](const std::filesystem::path& path) { return Utf8ToWide(path.string()); };
    std::vector<std::pair<std::wstring, std::wstring>> variables = {
        {L"ALLUSERSPROFILE", text(MachinePath(MachinePlace::ProgramData))},
        {L"PROGRAMDATA", text(MachinePath(MachinePlace::ProgramData))},
        {L"PROGRAMFILES", text(MachinePath(MachinePlace::ProgramFiles))},
        {L"PROGRAMFILES(X86)", text(MachinePath(MachinePlace::ProgramFilesX86))},
        {L"PROGRAMW6432", text(MachinePath(MachinePlace::ProgramFiles))},
        {L"COMMONPROGRAMFILES", text(MachinePath(MachinePlace::ProgramFilesCommon))},
        {L"SYSTEMROOT", text(MachinePath(MachinePlace::Windows))},
        {L"WINDIR", text(MachinePath(MachinePlace::Windows))},
        {L"TEMP", text(MachinePath(MachinePlace::Temp))},
        {L"TMP", text(MachinePath(MachinePlace::Temp))},
    };
    if (token != nullptr) {
        const UserFolders folders = FoldersOf(token);
        variables.emplace_back(L"USERPROFILE", text(folders.profile));
        variables.emplace_back(L"HOMEPATH", text(folders.profile));
        variables.emplace_back(L"APPDATA", text(folders.roaming));
        variables.emplace_back(L"LOCALAPPDATA", text(folders.local));
        variables.emplace_back(L"USERNAME", Utf8ToWide(folders.name));
    }
    return variables;
}

std::wstring Expand(std::wstring_view source, const std::vector<std::pair<std::wstring, std::wstring>>& variables) {
    std::wstring result;
    std::size_t position = 0;
    while (position < source.size()) {
        const std::size_t open = source.find(L'%', position);
        if (open == std::wstring_view::npos) break;
        const std::size_t close = source.find(L'%', open + 1);
        if (close == std::wstring_view::npos) break;
        result.append(source.substr(position, open - position));
        const std::wstring name = Upper(source.substr(open + 1, close - open - 1));
        const std::wstring* value = nullptr;
        for (const auto& variable : variables) {
            if (!name.empty() && variable.first == name) value = &variable.second;
        }
        if (value != nullptr) {
            result.append(*value);
            position = close + 1;
        } else {
            // An unknown name stays; its closing '%' may open the next reference.
            result.append(source.substr(open, close - open));
            position = close;
        }
    }
    result.append(source.substr(position));
    return result;
}

struct KnownPlace {
    GUID id;
    int place;  // a MachinePlace, or one of the user folders below
};
constexpr int kUserProfile = 100;
constexpr int kRoaming = 101;
constexpr int kLocal = 102;
constexpr int kDesktop = 103;
constexpr int kPrograms = 104;
constexpr int kStartMenu = 105;

constexpr KnownPlace kKnownPlaces[] = {
    {{0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}},
     static_cast<int>(MachinePlace::ProgramData)},
    {{0x905E63B6, 0xC1BF, 0x494E, {0xB2, 0x9C, 0x65, 0xB7, 0x32, 0xD3, 0xD2, 0x1A}},
     static_cast<int>(MachinePlace::ProgramFiles)},
    {{0x6D809377, 0x6AF0, 0x444B, {0x89, 0x57, 0xA3, 0x77, 0x3F, 0x02, 0x20, 0x0E}},
     static_cast<int>(MachinePlace::ProgramFiles)},
    {{0x7C5A40EF, 0xA0FB, 0x4BFC, {0x87, 0x4A, 0xC0, 0xF2, 0xE0, 0xB9, 0xFA, 0x8E}},
     static_cast<int>(MachinePlace::ProgramFilesX86)},
    {{0x1AC14E77, 0x02E7, 0x4E5D, {0xB7, 0x44, 0x2E, 0xB1, 0xAE, 0x51, 0x98, 0xB7}},
     static_cast<int>(MachinePlace::System32)},
    {{0xD65231B0, 0xB2F1, 0x4857, {0xA4, 0xCE, 0xA8, 0xE7, 0xC6, 0xEA, 0x7D, 0x27}},
     static_cast<int>(MachinePlace::System32)},
    {{0xF38BF404, 0x1D43, 0x42F2, {0x93, 0x05, 0x67, 0xDE, 0x0B, 0x28, 0xFC, 0x23}},
     static_cast<int>(MachinePlace::Windows)},
    {{0x5E6C858F, 0x0E22, 0x4760, {0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71, 0x73}}, kUserProfile},
    {{0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}}, kRoaming},
    {{0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}}, kLocal},
    {{0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}}, kDesktop},
    {{0xA77F5D77, 0x2E2B, 0x44C3, {0xA6, 0xA2, 0xAB, 0xA6, 0x01, 0x05, 0x4A, 0x51}}, kPrograms},
    {{0x625B53C3, 0xAB48, 0x4EC1, {0xBA, 0x1F, 0xA1, 0xEF, 0x41, 0x46, 0xFC, 0x19}}, kStartMenu},
    {{0x0139D44E, 0x6AFE, 0x49F2, {0x86, 0x90, 0x3D, 0xAF, 0xCA, 0xE6, 0xFF, 0xB8}},
     static_cast<int>(MachinePlace::CommonPrograms)},
    {{0xC4AA340D, 0xF20F, 0x4863, {0xAF, 0xEF, 0xF8, 0x7E, 0xF2, 0xE6, 0xBA, 0x25}},
     static_cast<int>(MachinePlace::PublicDesktop)},
    {{0xED4824AF, 0xDCE4, 0x45A8, {0x81, 0xE2, 0xFC, 0x79, 0x65, 0x08, 0x36, 0x34}},
     static_cast<int>(MachinePlace::PublicDocuments)},
    {{0x82A5EA35, 0xD9CD, 0x47C5, {0x96, 0x29, 0xE1, 0x5D, 0x2F, 0x71, 0x4E, 0x6E}},
     static_cast<int>(MachinePlace::CommonStartup)},
    {{0xF7F1ED05, 0x9F6D, 0x47A2, {0xAA, 0xAE, 0x29, 0xD3, 0x17, 0xC6, 0xF0, 0x66}},
     static_cast<int>(MachinePlace::ProgramFilesCommon)},
    {{0xDE974D24, 0xD9C6, 0x4D3E, {0xBF, 0x91, 0xF4, 0x45, 0x51, 0x20, 0xB9, 0x17}},
     static_cast<int>(MachinePlace::ProgramFilesCommonX86)},
};

}  // namespace

bool SetThreadToken(TokenHandle token) noexcept {
    threadToken = token;
    return true;
}

bool OpenThreadToken(TokenHandle* token) noexcept {
    if (threadToken == nullptr) {
        SetLastError(ERROR_NO_TOKEN);
        return false;
    }
    if (token != nullptr) *token = threadToken;
    return true;
}

bool ExpandEnvironmentStringsForUserW(TokenHandle token, const wchar_t* source, wchar_t* destination,
                                      DWORD size) noexcept {
    try {
        if (source == nullptr || (destination == nullptr && size != 0)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        const std::wstring expanded = Expand(source, VariablesOf(token));
        if (expanded.size() + 1 > size) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return false;
        }
        std::memcpy(destination, expanded.c_str(), (expanded.size() + 1) * sizeof(wchar_t));
        return true;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

HRESULT GetKnownFolderPath(const GUID& id, std::uint32_t, std::wstring& path) noexcept {
    try {
        for (const KnownPlace& known : kKnownPlaces) {
            if (!(known.id == id)) continue;
            std::filesystem::path folder;
            if (known.place < kUserProfile) {
                folder = MachinePath(static_cast<MachinePlace>(known.place));
            } else {
                const UserFolders user = FoldersOf(threadToken);
                switch (known.place) {
                    case kUserProfile: folder = user.profile; break;
                    case kRoaming: folder = user.roaming; break;
                    case kLocal: folder = user.local; break;
                    case kDesktop: folder = user.desktop; break;
                    case kPrograms: folder = user.programs; break;
                    default: folder = user.programs; break;  // desktop entries have no folder above the programs
                }
            }
            path = Utf8ToWide(folder.string());
            return S_OK;
        }
        return MakeHResult(0x80070002u);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

std::uint32_t GetSystemDirectoryW(wchar_t* buffer, std::uint32_t size) noexcept {
    try {
        const std::wstring folder = Utf8ToWide(MachinePath(MachinePlace::System32).string());
        if (buffer == nullptr || size <= folder.size()) return static_cast<std::uint32_t>(folder.size() + 1);
        std::memcpy(buffer, folder.c_str(), (folder.size() + 1) * sizeof(wchar_t));
        return static_cast<std::uint32_t>(folder.size());
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

std::uint32_t GetSystemWow64DirectoryW(wchar_t*, std::uint32_t) noexcept {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
}

}  // namespace platform
