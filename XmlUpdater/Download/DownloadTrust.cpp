#include "XmlUpdater/Download/DownloadTrust.h"

#include "platform/Registry.h"
#include "platform/TextEncoding.h"

#include <string>
#include <vector>

namespace XMLUpdater::v3 {

std::optional<std::filesystem::path> TrustedCaFile() noexcept {
    try {
        platform::HKEY key = nullptr;
        if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kDownloadSettingsKey, 0, platform::KEY_QUERY_VALUE,
                                   &key) != platform::ERROR_SUCCESS) {
            return std::nullopt;
        }
        platform::DWORD type = 0;
        platform::DWORD size = 0;
        platform::LSTATUS status = platform::RegQueryValueEx(key, kTrustedCaFileValue, nullptr, &type, nullptr, &size);
        std::vector<std::uint8_t> data(size);
        if (status == platform::ERROR_SUCCESS && type == platform::REG_SZ && size > 0) {
            status = platform::RegQueryValueEx(key, kTrustedCaFileValue, nullptr, &type, data.data(), &size);
        }
        platform::RegCloseKey(key);
        if (status != platform::ERROR_SUCCESS || type != platform::REG_SZ || size == 0) return std::nullopt;
        std::wstring text = platform::Utf16LeBytesToWide(data.data(), size);
        while (!text.empty() && text.back() == L'\0') text.pop_back();
        if (text.empty()) return std::nullopt;
        return std::filesystem::path(platform::WideToUtf8(text));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace XMLUpdater::v3
