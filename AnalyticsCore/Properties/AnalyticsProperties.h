#pragma once

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace Orlix::Analytics {

// The analytics engine's named settings: instance values over process-wide defaults, and the SDK information the
// engine publishes beside them. Names match exactly, case included.
class AnalyticsProperties {
public:
    using Table = std::unordered_map<std::wstring, std::wstring>;

    // One value as scripts receive it: "Setting."/"Property." names carry texts, the two flags booleans.
    struct Published {
        std::wstring name;
        std::variant<std::wstring, bool> value;
    };

    // Empty names are refused with a warning; replacing a value warns with both values.
    void SetProperty(const std::wstring& name, const std::wstring& value);
    void RemoveProperty(const std::wstring& name);
    // Drops every instance value; the defaults stay.
    void Clear();
    // The instance value, else the default, else empty. The SDK information is never read here.
    std::wstring GetProperty(const std::wstring& name) const;
    // The instance values with every default whose name they do not hold.
    Table GetAllSettings() const;
    // What PublishToScripts writes, in that order: the settings, the SDK information, then
    // "stop_signal_received" = false and "Property.Analytics.SDK.Script.Debug.Enable" = true.
    std::vector<Published> Publication() const;

    // The process-wide defaults (nine at start; the engine constructor writes two more).
    static Table Defaults();
    // Taken by value and moved in: a default may be a script's whole text.
    static void SetDefault(const std::wstring& name, std::wstring value);
    // The process-wide SDK information (two at start; the host entries once the program's version is read).
    static Table SdkInformation();
    // Adds "Analytics.Host.Name", ".Folder" and ".Version" from the running program's file version; nothing when
    // the program carries no version.
    static void AddHostEntries();

private:
    mutable std::mutex mutex_;
    Table instance_;
};

}  // namespace Orlix::Analytics
