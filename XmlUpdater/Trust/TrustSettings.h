#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Whom the engine's own file trust check accepts: the signer names (exact, case-sensitive simple display names)
// and the SHA-1 thumbprints of the roots a signer's chain may end at. Machine settings under
// HKLM "SOFTWARE\Corvane\XMLUpdater": "TrustedSignerNames" (REG_MULTI_SZ, at most five names) and
// "TrustedRootThumbprints" (REG_MULTI_SZ, at most seven entries of 40 hex digits). An absent value means the
// build's own chain; a value that is present but unusable accepts nothing (no fall-back to the defaults).
namespace XMLUpdater::v3::NTrust {

inline constexpr const wchar_t* kTrustSettingKey = L"SOFTWARE\\Corvane\\XMLUpdater";
inline constexpr const wchar_t* kSignerNamesValue = L"TrustedSignerNames";
inline constexpr const wchar_t* kRootThumbprintsValue = L"TrustedRootThumbprints";
inline constexpr std::size_t kMaxSignerNames = 5;
inline constexpr std::size_t kMaxRootThumbprints = 7;

using Thumbprint = std::array<std::uint8_t, 20>;

struct TrustSettings {
    std::vector<std::wstring> signerNames;
    std::vector<Thumbprint> rootThumbprints;
};

// The build's maker name and root.
TrustSettings BuiltInTrustSettings();

// The machine settings over the built-in ones.
TrustSettings LoadTrustSettings() noexcept;

}  // namespace XMLUpdater::v3::NTrust
