/*
 * Answers questions about the machine and the desktop, reporting success by the return value and
 * the answer through the reference. Processor speed and memory come from text files in a proc
 * folder, read by ReadField; the other answers come from platform calls. Tests can redirect the
 * proc folder and the disk folder.
 */
#include "InstallCore/src/WebView2App/SystemDetailsReader.h"

#include "InstallCore/src/Utility/Windows/SystemDetails.h"
#include "Integration/core_log.h"
#include "platform/browser/DesktopSettings.h"
#include "platform/browser/VolumeSpace.h"
#include "platform/filesystem/MachineLayout.h"

#include <cmath>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

namespace InstallCore {
namespace {

// The number after "<name>" and a colon on the first line that starts with `name`.
bool ReadField(const std::filesystem::path& file, const std::string& name, double& value) {
    // A file that does not open yields no lines, so the result is false just as for a missing
    // field.
    std::ifstream input(file);
    std::string line;
    while (std::getline(input, line)) {
        if (line.rfind(name, 0) != 0) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream number(line.substr(colon + 1));
        // Extraction stops at the unit, so "MemTotal: 16384000 kB" gives 16384000. A line without
        // a readable number is passed over and the search goes on.
        if (number >> value) return true;
    }
    return false;
}

}  // namespace

void SystemDetailsReader::SetSourcesForTesting(std::filesystem::path procFolder, std::filesystem::path diskFolder) {
    procFolder_ = std::move(procFolder);
    diskFolder_ = std::move(diskFolder);
}

bool SystemDetailsReader::GetCpuSpeedMhz(std::uint32_t& mhz) {
    double value = 0;
    if (!ReadField(procFolder_ / "cpuinfo", "cpu MHz", value) || value <= 0) return false;
    // Rounded to the nearest: 2399.998 becomes 2400. With several matching lines, the first
    // readable one counts.
    mhz = static_cast<std::uint32_t>(std::lround(value));
    return true;
}

bool SystemDetailsReader::GetPhysicalMemory(std::uint32_t& megabytes) {
    double kilobytes = 0;
    if (!ReadField(procFolder_ / "meminfo", "MemTotal", kilobytes) || kilobytes <= 0) {
        CORE_LOG(4, L"Unable to read the installed memory");
        return false;
    }
    // From kilobytes to megabytes, rounding down: 16384000 becomes 16000.
    megabytes = static_cast<std::uint32_t>(static_cast<std::uint64_t>(kilobytes) >> 10);
    return true;
}

bool SystemDetailsReader::GetDiskFreeSpace(std::uint32_t& megabytes) {
    std::uint64_t freeBytes = 0;
    // An empty override means the volume that holds the program files place is measured.
    const std::filesystem::path folder =
        diskFolder_.empty() ? platform::MachinePath(platform::MachinePlace::ProgramFiles) : diskFolder_;
    if (!platform::GetVolumeFreeBytes(folder, freeBytes)) {
        CORE_LOG(4, L"GetDiskFreeSpaceExW failed for %hs", folder.c_str());
        return false;
    }
    // Bytes to whole megabytes: 5368709120 becomes 5120.
    megabytes = static_cast<std::uint32_t>(freeBytes >> 20);
    return true;
}

bool SystemDetailsReader::GetMachineGuid(std::wstring& guid) {
    // A standard exception from the lookup is logged and turned into false, so callers need only
    // check the return value.
    try {
        return SystemDetails::GetMachineGuid(guid);
    } catch (const std::exception& error) {
        CORE_LOG(4, L"Failed to open registry key: \\Registry\\Machine, Error: %hs", error.what());
        return false;
    }
}

bool SystemDetailsReader::IsDarkModeEnabled(bool& dark) {
    const std::optional<bool> value = platform::DesktopPrefersDarkTheme();
    // An unknown preference is reported as false and leaves dark untouched, which differs from a
    // known light theme.
    if (!value) return false;
    dark = *value;
    return true;
}

bool SystemDetailsReader::GetTextScaleFactor(std::uint32_t& percent) {
    const std::optional<double> scale = platform::DesktopTextScale();
    if (!scale) return false;
    // Rounding matters because 1.15 * 100.0 falls just under 115 in floating point, and a plain
    // cast would give 114.
    percent = static_cast<std::uint32_t>(std::lround(*scale * 100.0));
    return true;
}

}  // namespace InstallCore
