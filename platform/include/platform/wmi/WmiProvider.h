#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace platform {

// A property value as the query interfaces type it: text (strings and 64-bit counts), 32-bit integer or bool.
using WmiValue = std::variant<std::wstring, std::int32_t, bool>;

// One instance: property names in their canonical spelling.
struct WmiInstance {
    std::vector<std::pair<std::wstring, WmiValue>> properties;
    // The value of a property named in any case; null when the class has none.
    const WmiValue* Find(std::wstring_view name) const;
};

// The instances of a class, read now from the files under the machine root (etc/os-release, proc/cpuinfo,
// proc/meminfo, sys/class/dmi/id, sys/devices/system/cpu) and the machine facts. False for a class it does not
// know (names case-insensitive).
bool ReadWmiInstances(std::wstring_view className, std::vector<WmiInstance>& instances);

// Whether a namespace path names root\cimv2 ("\\.\root\cimv2" too, either slash, any case).
bool IsCimV2Namespace(std::wstring_view path);

}  // namespace platform
