#include "InstallCore/src/UpdateCheck/UpdateResponseParser.h"

#include "InstallCore/src/UpdateCheck/UpdateCheckResult.h"
#include "Integration/core_log.h"
#include "core_tech/redaction.h"

#include "platform/text/WideRapidXml.h"

#include <cstdint>
#include <optional>

namespace InstallCore {
namespace {

using Node = rapidxml::xml_node<wchar_t>;

std::wstring AttributeText(const Node& node, const wchar_t* name) {
    const rapidxml::xml_attribute<wchar_t>* attribute = node.first_attribute(name);
    if (attribute == nullptr) {
        CORE_LOG(log_level_warning, L"Failed to find attribute: %ls", name);
        return {};
    }
    return std::wstring(attribute->value(), attribute->value_size());
}

std::wstring ChildText(const Node& node, const wchar_t* name) {
    const Node* child = node.first_node(name);
    if (child == nullptr) {
        CORE_LOG(log_level_warning, L"Failed to find child node: %ls", name);
        return {};
    }
    return std::wstring(child->value(), child->value_size());
}

// The next element after `node` among its siblings, whatever its name.
const Node* NextElement(const Node* node) {
    for (node = node->next_sibling(); node != nullptr; node = node->next_sibling()) {
        if (node->type() == rapidxml::node_element) return node;
    }
    return nullptr;
}

// A signed decimal number that fits 32 bits; nothing else (no blanks, no other base).
std::optional<std::int32_t> ParseStatus(const std::wstring& text) {
    std::size_t at = 0;
    const bool negative = !text.empty() && text[0] == L'-';
    if (!text.empty() && (text[0] == L'-' || text[0] == L'+')) at = 1;
    if (at == text.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < L'0' || text[at] > L'9') return std::nullopt;
        value = value * 10 + (text[at] - L'0');
        if (value > INT32_MAX + std::int64_t{1}) return std::nullopt;
    }
    value = negative ? -value : value;
    if (value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::wstring InstructionUrl(const std::wstring& root, const std::wstring& name, const std::wstring& version) {
    std::wstring url = root;
    if (url.back() != L'/') url += L'/';
    if (!version.empty()) url += version + L'/';
    return url + name + L".xml";
}

}  // namespace

UpdateResponseParser::UpdateResponseParser(UpdateParameters& requestParameters,
                                           std::vector<std::wstring>& instructionUrls,
                                           UpdateParameters& componentVersions)
    : requestParameters_(requestParameters), instructionUrls_(instructionUrls), componentVersions_(componentVersions) {}

int UpdateResponseParser::Parse(const std::wstring& text) {
    // The parser works in place and needs the terminator.
    std::vector<wchar_t> buffer(text.begin(), text.end());
    buffer.push_back(L'\0');
    rapidxml::xml_document<wchar_t> document;
    try {
        document.parse<0>(buffer.data());
    } catch (const rapidxml::parse_error&) {
        CORE_LOG(log_level_error, L"Failed to parse response: %ls", text.c_str());
        return kInvalidResponse;
    }

    const Node* response = document.first_node(L"productresponse");
    if (response == nullptr) {
        CORE_LOG(log_level_error, L"Failed to find productresponse");
        return kInvalidResponse;
    }
    const std::wstring statusText = AttributeText(*response, L"status");
    if (statusText.empty()) {
        CORE_LOG(log_level_error, L"Empty status value");
        return kInvalidResponse;
    }
    const std::optional<std::int32_t> status = ParseStatus(statusText);
    if (!status) {
        CORE_LOG(log_level_error, L"Invalid status value: %ls", statusText.c_str());
        return kInvalidResponse;
    }
    CORE_LOG(log_level_always, L"Response status = %d", static_cast<int>(*status));
    if (*status == 1) return kNoUpdateOffered;
    if (*status == -1) return kServiceDeclined;
    if (*status != 0) return kRequestNotServed;
    return ParseOffer(*response);
}

int UpdateResponseParser::ParseOffer(const Node& response) {
    CORE_LOG(log_level_always, L"Update is available");
    const Node* packageList = response.first_node(L"pkglist");
    if (packageList == nullptr) {
        CORE_LOG(log_level_error, L"Failed to find pkglist");
        return kInvalidResponse;
    }
    const Node* package = packageList->first_node(L"package");
    if (package == nullptr) {
        CORE_LOG(log_level_error, L"Failed to find package");
        return kInvalidResponse;
    }
    const Node* products = package->first_node(L"products");
    if (products == nullptr) {
        CORE_LOG(log_level_error, L"Failed to find products");
        return kInvalidResponse;
    }
    const std::wstring releaseName = AttributeText(*products, L"relname");
    const std::wstring releaseVersion = AttributeText(*products, L"relver");
    if (releaseName.empty() || releaseVersion.empty()) {
        CORE_LOG(log_level_error, L"Empty products release value");
        return kInvalidResponse;
    }
    requestParameters_[L"relname"] = releaseName;
    requestParameters_[L"relver"] = releaseVersion;
    if (!ParseProducts(*products)) {
        CORE_LOG(log_level_error, L"Failed to parse products node");
        return kInvalidResponse;
    }

    const Node* partner = package->first_node(L"partner");
    if (partner == nullptr) {
        CORE_LOG(log_level_warning, L"partner not found");
    } else {
        const std::wstring partnerName = AttributeText(*partner, L"relname");
        const std::wstring partnerVersion = AttributeText(*partner, L"relver");
        if (partnerName.empty() || partnerVersion.empty()) {
            CORE_LOG(log_level_warning, L"Empty partner release value");
        } else {
            requestParameters_[L"pt_relname"] = partnerName;
            requestParameters_[L"pt_relver"] = partnerVersion;
            if (!ParseProducts(*partner)) {
                CORE_LOG(log_level_error, L"Failed to parse partner node");
                return kInvalidResponse;
            }
        }
    }
    return instructionUrls_.empty() ? kNoUpdateOffered : kUpdateOffered;
}

bool UpdateResponseParser::ParseProducts(const Node& node) {
    for (const Node* product = node.first_node(L"product"); product != nullptr; product = NextElement(product)) {
        if (!ParseCatalogList(*product)) return false;
        const Node* localization = product->first_node(L"l10n");
        if (localization == nullptr) {
            CORE_LOG(log_level_warning, L"l10n not found");
            continue;
        }
        const Node* language = localization->first_node(L"language");
        if (language == nullptr) {
            CORE_LOG(log_level_warning, L"language not found");
            continue;
        }
        if (!ParseCatalogList(*language)) return false;
    }
    return true;
}

bool UpdateResponseParser::ParseCatalogList(const Node& element) {
    const Node* catalogList = element.first_node(L"catlist");
    if (catalogList == nullptr) {
        CORE_LOG(log_level_warning, L"catlist not found");
        return true;
    }
    for (const Node* catalog = catalogList->first_node(L"catalog"); catalog != nullptr;
         catalog = NextElement(catalog)) {
        const std::wstring root = ChildText(*catalog, L"caturlroot");
        const std::wstring name = ChildText(*catalog, L"name");
        if (root.empty() || name.empty()) {
            CORE_LOG(log_level_error, L"Empty caturlroot or name");
            return false;
        }
        const std::wstring version = ChildText(*catalog, L"version");
        const std::wstring url = InstructionUrl(root, name, version);
        CORE_LOG(log_level_verbose, L"Adding catalog to install list: %ls", core_tech::v1::loggable_url(url).c_str());
        instructionUrls_.push_back(url);
        CORE_LOG(log_level_verbose, L"Adding component %ls version %ls", name.c_str(), version.c_str());
        componentVersions_[name] = version;
    }
    return true;
}

}  // namespace InstallCore
