// Any bytes as os-release, cpuinfo and meminfo text: no crash, and every package the cpuinfo reader gives has at
// least one logical processor.
#include "platform/wmi/SystemFactReaders.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    platform::ReadOsReleaseValue(text, "PRETTY_NAME");
    for (const auto& package : platform::ParseCpuInfo(text)) {
        if (package.logical == 0) std::abort();
    }
    platform::ParseMemInfo(text);
    return 0;
}
