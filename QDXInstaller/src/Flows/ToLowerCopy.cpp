#include "QDXInstaller/src/Flows/ToLowerCopy.h"

#include "InstallCore/src/Utility/StringUtilities.h"

namespace Installer {

std::wstring ToLowerCopy(const std::wstring& text) {
    std::wstring copy = text;
    InstallCore::LowerCaseWideInPlace(copy);
    return copy;
}

}  // namespace Installer
