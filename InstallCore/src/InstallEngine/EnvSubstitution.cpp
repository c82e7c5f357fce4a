#include "InstallCore/src/InstallEngine/EnvSubstitution.h"

#include "platform/EnvironmentVariables.h"
#include "platform/TextEncoding.h"

#include <optional>

namespace InstallCore {

std::wstring EnvSubstitution::Substitute(const std::wstring& arguments, XMLUpdater::v3::CSubstitutionManager*) {
    const std::string name = platform::WideToUtf8(arguments);
    // A name with '=' or NUL can name no variable.
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) return {};
    const std::optional<std::string> value = platform::ReadEnvironmentVariable(name.c_str());
    if (!value) return {};
    // The text up to its first NUL, as a fixed buffer would hold it.
    return platform::Utf8ToWide(value->substr(0, value->find('\0')));
}

}  // namespace InstallCore
