// Feeds arbitrary bytes, as the text of the language map, to its reader. Beyond "no crash": a map that does not
// parse leaves the caller's map as it was, a parsed map holds only entries with a user and a resource language,
// and the culture chosen from it is one of its entries or the English default. What it logs goes to a private
// machine root.
#include "InstallCore/fuzz/ResourceText.h"
#include "InstallCore/src/LanguageSelection/LanguageSelection.h"
#include "platform/testing/FuzzMachineRoot.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using InstallCore::LanguageMap;
using InstallCore::LanguageMapEntry;

constexpr std::uint32_t kSentinelLcid = 0xFFFFFFFF;

bool ChosenFromMap(const LanguageMap& map, std::uint32_t lcid, const std::wstring& culture, bool rightToLeft) {
    if (lcid == 1033 && culture == L"en-us" && !rightToLeft) return true;
    for (const auto& [userLcid, entry] : map) {
        if (entry.resourceLcid == lcid && entry.cultureCode == culture && entry.rightToLeft == rightToLeft) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 16)) return 0;
    (void)platform::testing::FuzzMachineRoot::Path();
    const std::wstring text = InstallCore::fuzzing::ResourceText(data, size);
    InstallCore::LanguageSelection selection;
    LanguageMap map;
    map.emplace(kSentinelLcid, LanguageMapEntry{true, L"sentinel", kSentinelLcid});
    if (!selection.Parse(text, map)) {
        if (map.size() != 1 || map.begin()->second.cultureCode != L"sentinel") std::abort();
        return 0;
    }
    for (const auto& [userLcid, entry] : map) {
        if (userLcid == 0 || entry.resourceLcid == 0) std::abort();
    }
    selection.Map() = map;
    std::uint32_t lcid = 0;
    std::wstring culture;
    bool rightToLeft = false;
    selection.SelectCulture(lcid, culture, rightToLeft);
    if (!ChosenFromMap(map, lcid, culture, rightToLeft)) std::abort();
    return 0;
}
