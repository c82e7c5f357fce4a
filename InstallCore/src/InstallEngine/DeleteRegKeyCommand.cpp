/*
 * Deletes the registry key that a script names by hive and path. Execute checks the attributes,
 * resolves the hive to a root key, splits the path into parent and last name, opens the parent in
 * the view chosen by GetRegistryView and deletes the last name from there. Bad attributes or an
 * unknown hive always fail; only errors of the open or the delete are subject to IgnoreError.
 */
#include "InstallCore/src/InstallEngine/DeleteRegKeyCommand.h"

#include "InstallCore/src/InstallEngine/CommandUtils.h"
#include "InstallCore/src/Utility/Registry/CRegKey.h"
#include "InstallCore/src/Utility/Registry/RegistryRootKeys.h"
#include "Integration/core_log.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"

namespace InstallCore {
namespace {

constexpr const wchar_t* kName = L"DELETEREGKEY";

}  // namespace

bool DeleteRegKeyCommand::Execute(XMLUpdater::v3::AttributeTable& attributes,
                                  XMLUpdater::v3::CSubstitutionManager* substitutor,
                                  std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender>) {
    if (substitutor == nullptr) {
        CORE_LOG(4, L"invalid substitutor");
        return false;
    }
    std::wstring key = CommandUtils::Attribute(attributes, L"Key");
    const std::wstring hive = CommandUtils::Attribute(attributes, L"Hive");
    if (key.empty() || hive.empty()) {
        CORE_LOG(4, L"Unable to read attributes of %ls command", kName);
        return false;
    }
    // The hive is looked up as written in the script: unlike the key and IgnoreError, it is never
    // expanded.
    const platform::HKEY root = FindRegistryRootKey(hive);
    if (root == nullptr) {
        CORE_LOG(4, L"Invalid key hive: %ls", hive.c_str());
        return false;
    }
    substitutor->Substitute(key);
    std::wstring ignoreError = CommandUtils::Attribute(attributes, L"IgnoreError");
    substitutor->Substitute(ignoreError);

    // The key is reached through its parent, which deletes it with everything below it.
    while (!key.empty() && key.back() == L'\\') key.pop_back();
    // "Software\Vendor\App\" has lost its trailing backslash by now and splits into
    // "Software\Vendor" and "App". A key without a backslash leaves the parent path empty, so the
    // parent opened is the root itself.
    const std::size_t split = key.rfind(L'\\');
    const std::wstring parentPath = split == std::wstring::npos ? std::wstring() : key.substr(0, split);
    const std::wstring leaf = split == std::wstring::npos ? key : key.substr(split + 1);
    CRegKey parent;
    platform::LSTATUS status = parent.Open(root, parentPath.c_str(), platform::KEY_ALL_ACCESS | GetRegistryView());
    // The leaf is empty when the key expanded to nothing or to backslashes alone. It is refused
    // here so that no delete is asked for with an empty name directly under the hive.
    if (status == platform::ERROR_SUCCESS) status = leaf.empty() ? platform::ERROR_INVALID_PARAMETER
                                                                 : parent.RecurseDeleteKey(leaf.c_str());
    parent.Close();
    if (status == platform::ERROR_SUCCESS) return true;
    CORE_LOG(4, L"Failed to delete registry key: %ls, Error: %d", key.c_str(), static_cast<int>(status));
    return CommandUtils::ParseBoolAttribute(ignoreError, true);
}

}  // namespace InstallCore
