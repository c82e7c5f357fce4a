#include "InstallCore/src/DataModel/Settings.h"

#include "platform/text/AsciiText.h"

#include <utility>

namespace InstallCore {
namespace {

template <typename Map>
bool FindIn(const Map& map, const std::string& key, typename Map::mapped_type& value) {
    const auto found = map.find(key);
    if (found == map.end()) return false;
    value = found->second;
    return true;
}

template <typename Map>
bool ReadFrom(const Map& map, std::string&& key, typename Map::mapped_type& value) {
    if (!Settings::NormaliseKey(key)) return false;
    return FindIn(map, key, value);
}

template <typename Map, typename Value>
bool WriteTo(Map& map, std::string&& key, Value&& value) {
    if (!Settings::NormaliseKey(key)) return false;
    map.insert_or_assign(std::move(key), std::forward<Value>(value));
    return true;
}

// A stored key is selected when it contains the prefix anywhere. A prefix without any dot gets one appended
// ("installer" selects "installer.mode" but not "installerx"); the empty prefix becomes ".".
template <typename Map>
bool SelectByPrefix(const Map& map, std::string&& prefix, Map& out) {
    if (!Settings::NormaliseKey(prefix)) return false;
    if (prefix.empty() || (prefix.back() != '.' && prefix.find('.') == std::string::npos)) prefix.push_back('.');
    for (const auto& [key, value] : map) {
        if (key.size() < prefix.size() || key.find(prefix) == std::string::npos) continue;
        if (!out.emplace(key, value).second) return false;
    }
    return !out.empty();
}

}  // namespace

Settings::~Settings() = default;

bool Settings::NormaliseKey(std::string& key) noexcept {
    if (key.find(' ') != std::string::npos) return false;
    platform::FoldAsciiInPlace(key);
    return true;
}

bool Settings::GetDoublesByPrefix(const std::string& prefix, DoubleMap& out) const {
    return GetDoublesByPrefix(std::string(prefix), out);
}
bool Settings::GetDoublesByPrefix(std::string&& prefix, DoubleMap& out) const {
    return SelectByPrefix(doubles_, std::move(prefix), out);
}
bool Settings::GetBoolsByPrefix(const std::string& prefix, BoolMap& out) const {
    return GetBoolsByPrefix(std::string(prefix), out);
}
bool Settings::GetBoolsByPrefix(std::string&& prefix, BoolMap& out) const {
    return SelectByPrefix(bools_, std::move(prefix), out);
}
bool Settings::GetIntsByPrefix(const std::string& prefix, IntMap& out) const {
    return GetIntsByPrefix(std::string(prefix), out);
}
bool Settings::GetIntsByPrefix(std::string&& prefix, IntMap& out) const {
    return SelectByPrefix(ints_, std::move(prefix), out);
}
bool Settings::GetStringsByPrefix(const std::string& prefix, StringMap& out) const {
    return GetStringsByPrefix(std::string(prefix), out);
}
bool Settings::GetStringsByPrefix(std::string&& prefix, StringMap& out) const {
    return SelectByPrefix(strings_, std::move(prefix), out);
}

bool Settings::GetDouble(const std::string& key, double& value) const { return GetDouble(std::string(key), value); }
bool Settings::GetString(const std::string& key, std::wstring& value) const {
    return GetString(std::string(key), value);
}
bool Settings::GetBool(const std::string& key, bool& value) const { return GetBool(std::string(key), value); }
bool Settings::GetInt(const std::string& key, int& value) const { return GetInt(std::string(key), value); }
bool Settings::GetDouble(std::string&& key, double& value) const { return ReadFrom(doubles_, std::move(key), value); }
bool Settings::GetString(std::string&& key, std::wstring& value) const {
    return ReadFrom(strings_, std::move(key), value);
}
bool Settings::GetBool(std::string&& key, bool& value) const { return ReadFrom(bools_, std::move(key), value); }
bool Settings::GetInt(std::string&& key, int& value) const { return ReadFrom(ints_, std::move(key), value); }

bool Settings::SetDouble(const std::string& key, double value) { return SetDouble(std::string(key), value); }
bool Settings::SetString(const std::string& key, const wchar_t* value) {
    return SetString(std::string(key), value);
}
bool Settings::SetString(const std::string& key, std::wstring&& value) {
    return SetString(std::string(key), std::move(value));
}
bool Settings::SetString(const std::string& key, const std::wstring& value) {
    return SetString(std::string(key), value);
}
bool Settings::SetBool(const std::string& key, bool value) { return SetBool(std::string(key), value); }
bool Settings::SetInt(const std::string& key, int value) { return SetInt(std::string(key), value); }
bool Settings::SetDouble(std::string&& key, double value) { return WriteTo(doubles_, std::move(key), value); }
bool Settings::SetString(std::string&& key, const wchar_t* value) {
    // A null text stores the empty string rather than reading through a null pointer.
    return SetString(std::move(key), value == nullptr ? std::wstring() : std::wstring(value));
}
bool Settings::SetString(std::string&& key, std::wstring&& value) {
    return WriteTo(strings_, std::move(key), std::move(value));
}
bool Settings::SetString(std::string&& key, const std::wstring& value) {
    return WriteTo(strings_, std::move(key), value);
}
bool Settings::SetBool(std::string&& key, bool value) { return WriteTo(bools_, std::move(key), value); }
bool Settings::SetInt(std::string&& key, int value) { return WriteTo(ints_, std::move(key), value); }

int Settings::Count() const {
    return static_cast<int>(strings_.size() + doubles_.size() + ints_.size() + bools_.size());
}

void Settings::Clear() {
    strings_.clear();
    doubles_.clear();
    ints_.clear();
    bools_.clear();
}

bool Settings::FindDouble(const std::string& normalisedKey, double& value) const {
    return FindIn(doubles_, normalisedKey, value);
}
bool Settings::FindString(const std::string& normalisedKey, std::wstring& value) const {
    return FindIn(strings_, normalisedKey, value);
}
bool Settings::FindBool(const std::string& normalisedKey, bool& value) const {
    return FindIn(bools_, normalisedKey, value);
}
bool Settings::FindInt(const std::string& normalisedKey, int& value) const {
    return FindIn(ints_, normalisedKey, value);
}

}  // namespace InstallCore
