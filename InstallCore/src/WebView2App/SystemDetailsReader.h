#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace InstallCore {

// Facts about the machine and the desktop user's display preferences. Each call fills its out-value and returns
// true, or returns false and leaves the value as it was.
class SystemDetailsReader {
public:
    virtual ~SystemDetailsReader() = default;
    virtual bool GetCpuSpeedMhz(std::uint32_t& mhz);
    virtual bool GetPhysicalMemory(std::uint32_t& megabytes);
    // Free space of the volume that holds the machine's programs folder.
    virtual bool GetDiskFreeSpace(std::uint32_t& megabytes);
    virtual bool GetMachineGuid(std::wstring& guid);
    // The desktop's dark theme preference; false (failure) when the desktop states none.
    virtual bool IsDarkModeEnabled(bool& dark);
    // The desktop's text scale in percent; false when the desktop states none.
    virtual bool GetTextScaleFactor(std::uint32_t& percent);

    // Tests: the files and folder read instead of the system's.
    void SetSourcesForTesting(std::filesystem::path procFolder, std::filesystem::path diskFolder);

private:
    std::filesystem::path procFolder_ = "/proc";
    std::filesystem::path diskFolder_;  // empty: the machine's programs folder
};

}  // namespace InstallCore
