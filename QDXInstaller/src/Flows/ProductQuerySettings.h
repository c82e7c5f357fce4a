#pragma once

#include <string>

namespace Installer {

// What identifies the product to install; filled from settings at the start of every installation.
struct ProductQuerySettings {
    std::wstring languageId;   // Installer.LanguageID, required
    std::wstring releaseName;  // Product.ReleaseName, required
    std::wstring appId;        // Product.AppID, required
    std::wstring affiliateId;  // Product.AffID (text, else the integer in decimal)
    std::wstring culture;      // Product.Culture

    // The culture when there is one, else the language id.
    const std::wstring& RequestLanguage() const { return culture.empty() ? languageId : culture; }
};

}  // namespace Installer
