#include "InstallCore/src/InstallEngine/RegistryQueryCommand.h"

#include "InstallCore/src/InstallEngine/CommandUtils.h"
#include "InstallCore/src/Utility/Registry/CRegKey.h"
#include "InstallCore/src/Utility/Registry/RegistryRootKeys.h"
#include "Integration/core_log.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "platform/text/TextEncoding.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace InstallCore {
namespace {

constexpr const wchar_t* kName = L"REGISTRYQUERY";

// The value as text, or nothing (logged) when it cannot be read or has another type.
std::optional<std::wstring> ReadValue(CRegKey& key, const std::wstring& name) {
    platform::DWORD type = 0;
    platform::DWORD size = 0;
    platform::LSTATUS status = key.QueryValue(name.c_str(), &type, nullptr, &size);
    if (status != platform::ERROR_SUCCESS || size == 0) {
        CORE_LOG(4, L"Failed to query variable size/type, status: %ld", static_cast<long>(status));
        return std::nullopt;
    }
    if (type == platform::REG_SZ) {
        // One spare character, zero-filled: the text ends at its first NUL even when the data has none.
        std::vector<std::uint8_t> data(size + sizeof(char16_t), 0);
        status = key.QueryValue(name.c_str(), &type, data.data(), &size);
        if (status != platform::ERROR_SUCCESS) {
            CORE_LOG(4, L"Failed to query value for - %ls, status: %ld", name.c_str(), static_cast<long>(status));
            return std::nullopt;
        }
        std::wstring text = platform::Utf16LeBytesToWide(data.data(), data.size());
        return text.substr(0, text.find(L'\0'));
    }
    if (type == platform::REG_DWORD) {
        platform::DWORD value = 0;
        platform::DWORD bytes = sizeof value;
        status = key.QueryValue(name.c_str(), &type, &value, &bytes);
        if (status != platform::ERROR_SUCCESS) {
            CORE_LOG(4, L"Failed to query value for - %ls, status: %ld", name.c_str(), static_cast<long>(status));
            return std::nullopt;
        }
        return std::to_wstring(value);
    }
    CORE_LOG(4, L"Unsupported reg type - %ld", static_cast<long>(type));
    return std::nullopt;
}

}  // namespace

bool RegistryQueryCommand::Execute(XMLUpdater::v3::AttributeTable& attributes,
                                   XMLUpdater::v3::CSubstitutionManager* substitutor,
                                   std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender>) {
    if (substitutor == nullptr) {
        CORE_LOG(4, L"invalid substitutor");
        return false;
    }
    platform::HKEY root = FindRegistryRootKey(CommandUtils::Attribute(attributes, L"Hive"));
    if (root == nullptr) root = platform::HKEY_LOCAL_MACHINE;
    const auto key = attributes.find(L"Key");
    const auto name = attributes.find(L"Name");
    const auto variable = attributes.find(L"UpdaterVariable");
    if (key == attributes.end() || name == attributes.end() || variable == attributes.end()) {
        CORE_LOG(4, L"Unable to read attributes of %ls command", kName);
        return false;
    }
    // Expanded in place: later readers of the table see the expanded values.
    substitutor->Substitute(key->second);
    substitutor->Substitute(name->second);
    substitutor->Substitute(variable->second);
    std::wstring ignoreError = CommandUtils::Attribute(attributes, L"IgnoreError");
    substitutor->Substitute(ignoreError);

    CRegKey opened;
    const platform::LSTATUS status =
        opened.Open(root, key->second.c_str(), platform::KEY_QUERY_VALUE | GetRegistryView());
    std::optional<std::wstring> value;
    if (status != platform::ERROR_SUCCESS) {
        CORE_LOG(4, L"Unable to RegOpenKeyEx for key '%ls', status: %ld", key->second.c_str(),
                 static_cast<long>(status));
    } else {
        value = ReadValue(opened, name->second);
        if (!value) CORE_LOG(4, L"Failed to query registry for - %ls", name->second.c_str());
    }
    if (value) {
        substitutor->SetVariable(variable->second, *value);
        return true;
    }
    return CommandUtils::ParseBoolAttribute(ignoreError, false);
}

}  // namespace InstallCore
