#pragma once

#include "InstallCore/src/DataModel/OverlayManager.h"
#include "InstallCore/src/DataModel/SettingParser.h"
#include "InstallCore/src/DataModel/Settings.h"

#include <istream>
#include <shared_mutex>
#include <string>

namespace InstallCore {

// The settings model of the process: a top layer that receives every write, over overlays parsed from setting
// files (newest consulted first). A typed read asks the top layer, then the overlays from the newest to the
// oldest, and takes the first value of the requested type; values of other types are never converted.
//
// Every operation may be called from any thread. Locks, in the order they are taken: the top-layer lock, then
// the overlay table lock, then the overlay list lock. A layered read releases the top-layer lock before it
// looks at the overlays. The virtual functions are declared in their fixed slot order.
class SettingManager : public Internal::OverlayManager<Settings, 1> {
public:
    using StringMap = Settings::StringMap;
    using DoubleMap = Settings::DoubleMap;
    using IntMap = Settings::IntMap;
    using BoolMap = Settings::BoolMap;

    // The parser must be initialised before this manager's Initialize and must outlive it.
    explicit SettingManager(SettingParser& parser);
    // Uninitializes (clearing every layer) when still initialised.
    ~SettingManager() override;

    // Parses the stream into a new overlay named `name`; false (nothing added, no id used) when the parse
    // fails or yields no value.
    virtual bool AddOverlayFromStream(const std::wstring& name, std::istream& stream);
    virtual bool AddOverlayFromStream(std::wstring&& name, std::istream& stream);
    virtual bool AddOverlayFromStream(const std::wstring& name, std::istream& stream, int& id);
    virtual bool AddOverlayFromStream(std::wstring&& name, std::istream& stream, int& id);
    // Parses the file into a new overlay named by its path; unlike the stream variant an empty result (a file
    // of comments only) is added too.
    virtual bool AddOverlayFromFile(const std::wstring& path, int& id);
    virtual bool AddOverlayFromFile(std::wstring&& path, int& id);
    virtual bool AddOverlayFromFile(const std::wstring& path);
    virtual bool AddOverlayFromFile(std::wstring&& path);

    // Reads one overlay only (not the top layer); false when the id names no overlay.
    virtual bool GetDoubleFromOverlay(int id, const std::string& key, double& value) const;
    virtual bool GetDoubleFromOverlay(int id, std::string&& key, double& value) const;
    virtual bool GetStringFromOverlay(int id, const std::string& key, std::wstring& value) const;
    virtual bool GetStringFromOverlay(int id, std::string&& key, std::wstring& value) const;
    virtual bool GetBoolFromOverlay(int id, const std::string& key, bool& value) const;
    virtual bool GetBoolFromOverlay(int id, std::string&& key, bool& value) const;
    virtual bool GetIntFromOverlay(int id, const std::string& key, int& value) const;
    virtual bool GetIntFromOverlay(int id, std::string&& key, int& value) const;

    // Layered reads. The std::string&& variants lower-case the caller's key in place.
    virtual bool GetDouble(const std::string& key, double& value) const;
    virtual bool GetDouble(std::string&& key, double& value) const;
    virtual bool GetString(const std::string& key, std::wstring& value) const;
    virtual bool GetString(std::string&& key, std::wstring& value) const;
    virtual bool GetBool(const std::string& key, bool& value) const;
    virtual bool GetBool(std::string&& key, bool& value) const;
    virtual bool GetInt(const std::string& key, int& value) const;
    virtual bool GetInt(std::string&& key, int& value) const;

    // All values of the type under the prefix, taken from the first layer that has any (never merged).
    virtual bool GetBoolsByPrefix(std::string&& prefix, BoolMap& out) const;
    virtual bool GetBoolsByPrefix(const std::string& prefix, BoolMap& out) const;
    virtual bool GetIntsByPrefix(std::string&& prefix, IntMap& out) const;
    virtual bool GetIntsByPrefix(const std::string& prefix, IntMap& out) const;
    virtual bool GetDoublesByPrefix(std::string&& prefix, DoubleMap& out) const;
    virtual bool GetDoublesByPrefix(const std::string& prefix, DoubleMap& out) const;
    virtual bool GetStringsByPrefix(std::string&& prefix, StringMap& out) const;
    virtual bool GetStringsByPrefix(const std::string& prefix, StringMap& out) const;

    // Writes go to the top layer only; false only for a key with a space.
    virtual bool SetString(const std::string& key, const wchar_t* value);
    virtual bool SetDouble(const std::string& key, double value);
    virtual bool SetString(const std::string& key, const std::wstring& value);
    virtual bool SetString(const std::string& key, std::wstring&& value);
    virtual bool SetBool(const std::string& key, bool value);
    virtual bool SetInt(const std::string& key, int value);
    virtual bool SetDouble(std::string&& key, double value);
    virtual bool SetString(std::string&& key, const wchar_t* value);
    virtual bool SetString(std::string&& key, const std::wstring& value);
    virtual bool SetString(std::string&& key, std::wstring&& value);
    virtual bool SetBool(std::string&& key, bool value);
    virtual bool SetInt(std::string&& key, int value);

protected:
    // Succeeds only when the parser is initialised; it does not initialise the parser.
    bool OnInitialize() override;
    // Clears the top layer and every overlay; the next overlay gets id 1.
    void OnUninitialize() override;

private:
    template <typename Value, typename Find>
    bool LayeredRead(std::string& key, Value& value, Find find) const;
    template <typename Map, typename Select>
    bool LayeredPrefixRead(std::string& prefix, Map& out, Select select) const;
    template <typename Value, typename Find>
    bool OverlayRead(int id, std::string& key, Value& value, Find find) const;
    template <typename Write>
    bool TopLayerWrite(std::string& key, Write write);

    Settings topLayer_;
    SettingParser& parser_;
    mutable std::shared_mutex topLayerLock_;
};

}  // namespace InstallCore
