/*
 * Turns a folder name from a script into a path: the name is looked up in a fixed table, and the
 * platform is asked where that folder lies. A name missing from the table and a failed path lookup
 * give the same marker text, but only the missing name is logged here.
 */
#include "InstallCore/src/InstallEngine/FolderSubstitution.h"

#include "Integration/core_log.h"
#include "platform/com/Guid.h"
#include "platform/native/Environment.h"

#include <string>
#include <unordered_map>

namespace InstallCore {
namespace {

constexpr const wchar_t* kUnknown = L"!UNKNOWN";

// Built on first use (thread-safe) and only read afterwards.
const std::unordered_map<std::wstring, platform::GUID>& FolderTable() {
    static const std::unordered_map<std::wstring, platform::GUID> table = {
        {L"FOLDERID_CommonPrograms", {0x0139D44E, 0x6AFE, 0x49F2, {0x86, 0x90, 0x3D, 0xAF, 0xCA, 0xE6, 0xFF, 0xB8}}},
        {L"FOLDERID_PublicDesktop", {0xC4AA340D, 0xF20F, 0x4863, {0xAF, 0xEF, 0xF8, 0x7E, 0xF2, 0xE6, 0xBA, 0x25}}},
    };
    return table;
}

}  // namespace

std::wstring FolderSubstitution::Substitute(const std::wstring& arguments, XMLUpdater::v3::CSubstitutionManager*) {
    const auto& table = FolderTable();
    const auto row = table.find(arguments);
    if (row == table.end()) {
        CORE_LOG(4, L"Failed to resolve folder ID: %ls", arguments.c_str());
        return kUnknown;
    }
    std::wstring path;
    // A negative result means failure, as with an HRESULT, and path is then left unused.
    if (platform::GetKnownFolderPath(row->second, 0, path) < 0) return kUnknown;
    return path;
}

}  // namespace InstallCore
