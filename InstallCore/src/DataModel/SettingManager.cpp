#include "InstallCore/src/DataModel/SettingManager.h"

#include <mutex>
#include <utility>

namespace InstallCore {

SettingManager::SettingManager(SettingParser& parser) : parser_(parser) {}

SettingManager::~SettingManager() {
    Uninitialize();
}

bool SettingManager::OnInitialize() {
    return parser_.IsInitialized();
}

void SettingManager::OnUninitialize() {
    std::unique_lock topLayerLock(topLayerLock_);
    topLayer_.Clear();
    ClearOverlays();
}

// --- Overlays ---

bool SettingManager::AddOverlayFromStream(const std::wstring& name, std::istream& stream) {
    int id = 0;
    return AddOverlayFromStream(std::wstring(name), stream, id);
}
bool SettingManager::AddOverlayFromStream(std::wstring&& name, std::istream& stream) {
    int id = 0;
    return AddOverlayFromStream(std::move(name), stream, id);
}
bool SettingManager::AddOverlayFromStream(const std::wstring& name, std::istream& stream, int& id) {
    return AddOverlayFromStream(std::wstring(name), stream, id);
}
bool SettingManager::AddOverlayFromStream(std::wstring&& name, std::istream& stream, int& id) {
    Settings parsed;
    if (!parser_.ParseStream(stream, parsed) || parsed.Count() == 0) return false;
    return AddOverlay(std::move(name), std::move(parsed), id);
}

bool SettingManager::AddOverlayFromFile(const std::wstring& path, int& id) {
    return AddOverlayFromFile(std::wstring(path), id);
}
bool SettingManager::AddOverlayFromFile(std::wstring&& path, int& id) {
    Settings parsed;
    if (!parser_.ParseFile(path, parsed)) return false;
    return AddOverlay(std::move(path), std::move(parsed), id);
}
bool SettingManager::AddOverlayFromFile(const std::wstring& path) {
    int id = 0;
    return AddOverlayFromFile(std::wstring(path), id);
}
bool SettingManager::AddOverlayFromFile(std::wstring&& path) {
    int id = 0;
    return AddOverlayFromFile(std::move(path), id);
}

// --- Reads ---

template <typename Value, typename Find>
bool SettingManager::LayeredRead(std::string& key, Value& value, Find find) const {
    if (!Settings::NormaliseKey(key)) return false;
    {
        std::shared_lock topLayerLock(topLayerLock_);
        if ((topLayer_.*find)(key, value)) return true;
    }
    return VisitNewestFirst(
        [&](int, const Settings& overlay, const std::wstring*) { return (overlay.*find)(key, value); });
}

template <typename Map, typename Select>
bool SettingManager::LayeredPrefixRead(std::string& prefix, Map& out, Select select) const {
    platform::FoldAsciiInPlace(prefix);
    {
        std::shared_lock topLayerLock(topLayerLock_);
        if ((topLayer_.*select)(prefix, out)) return true;
    }
    return VisitNewestFirst(
        [&](int, const Settings& overlay, const std::wstring*) { return (overlay.*select)(prefix, out); });
}

template <typename Value, typename Find>
bool SettingManager::OverlayRead(int id, std::string& key, Value& value, Find find) const {
    return VisitOverlay(id, [&](const Settings& overlay) {
        return Settings::NormaliseKey(key) && (overlay.*find)(key, value);
    });
}

bool SettingManager::GetDoubleFromOverlay(int id, const std::string& key, double& value) const {
    return GetDoubleFromOverlay(id, std::string(key), value);
}
bool SettingManager::GetDoubleFromOverlay(int id, std::string&& key, double& value) const {
    return OverlayRead(id, key, value, &Settings::FindDouble);
}
bool SettingManager::GetStringFromOverlay(int id, const std::string& key, std::wstring& value) const {
    return GetStringFromOverlay(id, std::string(key), value);
}
bool SettingManager::GetStringFromOverlay(int id, std::string&& key, std::wstring& value) const {
    return OverlayRead(id, key, value, &Settings::FindString);
}
bool SettingManager::GetBoolFromOverlay(int id, const std::string& key, bool& value) const {
    return GetBoolFromOverlay(id, std::string(key), value);
}
bool SettingManager::GetBoolFromOverlay(int id, std::string&& key, bool& value) const {
    return OverlayRead(id, key, value, &Settings::FindBool);
}
bool SettingManager::GetIntFromOverlay(int id, const std::string& key, int& value) const {
    return GetIntFromOverlay(id, std::string(key), value);
}
bool SettingManager::GetIntFromOverlay(int id, std::string&& key, int& value) const {
    return OverlayRead(id, key, value, &Settings::FindInt);
}

bool SettingManager::GetDouble(const std::string& key, double& value) const {
    return GetDouble(std::string(key), value);
}
bool SettingManager::GetDouble(std::string&& key, double& value) const {
    return LayeredRead(key, value, &Settings::FindDouble);
}
bool SettingManager::GetString(const std::string& key, std::wstring& value) const {
    return GetString(std::string(key), value);
}
bool SettingManager::GetString(std::string&& key, std::wstring& value) const {
    return LayeredRead(key, value, &Settings::FindString);
}
bool SettingManager::GetBool(const std::string& key, bool& value) const {
    return GetBool(std::string(key), value);
}
bool SettingManager::GetBool(std::string&& key, bool& value) const {
    return LayeredRead(key, value, &Settings::FindBool);
}
bool SettingManager::GetInt(const std::string& key, int& value) const {
    return GetInt(std::string(key), value);
}
bool SettingManager::GetInt(std::string&& key, int& value) const {
    return LayeredRead(key, value, &Settings::FindInt);
}

// The stores' const& selections are named explicitly: the overload set also holds the && variants.
using SelectBools = bool (Settings::*)(const std::string&, Settings::BoolMap&) const;
using SelectInts = bool (Settings::*)(const std::string&, Settings::IntMap&) const;
using SelectDoubles = bool (Settings::*)(const std::string&, Settings::DoubleMap&) const;
using SelectStrings = bool (Settings::*)(const std::string&, Settings::StringMap&) const;

bool SettingManager::GetBoolsByPrefix(std::string&& prefix, BoolMap& out) const {
    return LayeredPrefixRead(prefix, out, static_cast<SelectBools>(&Settings::GetBoolsByPrefix));
}
bool SettingManager::GetBoolsByPrefix(const std::string& prefix, BoolMap& out) const {
    return GetBoolsByPrefix(std::string(prefix), out);
}
bool SettingManager::GetIntsByPrefix(std::string&& prefix, IntMap& out) const {
    return LayeredPrefixRead(prefix, out, static_cast<SelectInts>(&Settings::GetIntsByPrefix));
}
bool SettingManager::GetIntsByPrefix(const std::string& prefix, IntMap& out) const {
    return GetIntsByPrefix(std::string(prefix), out);
}
bool SettingManager::GetDoublesByPrefix(std::string&& prefix, DoubleMap& out) const {
    return LayeredPrefixRead(prefix, out, static_cast<SelectDoubles>(&Settings::GetDoublesByPrefix));
}
bool SettingManager::GetDoublesByPrefix(const std::string& prefix, DoubleMap& out) const {
    return GetDoublesByPrefix(std::string(prefix), out);
}
bool SettingManager::GetStringsByPrefix(std::string&& prefix, StringMap& out) const {
    return LayeredPrefixRead(prefix, out, static_cast<SelectStrings>(&Settings::GetStringsByPrefix));
}
bool SettingManager::GetStringsByPrefix(const std::string& prefix, StringMap& out) const {
    return GetStringsByPrefix(std::string(prefix), out);
}

// --- Writes (top layer only) ---

template <typename Write>
bool SettingManager::TopLayerWrite(std::string& key, Write write) {
    platform::FoldAsciiInPlace(key);
    std::unique_lock topLayerLock(topLayerLock_);
    return write(topLayer_, std::move(key));
}

bool SettingManager::SetString(const std::string& key, const wchar_t* value) {
    return SetString(std::string(key), value);
}
bool SettingManager::SetDouble(const std::string& key, double value) { return SetDouble(std::string(key), value); }
bool SettingManager::SetString(const std::string& key, const std::wstring& value) {
    return SetString(std::string(key), std::wstring(value));
}
bool SettingManager::SetString(const std::string& key, std::wstring&& value) {
    return SetString(std::string(key), std::move(value));
}
bool SettingManager::SetBool(const std::string& key, bool value) { return SetBool(std::string(key), value); }
bool SettingManager::SetInt(const std::string& key, int value) { return SetInt(std::string(key), value); }

bool SettingManager::SetDouble(std::string&& key, double value) {
    return TopLayerWrite(key, [&](Settings& top, std::string&& normalised) {
        return top.SetDouble(std::move(normalised), value);
    });
}
bool SettingManager::SetString(std::string&& key, const wchar_t* value) {
    return SetString(std::move(key), value == nullptr ? std::wstring() : std::wstring(value));
}
bool SettingManager::SetString(std::string&& key, const std::wstring& value) {
    return SetString(std::move(key), std::wstring(value));
}
bool SettingManager::SetString(std::string&& key, std::wstring&& value) {
    return TopLayerWrite(key, [&](Settings& top, std::string&& normalised) {
        return top.SetString(std::move(normalised), std::move(value));
    });
}
bool SettingManager::SetBool(std::string&& key, bool value) {
    return TopLayerWrite(key, [&](Settings& top, std::string&& normalised) {
        return top.SetBool(std::move(normalised), value);
    });
}
bool SettingManager::SetInt(std::string&& key, int value) {
    return TopLayerWrite(key, [&](Settings& top, std::string&& normalised) {
        return top.SetInt(std::move(normalised), value);
    });
}

}  // namespace InstallCore
