#include "InstallCore/src/UIFramework/PageAccessPolicy.h"

#include "platform/text/AsciiText.h"

#include <string_view>

namespace InstallCore {
namespace {

using Access = PageAccessPolicy::Access;

// The one list of what the page may do. Writes are a subset of reads: a setting the page may set, it may read.
constexpr PageAccessPolicy::Rule kRules[] = {
    // Page events: the EULA answer, the page-driven flow's requests and the page's telemetry.
    {Access::TriggerEvent, L"UI.EULA.Accepted"},
    {Access::TriggerEvent, L"Flow.*"},
    {Access::TriggerEvent, L"Telemetry.WebView.*"},
    // Progress and outcomes the page shows: checks, installation, over-install, migration, clean-up.
    {Access::SubscribeEvent, L"Precheck.Progress.Update"},
    {Access::SubscribeEvent, L"OS.Check.*"},
    {Access::SubscribeEvent, L"Internal.Product.Check.*"},
    {Access::SubscribeEvent, L"External.Product.Check.*"},
    {Access::SubscribeEvent, L"Install.*"},
    {Access::SubscribeEvent, L"OverInstall.*"},
    {Access::SubscribeEvent, L"UninstallZRT.*"},
    {Access::SubscribeEvent, L"Cleanup.*"},
    // Settings the page's screens choose.
    {Access::WriteSetting, L"Installer.ActiveScreen"},
    {Access::WriteSetting, L"Product.EULAVersion"},
    {Access::WriteSetting, L"Installer.DesktopShortcut"},
    // Settings the page's screens read to decide what to show.
    {Access::ReadSetting, L"Installer.ActiveScreen"},
    {Access::ReadSetting, L"Product.EULAVersion"},
    {Access::ReadSetting, L"Installer.DesktopShortcut"},
    {Access::ReadSetting, L"UI.ShowEULA"},
    {Access::ReadSetting, L"Installer.PotentialQdxOverinstall"},
    {Access::ReadSetting, L"Installer.DisplayDirectionRtl"},
    // Where the installer writes its log, which the failure screen names.
    {Access::ReadSetting, L"Installer.LogFolder"},
    // The page picks its own texts by the display culture the installer settled on.
    {Access::ReadSetting, L"Installer.DisplayCulture"},
};

bool Matches(std::wstring_view pattern, std::wstring_view name) {
    if (!pattern.empty() && pattern.back() == L'*') {
        const std::wstring_view prefix = pattern.substr(0, pattern.size() - 1);
        // The prefix alone names no event: "Flow." is not a page event.
        return name.size() > prefix.size() && platform::EqualsIgnoringAsciiCase(prefix, name.substr(0, prefix.size()));
    }
    return platform::EqualsIgnoringAsciiCase(pattern, name);
}

}  // namespace

std::span<const PageAccessPolicy::Rule> PageAccessPolicy::Rules() { return kRules; }

bool PageAccessPolicy::IsAllowed(Access access, const std::wstring& name) {
    // A NUL inside the name would be cut off by the managers' narrow names.
    if (name.find(L'\0') != std::wstring::npos) return false;
    for (const Rule& rule : kRules) {
        if (rule.access == access && Matches(rule.pattern, name)) return true;
    }
    return false;
}

}  // namespace InstallCore
