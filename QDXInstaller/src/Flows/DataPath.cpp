#include "QDXInstaller/src/Flows/DataPath.h"

#include "platform/text/TextEncoding.h"

#include <algorithm>

namespace Installer {

std::filesystem::path PathFromData(const std::wstring& text) {
    std::wstring native = text;
    std::replace(native.begin(), native.end(), L'\\', L'/');
    return std::filesystem::path(platform::WideToUtf8(native));
}

}  // namespace Installer
