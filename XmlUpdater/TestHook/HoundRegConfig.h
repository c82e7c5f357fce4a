#pragma once

#include <map>
#include <string>

namespace XMLUpdater::v3 {

// The test hook's configuration: every string value of HKLM "SOFTWARE\ZADozudov" (default view), by name.
class CHoundRegConfig {
public:
    static std::map<std::wstring, std::wstring> GetArgsMap();
    // The text the hook's Initialize receives: {NAME='VALUE', NAME='VALUE'} in the map's order.
    static std::wstring ArgumentsText(const std::map<std::wstring, std::wstring>& arguments);
};

inline constexpr const wchar_t* kHoundRegistryKey = L"SOFTWARE\\ZADozudov";
inline constexpr const wchar_t* kHoundPathValue = L"path";

}  // namespace XMLUpdater::v3
