#pragma once

#include <cstdint>
#include <string>

namespace Installer {

// One row of the platform culture table: the platform culture, the LCID of its resource language and the
// install language handed to the product.
struct PlatformCultureRow {
    const wchar_t* platformCulture;
    std::uint32_t lcid;
    const wchar_t* installLanguage;
};

class PlatformCultureTable {
public:
    // The install language of the row with this LCID; "en-gb" for 1058, which has no row; empty otherwise.
    static std::wstring InstallLanguageForLcid(std::uint32_t lcid);
    // The platform culture of the row whose install language is exactly `installLanguage`; empty when none.
    static std::wstring PlatformCultureForInstallLanguage(const std::wstring& installLanguage);
};

}  // namespace Installer
