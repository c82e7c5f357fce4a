#include "InstallCore/src/DataModel/ResourceManager.h"

#include <exception>
#include <mutex>
#include <regex>
#include <utility>

#include "InstallCore/src/Utility/FileSystem/TextConversion.h"
#include "InstallCore/src/Utility/JSONParser.h"
#include "platform/text/AsciiText.h"
#include "Integration/core_log.h"
#include "platform/text/TextEncoding.h"

namespace InstallCore {
namespace {

constexpr auto kWhitelistGrammar = std::regex_constants::egrep | std::regex_constants::icase;

// A stored filter that does not compile (only a direct SetOverlayFilter can store one), or a match the regex
// engine gives up on, serves nothing: a whitelist only ever narrows what an archive may serve.
bool WhitelistMatches(const std::wstring& whitelist, const std::wstring& path) {
    try {
        const std::wregex expression(whitelist, kWhitelistGrammar);
        return std::regex_match(path, expression);
    } catch (const std::regex_error& error) {
        CORE_LOG(4, L"Whitelist can't be applied to %ls. Error: %hs", path.c_str(), error.what());
        return false;
    }
}

}  // namespace

bool ResourceManager::AddOverlayWithWhitelist(const std::wstring& path, const std::wstring& whitelist, int& id) {
    return AddOverlayWithWhitelist(std::wstring(path), std::wstring(whitelist), id);
}

bool ResourceManager::AddOverlayWithWhitelist(std::wstring&& path, std::wstring&& whitelist, int& id) {
    if (whitelist.empty()) return false;
    try {
        const std::wregex expression(whitelist, kWhitelistGrammar);
    } catch (const std::regex_error& error) {
        CORE_LOG(4, L"Whitelist isn't valid regex expression. Error: %hs", error.what());
        return false;
    }
    int newId = 0;
    if (!AddOverlay(std::move(path), newId)) return false;
    SetOverlayFilter(newId, std::move(whitelist));
    id = newId;
    return true;
}

bool ResourceManager::AddOverlay(const std::wstring& path, int& id) { return AddOverlay(std::wstring(path), id); }

bool ResourceManager::AddOverlay(std::wstring&& path, int& id) {
    Orlix::Internal::v2::ZEBFile archive;
    if (!Orlix::Internal::v2::LoadZEBFile(path, archive)) return false;  // the reader logged why
    return Base::AddOverlay(std::move(path), std::move(archive), id);
}

bool ResourceManager::AddOverlay(const std::wstring& path) {
    int ignored = 0;
    return AddOverlay(std::wstring(path), ignored);
}

bool ResourceManager::AddOverlay(std::wstring&& path) {
    int ignored = 0;
    return AddOverlay(std::move(path), ignored);
}

bool ResourceManager::GetString(const std::wstring& id, std::wstring& text) const {
    return GetString(std::wstring(id), text);
}

bool ResourceManager::GetString(std::wstring&& id, std::wstring& text) const {
    platform::FoldAsciiInPlace(id);
    std::shared_lock lock(stringsLock_);
    const auto found = strings_.find(id);
    if (found == strings_.end()) return false;
    text = found->second;
    return true;
}

bool ResourceManager::SetString(const std::wstring& id, const std::wstring& text) {
    return SetString(std::wstring(id), std::wstring(text));
}

bool ResourceManager::SetString(const std::wstring& id, std::wstring&& text) {
    return SetString(std::wstring(id), std::move(text));
}

bool ResourceManager::SetString(std::wstring&& id, const std::wstring& text) {
    return SetString(std::move(id), std::wstring(text));
}

bool ResourceManager::SetString(std::wstring&& id, std::wstring&& text) {
    platform::FoldAsciiInPlace(id);
    std::unique_lock lock(stringsLock_);
    strings_.insert_or_assign(std::move(id), std::move(text));
    return true;
}

bool ResourceManager::GetFile(const std::wstring& path, const std::uint8_t*& data, std::uint32_t& size) const {
    return GetFile(std::wstring(path), data, size);
}

bool ResourceManager::GetFile(std::wstring&& path, const std::uint8_t*& data, std::uint32_t& size) const {
    return VisitNewestFirst([&](int id, const Orlix::Internal::v2::ZEBFile& archive, const std::wstring* whitelist) {
        if (whitelist != nullptr && !WhitelistMatches(*whitelist, path)) {
            CORE_LOG(2,
                     L"A file from overlay %d was requested which was not whitelisted, with whitelist ERE regular "
                     L"expression: %ls. Checking next overlay...",
                     id, whitelist->c_str());
            return false;
        }
        const std::uint8_t* found = nullptr;
        std::uint32_t foundSize = 0;
        if (!archive.GetFile(path, found, foundSize)) return false;
        data = found;
        size = foundSize;
        return true;
    });
}

bool ResourceManager::GetText(const std::wstring& path, std::wstring& text) const {
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    if (!GetFile(path, data, size)) return false;
    try {
        if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
            text = platform::Utf16LeBytesToWide(data + 2, size - 2);
            return true;
        }
        std::uint32_t skip = 0;
        if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) skip = 3;
        text = Utf8ToWide(std::string(reinterpret_cast<const char*>(data) + skip, size - skip));
        return true;
    } catch (const std::exception&) {
        CORE_LOG(4, L"Unsupported text file encoding: %ls", path.c_str());
        return false;
    }
}

bool ResourceManager::LoadStrings(const std::wstring& path) {
    std::wstring text;
    if (!GetText(path, text)) {
        CORE_LOG(4, L"Failed to get file for resource %ls", path.c_str());
        return false;
    }
    JSONParser parser;
    if (!parser.Parse(text)) {
        CORE_LOG(4, L"Failed to parse json from: %ls", path.c_str());
        return false;
    }
    std::unordered_map<std::wstring, std::wstring> strings;
    if (!parser.ToMap(strings) || strings.empty()) {
        CORE_LOG(6, L"No string in resource file %ls", path.c_str());
        return false;
    }
    for (auto& [id, value] : strings) SetString(std::wstring(id), std::move(value));
    return true;
}

}  // namespace InstallCore
