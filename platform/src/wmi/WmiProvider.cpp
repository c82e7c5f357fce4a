/*
 * Answers queries for a few management classes by reading Linux proc, sys and etc files below the
 * machine root, plus the machine facts for version and architecture. A class name selects a
 * builder, which reads its sources afresh on each call and appends finished instances to the
 * caller's vector. Sources that cannot be read become empty text or 0, so a known class still
 * succeeds with gaps in its properties. Class and property names are compared without regard to
 * ASCII case.
 */
#include "platform/wmi/WmiProvider.h"

#include "platform/filesystem/MachineLayout.h"
#include "platform/machinefacts/MachineFacts.h"
#include "platform/text/AsciiText.h"
#include "platform/text/TextEncoding.h"
#include "platform/wmi/SystemFactReaders.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform {

namespace {

namespace fs = std::filesystem;

bool SameName(std::wstring_view a, std::wstring_view b) {
    return EqualsIgnoringAsciiCase(a, b);
}

// The path must be relative, since joining an absolute one would discard the machine root. Reading
// runs to the end of the stream and does not ask for a size, because proc files report 0. A file
// that cannot be opened gives an empty string.
std::string ReadText(const fs::path& relative) {
    std::ifstream in(MachineRoot() / relative, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::wstring Line(const fs::path& relative) {
    std::string text = ReadText(relative);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return Utf8ToWide(text);
}

std::wstring HostName() {
    std::wstring name = Line("proc/sys/kernel/hostname");
    // The running kernel's name takes precedence; the configured one is used only when that is
    // empty.
    if (name.empty()) name = Line("etc/hostname");
    for (wchar_t& c : name) c = UpperAscii(c);
    return name;
}

bool Is64Bit(ProcessorArchitecture architecture) {
    return architecture == ProcessorArchitecture::X64 || architecture == ProcessorArchitecture::Arm64;
}

// "MM/DD/YYYY" as a CIM datetime; empty when it is not that form.
std::wstring CimDate(const std::wstring& date) {
    if (date.size() != 10 || date[2] != L'/' || date[5] != L'/') return {};
    // Reorders the parts to year, month, day: "03/15/2021" becomes "20210315000000.000000+000".
    return date.substr(6, 4) + date.substr(0, 2) + date.substr(3, 2) + L"000000.000000+000";
}

// The highest cpufreq maximum of any processor in MHz; 0 when none is listed.
std::uint32_t MaxClockFromCpufreq() {
    std::uint64_t highest = 0;
    std::error_code error;
    const fs::path cpus = MachineRoot() / "sys/devices/system/cpu";
    // A missing folder or a failed step sets error and ends the loop, keeping what was found so
    // far.
    for (fs::directory_iterator it(cpus, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Accepts cpu0 or cpu12 but not siblings such as cpufreq and cpuidle. The length test is
        // needed because all_of is true for an empty range, which would let a bare "cpu" through.
        if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
            !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        const std::wstring text = Line(fs::path("sys/devices/system/cpu") / name / "cpufreq/cpuinfo_max_freq");
        std::uint64_t khz = 0;
        for (wchar_t c : text) {
            if (c < L'0' || c > L'9') break;
            khz = khz * 10 + static_cast<std::uint64_t>(c - L'0');
            // Stops long before the 64-bit value could wrap, however many digits the file holds.
            if (khz > 1'000'000'000'000ull) break;
        }
        highest = std::max(highest, khz);
    }
    // cpufreq reports kHz, so 3600000 becomes 3600 MHz. The cap keeps the result within a signed
    // 32-bit property.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(highest / 1000, INT32_MAX));
}

// Caps at the 32-bit maximum, where a plain cast could turn a large count negative.
std::int32_t ToI4(std::uint64_t value) { return static_cast<std::int32_t>(std::min<std::uint64_t>(value, INT32_MAX)); }

void OperatingSystem(std::vector<WmiInstance>& instances) {
    const MachineFacts facts = GetMachineFacts();
    const MemoryInfo memory = ParseMemInfo(ReadText("proc/meminfo"));
    WmiInstance os;
    // Memory sizes are decimal text in KiB, because an integer property holds only 32 bits. A
    // missing PRETTY_NAME leaves Caption empty.
    os.properties = {
        {L"Caption", Utf8ToWide(ReadOsReleaseValue(ReadText("etc/os-release"), "PRETTY_NAME").value_or(""))},
        {L"Version", std::to_wstring(facts.majorVersion) + L"." + std::to_wstring(facts.minorVersion) + L"." +
                         std::to_wstring(facts.buildNumber)},
        {L"BuildNumber", std::to_wstring(facts.buildNumber)},
        {L"OSArchitecture", std::wstring(Is64Bit(facts.architecture) ? L"64-bit" : L"32-bit")},
        {L"CSName", HostName()},
        {L"TotalVisibleMemorySize", std::to_wstring(memory.totalKiB)},
        {L"FreePhysicalMemory", std::to_wstring(memory.availableKiB)},
    };
    instances.push_back(std::move(os));
}

void ComputerSystem(std::vector<WmiInstance>& instances) {
    const MemoryInfo memory = ParseMemInfo(ReadText("proc/meminfo"));
    std::uint64_t logical = 0;
    // Sums over the packages, so two of them with 8 logical processors each report 16.
    for (const CpuPackage& package : ParseCpuInfo(ReadText("proc/cpuinfo"))) logical += package.logical;
    WmiInstance system;
    // Here the memory total is in bytes, unlike the KiB of the operating system class: 16384 KiB
    // is reported as "16777216".
    system.properties = {
        {L"Manufacturer", Line("sys/class/dmi/id/sys_vendor")},
        {L"Model", Line("sys/class/dmi/id/product_name")},
        {L"Name", HostName()},
        {L"NumberOfLogicalProcessors", ToI4(logical)},
        {L"TotalPhysicalMemory", std::to_wstring(memory.totalKiB * 1024)},
    };
    instances.push_back(std::move(system));
}

void Processors(std::vector<WmiInstance>& instances) {
    const std::uint32_t cpufreq = MaxClockFromCpufreq();
    std::uint32_t index = 0;
    for (const CpuPackage& package : ParseCpuInfo(ReadText("proc/cpuinfo"))) {
        WmiInstance processor;
        // DeviceID counts positions in the parsed list and is not the physical id: packages 0 and
        // 3 become CPU0 and CPU1. The cpufreq maximum is one figure for the whole machine, and the
        // clock from cpuinfo is used only when it is 0.
        processor.properties = {
            {L"DeviceID", L"CPU" + std::to_wstring(index++)},
            {L"Name", Utf8ToWide(package.modelName)},
            {L"Manufacturer", Utf8ToWide(package.vendor)},
            {L"NumberOfCores", ToI4(package.cores)},
            {L"NumberOfLogicalProcessors", ToI4(package.logical)},
            {L"MaxClockSpeed", ToI4(cpufreq != 0 ? cpufreq : package.mhz)},
        };
        instances.push_back(std::move(processor));
    }
}

void Bios(std::vector<WmiInstance>& instances) {
    WmiInstance bios;
    bios.properties = {
        {L"Manufacturer", Line("sys/class/dmi/id/bios_vendor")},
        {L"SMBIOSBIOSVersion", Line("sys/class/dmi/id/bios_version")},
        {L"ReleaseDate", CimDate(Line("sys/class/dmi/id/bios_date"))},
    };
    instances.push_back(std::move(bios));
}

}  // namespace

// The pointer refers into properties and is valid only while that vector stays unchanged. With
// duplicate names the first one is returned.
const WmiValue* WmiInstance::Find(std::wstring_view name) const {
    for (const auto& [property, value] : properties) {
        if (SameName(property, name)) return &value;
    }
    return nullptr;
}

// Returns false only for an unknown class. The vector is cleared first, so earlier contents are
// lost in that case as well.
bool ReadWmiInstances(std::wstring_view className, std::vector<WmiInstance>& instances) {
    instances.clear();
    if (SameName(className, L"Win32_OperatingSystem")) OperatingSystem(instances);
    else if (SameName(className, L"Win32_ComputerSystem")) ComputerSystem(instances);
    else if (SameName(className, L"Win32_Processor")) Processors(instances);
    else if (SameName(className, L"Win32_BIOS")) Bios(instances);
    else return false;
    return true;
}

bool IsCimV2Namespace(std::wstring_view path) {
    std::wstring normal(path);
    for (wchar_t& c : normal) {
        if (c == L'/') c = L'\\';
    }
    std::wstring_view rest = normal;
    // Removes the prefix for the local machine, so "//./ROOT/CIMV2" is accepted once its slashes
    // are turned round. A path that names another machine keeps its prefix and fails the
    // comparison.
    if (rest.substr(0, 4) == L"\\\\.\\") rest.remove_prefix(4);
    return SameName(rest, L"root\\cimv2");
}

}  // namespace platform
