/*
 * Builds the lists of accepted signer names and root thumbprints from compiled-in defaults, then
 * lets two registry values replace them, each list on its own. A registry read ends as absent,
 * unusable or found: absent keeps the default list, unusable empties it. Names and roots are
 * gathered in local vectors and moved into the result only after the whole value has passed, so
 * one bad entry never leaves a partial list. When the key exists but cannot be opened, or when
 * something throws, both lists come back empty.
 */
#include "XmlUpdater/Trust/TrustSettings.h"

#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/Generated/TrustDefaults.h"
#include "core-tech-mini/Registry/CRegKey.h"
#include "core_tech/error_report.h"

#include <algorithm>
#include <iterator>
#include <optional>

namespace XMLUpdater::v3::NTrust {
namespace {

constexpr const wchar_t* kSource = L"TrustSettings";
constexpr const wchar_t* kFunction = L"XMLUpdater::v3::NTrust::LoadTrustSettings";

// Absent and Unusable stay apart because the loader treats them in opposite ways: the first keeps
// the built-in list, the second clears it.
enum class Read { Absent, Unusable, Found };

// The strings of a REG_MULTI_SZ value, empty entries dropped.
Read ReadMultiString(CoreTech_mini::CRegKey& key, const wchar_t* name, std::vector<std::wstring>& entries) {
    platform::DWORD chars = 0;
    platform::LSTATUS status = key.QueryMultiStringValue(name, nullptr, &chars);
    if (status == platform::ERROR_FILE_NOT_FOUND) return Read::Absent;
    // One character and its terminator already take two, so a smaller count cannot hold an entry.
    if (status != platform::ERROR_SUCCESS || chars < 2) return Read::Unusable;
    std::vector<wchar_t> buffer(chars);
    status = key.QueryMultiStringValue(name, buffer.data(), &chars);
    // Every failure of the second call is Unusable, even "not found" for a value deleted since the
    // first call.
    if (status != platform::ERROR_SUCCESS) return Read::Unusable;
    // The walk stops at the first empty string: "a\0bc\0\0" gives "a" and "bc". A value that
    // starts with a terminator gives no entries but is still Found, so callers must test for an
    // empty list themselves.
    for (auto at = buffer.begin(); at < buffer.end() && *at != L'\0';) {
        const auto end = std::find(at, buffer.end(), L'\0');
        entries.emplace_back(at, end);
        // A last string without a terminator ends at the buffer's end; stepping one further would
        // put the iterator out of range.
        at = end + (end != buffer.end() ? 1 : 0);
    }
    return Read::Found;
}

int HexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// Takes exactly 40 hex digits in either case, with no spaces or separators. Each pair makes one
// byte, high digit first: "Fa" is 15 * 16 + 10 = 250.
std::optional<Thumbprint> ParseThumbprint(const std::wstring& text) {
    Thumbprint thumbprint{};
    if (text.size() != thumbprint.size() * 2) return std::nullopt;
    for (std::size_t i = 0; i < thumbprint.size(); ++i) {
        const int high = HexDigit(text[2 * i]);
        const int low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        thumbprint[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return thumbprint;
}

}  // namespace

TrustSettings BuiltInTrustSettings() {
    TrustSettings settings;
    settings.signerNames.emplace_back(generated::kBuildSignerName);
    Thumbprint root{};
    // The copy has no bound of its own, so the generated array must not be longer than the 20
    // bytes of a Thumbprint.
    std::copy(std::begin(generated::kBuildRootThumbprint), std::end(generated::kBuildRootThumbprint), root.begin());
    settings.rootThumbprints.push_back(root);
    return settings;
}

TrustSettings LoadTrustSettings() noexcept {
    try {
        TrustSettings settings = BuiltInTrustSettings();
        CoreTech_mini::CRegKey key;
        const platform::LSTATUS opened =
            key.Open(platform::HKEY_LOCAL_MACHINE, kTrustSettingKey, platform::KEY_QUERY_VALUE);
        if (opened == platform::ERROR_FILE_NOT_FOUND) return settings;
        // A missing key means nothing was configured. After any other failure it is unknown what
        // was configured, so the defaults must not stand in for it.
        if (opened != platform::ERROR_SUCCESS) {
            XMLUPDATER_LOG(1, kSource, kFunction, L"Unable to read the file trust settings (%d)", static_cast<int>(opened));
            return {};
        }

        std::vector<std::wstring> names;
        const Read namesRead = ReadMultiString(key, kSignerNamesValue, names);
        if (namesRead == Read::Found && !names.empty() && names.size() <= kMaxSignerNames) {
            settings.signerNames = std::move(names);
        } else if (namesRead != Read::Absent) {
            // Also reached by a value that was found but holds no names or more than five. The
            // list must be cleared here because it still holds the built-in name.
            XMLUPDATER_LOG(1, kSource, kFunction, L"The setting %s is not a list of one to %u names",
                           kSignerNamesValue, static_cast<unsigned>(kMaxSignerNames));
            settings.signerNames.clear();
        }

        std::vector<std::wstring> texts;
        const Read rootsRead = ReadMultiString(key, kRootThumbprintsValue, texts);
        if (rootsRead == Read::Found) {
            std::vector<Thumbprint> roots;
            for (const auto& text : texts) {
                const auto thumbprint = ParseThumbprint(text);
                // Stopping at a bad entry leaves roots shorter than texts, which the size
                // comparison below detects: with the second of three entries bad, it compares 1
                // with 3.
                if (!thumbprint) break;
                roots.push_back(*thumbprint);
            }
            const bool usable = !texts.empty() && roots.size() == texts.size() && roots.size() <= kMaxRootThumbprints;
            settings.rootThumbprints = usable ? std::move(roots) : std::vector<Thumbprint>{};
            if (!usable) {
                XMLUPDATER_LOG(1, kSource, kFunction,
                               L"The setting %s is not a list of one to %u SHA-1 thumbprints in hex",
                               kRootThumbprintsValue, static_cast<unsigned>(kMaxRootThumbprints));
            }
        } else if (rootsRead == Read::Unusable) {
            XMLUPDATER_LOG(1, kSource, kFunction,
                           L"The setting %s is not a list of one to %u SHA-1 thumbprints in hex",
                           kRootThumbprintsValue, static_cast<unsigned>(kMaxRootThumbprints));
            settings.rootThumbprints.clear();
        }
        return settings;
    } catch (...) {
        XMLUPDATER_LOG(1, kSource, kFunction, L"The trust settings could not be read; no signer is accepted: %s",
                       core_tech::v1::describe_current_exception().c_str());
        return {};
    }
}

}  // namespace XMLUpdater::v3::NTrust
