#include "InstallCore/src/LanguageSelection/LanguageSelection.h"

#include <cwctype>
#include <optional>
#include <vector>

#include "platform/text/WideRapidXml.h"

#include "Integration/core_log.h"
#include "platform/language/UserLanguage.h"

namespace InstallCore {
namespace {

using XmlNode = rapidxml::xml_node<wchar_t>;

constexpr std::uint32_t kDefaultLcid = 1033;
constexpr const wchar_t* kDefaultCulture = L"en-us";
constexpr std::size_t kLocaleNameCapacity = 85;
constexpr std::uint32_t kPrimaryLanguageMask = 0x3FF;

// Leading white space, then decimal digits up to the first other character. No digits, or a value beyond 32
// bits, gives nothing: such an entry is skipped rather than ending the whole map.
std::optional<std::uint32_t> ParseDecimal(const wchar_t* text) {
    if (text == nullptr) return std::nullopt;
    while (*text != L'\0' && std::iswspace(static_cast<wint_t>(*text))) ++text;
    if (*text < L'0' || *text > L'9') return std::nullopt;
    std::uint64_t value = 0;
    for (; *text >= L'0' && *text <= L'9'; ++text) {
        value = value * 10 + static_cast<std::uint64_t>(*text - L'0');
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// A missing attribute counts as 0; an unreadable one as nothing.
std::optional<std::uint32_t> AttributeNumber(const XmlNode& node, const wchar_t* name) {
    const auto* attribute = node.first_attribute(name);
    if (attribute == nullptr) return 0u;
    return ParseDecimal(attribute->value());
}

template <typename Visit>
void VisitFrom(const XmlNode* first, Visit&& visit) {
    for (const XmlNode* node = first; node != nullptr; node = node->next_sibling()) {
        if (node->type() == rapidxml::node_element) visit(*node);
    }
}

bool ReadLcid(const XmlNode& node, std::uint32_t& lcid) {
    const auto value = AttributeNumber(node, L"lcid");
    if (!value) {
        CORE_LOG(4, L"Skip invalid LCID: %ls", node.first_attribute(L"lcid")->value());
        return false;
    }
    if (*value == 0) {
        CORE_LOG(4, L"Skip invalid LCID: %u", 0u);
        return false;
    }
    lcid = *value;
    return true;
}

}  // namespace

bool LanguageSelection::Initialize(const std::wstring& languageMapText) {
    if (!Parse(languageMapText, languageMap_)) return false;
    SelectCulture(lcid_, cultureCode_, rightToLeft_);
    return true;
}

std::wstring LanguageSelection::GetCultureCode(bool& rightToLeft) const {
    rightToLeft = rightToLeft_;
    return cultureCode_;
}

std::uint32_t LanguageSelection::GetLCID() const { return lcid_; }

std::uint32_t LanguageSelection::GetPresentationLCID() const {
    std::uint32_t result = platform::GetUserDefaultUILanguage();
    CORE_LOG(6, L"User default UI LCID: %u", result);
    std::wstring localeName;
    if (platform::GetUserDefaultLocaleName(localeName) && localeName.size() < kLocaleNameCapacity) {
        const std::uint32_t localeLcid = platform::LocaleNameToLCID(localeName);
        CORE_LOG(6, L"User default locale name: %ls, LCID: %u", localeName.c_str(), localeLcid);
        if (localeLcid != 0 && (localeLcid & kPrimaryLanguageMask) == (result & kPrimaryLanguageMask)) {
            result = localeLcid;
        }
    } else {
        // ERROR_NO_DATA: the environment names no regional format.
        CORE_LOG(4, L"Failed to retrieve user default locale name from the system. Error: %u", 232u);
    }
    CORE_LOG(6, L"Use LCID for UI presentation: %u", result);
    return result;
}

bool LanguageSelection::Parse(const std::wstring& languageMapText, LanguageMap& map) const {
    if (languageMapText.empty()) {
        CORE_LOG(4, L"Langmap data is unavailable");
        return false;
    }
    std::vector<wchar_t> buffer(languageMapText.begin(), languageMapText.end());
    buffer.push_back(L'\0');
    wchar_t* start = buffer.data();
    if (*start == L'\uFEFF') ++start;

    rapidxml::xml_document<wchar_t> document;
    try {
        document.parse<0>(start);
    } catch (const rapidxml::parse_error& error) {
        CORE_LOG(4, L"Failed to parse langmap XML. Exception: %hs, at: %d", error.what(),
                 static_cast<int>(error.where<wchar_t>() - buffer.data()));
        return false;
    }

    const XmlNode* root = document.first_node(L"resourceselector");
    if (root == nullptr) {
        CORE_LOG(4, L"Failed to find root node");
        return false;
    }
    const XmlNode* lcidMap = root->first_node(L"lcidmap");
    const XmlNode* resourceMap = root->first_node(L"resourcemap");
    if (lcidMap == nullptr || resourceMap == nullptr) {
        CORE_LOG(4, L"Failed to find either 'lcidmap' or 'resourcemap' node");
        return false;
    }

    std::map<std::uint32_t, std::uint32_t> userLanguages;
    VisitFrom(lcidMap->first_node(L"langmap"), [&](const XmlNode& node) {
        std::uint32_t userLcid = 0;
        if (!ReadLcid(node, userLcid)) return;
        const XmlNode* served = node.first_node(L"corvane");
        if (served == nullptr) {
            CORE_LOG(4, L"Skip invalid XML node error: no 'corvane' child node");
            return;
        }
        const auto resourceLcid = ParseDecimal(served->value());
        if (!resourceLcid) {
            CORE_LOG(4, L"Skip invalid resource LCID for LCID %u: %ls", userLcid, served->value());
            return;
        }
        userLanguages.try_emplace(userLcid, *resourceLcid);
    });

    std::map<std::uint32_t, LanguageMapEntry> cultures;
    VisitFrom(resourceMap->first_node(L"culturecode"), [&](const XmlNode& node) {
        std::uint32_t resourceLcid = 0;
        if (!ReadLcid(node, resourceLcid)) return;
        const auto rtl = AttributeNumber(node, L"rtl");
        if (!rtl) {
            CORE_LOG(4, L"Skip invalid rtl value for LCID %u: %ls", resourceLcid,
                     node.first_attribute(L"rtl")->value());
            return;
        }
        cultures.try_emplace(resourceLcid, LanguageMapEntry{*rtl != 0, std::wstring(node.value()), resourceLcid});
    });

    LanguageMap joined;
    for (const auto& [userLcid, resourceLcid] : userLanguages) {
        const auto culture = cultures.find(resourceLcid);
        if (culture != cultures.end()) joined.emplace(userLcid, culture->second);
    }
    map = std::move(joined);
    return true;
}

void LanguageSelection::SelectCulture(std::uint32_t& lcid, std::wstring& cultureCode, bool& rightToLeft) const {
    lcid = kDefaultLcid;
    cultureCode = kDefaultCulture;
    rightToLeft = false;
    const std::uint32_t presentation = GetPresentationLCID();
    const auto found = languageMap_.find(presentation);
    if (found != languageMap_.end()) {
        lcid = found->second.resourceLcid;
        cultureCode = found->second.cultureCode;
        rightToLeft = found->second.rightToLeft;
    } else {
        CORE_LOG(6, L"No language code mapping for LCID %u", presentation);
    }
    CORE_LOG(6, L"Use language code for UI presentation: %ls (%u) (rtl: %d)", cultureCode.c_str(), lcid,
             rightToLeft ? 1 : 0);
}

}  // namespace InstallCore
