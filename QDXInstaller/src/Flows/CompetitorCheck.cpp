#include "QDXInstaller/src/Flows/CompetitorCheck.h"

#include "Integration/core_log.h"
#include "platform/text/AsciiText.h"
#include "platform/text/WideRapidXml.h"

#include <regex>
#include <vector>

namespace Installer {
namespace {

using XmlNode = rapidxml::xml_node<wchar_t>;
using XmlAttribute = rapidxml::xml_attribute<wchar_t>;

// The same lower-casing as the installed-programs map applies to its keys.
std::wstring LowerClassicCopy(const wchar_t* text, std::size_t size) {
    return platform::FoldedAscii(std::wstring_view(text, size));
}

// The key of the first installed program the row names, or the end of the map.
InstallCore::InstalledApps::iterator FindRow(InstallCore::InstalledApps& installed, const XmlAttribute& attribute,
                                             bool isPattern) {
    const std::wstring value = LowerClassicCopy(attribute.value(), attribute.value_size());
    if (value.empty()) return installed.end();
    if (!isPattern) return installed.find(value);
    std::wregex pattern;
    try {
        pattern.assign(value, std::regex::ECMAScript);
    } catch (const std::regex_error& error) {
        // One bad row must not end the run: it matches nothing.
        CORE_LOG(4, L"Invalid name_pattern ignored: %ls. Error: %hs", value.c_str(), error.what());
        return installed.end();
    }
    for (auto it = installed.begin(); it != installed.end(); ++it) {
        try {
            if (std::regex_match(it->first, pattern)) return it;
        } catch (const std::regex_error& error) {
            CORE_LOG(4, L"Invalid name_pattern ignored: %ls. Error: %hs", value.c_str(), error.what());
            return installed.end();
        }
    }
    return installed.end();
}

}  // namespace

CompetitorCheck::CompetitorCheck(const InstallCore::ResourceManager& resources) : resources_(resources) {}

const FoundProducts& CompetitorCheck::GetFoundProducts() const { return found_; }

bool CompetitorCheck::Check(InstallCore::AppsAndFeatures& installedPrograms) {
    InstallCore::InstalledApps installed;
    if (installedPrograms.ReadAllUninstallKeys(installed)) {
        std::wstring text;
        if (LoadDetections(text)) FindCompetitors(text, installed);
    }
    return found_.empty();
}

bool CompetitorCheck::LoadDetections(std::wstring& text) const {
    if (!resources_.GetText(kDetectionsResource, text)) {
        CORE_LOG(4, L"Failed to get incompatible products");
        return false;
    }
    return true;
}

void CompetitorCheck::FindCompetitors(std::wstring& text, InstallCore::InstalledApps& installed) {
    // RapidXML parses in place and needs a terminated, writable buffer.
    std::vector<wchar_t> buffer(text.begin(), text.end());
    buffer.push_back(L'\0');
    wchar_t* start = buffer.data();
    if (*start == L'\xFEFF') ++start;
    rapidxml::xml_document<wchar_t> document;
    try {
        document.parse<0>(start);
    } catch (const rapidxml::parse_error& error) {
        CORE_LOG(4, L"Failed to parse detections.xml. Error: %hs", error.what());
        return;
    }
    CORE_LOG(1, L"Searching for 3rd party products");
    const XmlNode* root = document.first_node(L"Competitors");
    if (root == nullptr) {
        CORE_LOG(4, L"Failed to find root node");
        return;
    }
    for (const XmlNode* node = root->first_node(L"Product"); node != nullptr; node = node->next_sibling()) {
        const XmlAttribute* attribute = node->first_attribute(L"name");
        const bool isPattern = attribute == nullptr;
        if (isPattern) attribute = node->first_attribute(L"name_pattern");
        if (attribute == nullptr) {
            CORE_LOG(4, L"Product XML node error: no 'name' or 'name_pattern' attribute");
            continue;
        }
        const auto match = FindRow(installed, *attribute, isPattern);
        if (match == installed.end()) continue;
        CORE_LOG(6, L"Found Antivirus product: %ls", match->first.c_str());
        // Taken out of the installed list so that no later row counts the same program again.
        found_.insert(installed.extract(match));
    }
    CORE_LOG(1, L"Number of incompatible 3rd-party products found: %zu", found_.size());
}

}  // namespace Installer
