#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Readers of the machine's own description files (/etc/os-release, /proc/cpuinfo, /proc/meminfo). They take the
// file's text and never fail: what they cannot read is left out.
namespace platform {

// The value of `key` in os-release text, unquoted (single or double quotes, backslash escapes in double quotes).
std::optional<std::string> ReadOsReleaseValue(std::string_view content, std::string_view key);

struct CpuPackage {
    std::uint32_t physicalId = 0;
    std::string vendor;
    std::string modelName;
    std::uint32_t cores = 0;    // "cpu cores", else the distinct core ids seen
    std::uint32_t logical = 0;  // processors listed for the package
    std::uint32_t mhz = 0;      // the highest "cpu MHz" seen
};
// One entry per physical package, in order of their ids.
std::vector<CpuPackage> ParseCpuInfo(std::string_view content);

struct MemoryInfo {
    std::uint64_t totalKiB = 0;
    std::uint64_t availableKiB = 0;  // MemAvailable, else MemFree
};
MemoryInfo ParseMemInfo(std::string_view content);

}  // namespace platform
