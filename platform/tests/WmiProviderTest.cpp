/*
 * Tests the WMI provider in layers: the query parser and the fact readers on plain text, then COM
 * calls through a locator. The WmiQueries fixture writes etc, proc and sys files under a
 * TestMachineRoot, creates the locator and connects it to ROOT\CIMV2; First then runs a query and
 * reads one property of its first result. Expected values therefore trace back to the fixture's
 * text and not to the machine running the tests.
 */
#include "platform/com/ComPtr.h"
#include "platform/testing/ScopedUserLocale.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/wmi/SystemFactReaders.h"
#include "platform/wmi/Wbem.h"
#include "platform/wmi/WmiProvider.h"
#include "platform/wmi/WqlQuery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace wmi_provider_test {
namespace {

namespace fs = std::filesystem;
using namespace platform;

struct WqlCase {
    const char* name;
    const wchar_t* text;
    bool valid;
    // 0 for SELECT *, which leaves the list empty. In the invalid cases this and the two fields
    // below are placeholders, as the test returns before using them.
    std::size_t properties;
    const wchar_t* className;
    bool hasWhere;
};
class WqlTable : public ::testing::TestWithParam<WqlCase> {};

TEST_P(WqlTable, ParsesTheSubsetOnly) {
    const WqlCase& c = GetParam();
    const auto query = ParseWqlQuery(c.text);
    ASSERT_EQ(query.has_value(), c.valid);
    if (!c.valid) return;
    EXPECT_EQ(query->properties.size(), c.properties);
    // The class name keeps the spelling of the query, lower case included; matching it to a class
    // comes later.
    EXPECT_EQ(query->className, c.className);
    EXPECT_EQ(query->where.has_value(), c.hasWhere);
}

// Keywords match in any case, spaces around commas and the equals sign are optional, and one
// condition on a text or an integer is allowed. Leftover words, a second condition and an unclosed
// quote make the query invalid as a whole.
INSTANTIATE_TEST_SUITE_P(
    Queries, WqlTable,
    ::testing::Values(WqlCase{"Star", L"SELECT * FROM Win32_BIOS", true, 0, L"Win32_BIOS", false},
                      WqlCase{"LowerCase", L"select caption , version from win32_operatingsystem", true, 2,
                              L"win32_operatingsystem", false},
                      WqlCase{"WhereText", L"SELECT Name FROM Win32_Processor WHERE DeviceID = 'CPU0'", true, 1,
                              L"Win32_Processor", true},
                      WqlCase{"WhereNumber", L"SELECT * FROM Win32_Processor where NumberOfCores=-4", true, 0,
                              L"Win32_Processor", true},
                      WqlCase{"NoFrom", L"SELECT * Win32_BIOS", false, 0, L"", false},
                      WqlCase{"Trailing", L"SELECT * FROM Win32_BIOS junk", false, 0, L"", false},
                      WqlCase{"Unterminated", L"SELECT * FROM A WHERE B = 'x", false, 0, L"", false},
                      WqlCase{"TwoConditions", L"SELECT * FROM A WHERE B = 1 AND C = 2", false, 0, L"", false},
                      WqlCase{"EmptyList", L"SELECT FROM A", false, 0, L"", false},
                      WqlCase{"Empty", L"", false, 0, L"", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SystemFactReaders, OsReleaseCpuinfoAndMeminfo) {
    // The outer quotes go and the escaped ones inside become plain. NAME comes first but is not
    // taken for PRETTY_NAME.
    EXPECT_EQ(ReadOsReleaseValue("NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 \\\"b\\\"\"\n", "PRETTY_NAME").value(),
              "Debian GNU/Linux 12 \"b\"");
    // The comment line is passed over, and single quotes are removed like double ones.
    EXPECT_EQ(ReadOsReleaseValue("# c\nID='deb'\n", "ID").value(), "deb");
    EXPECT_FALSE(ReadOsReleaseValue("A=1", "B").has_value());
    // Processors are grouped by physical id: 0 and 1 form the first package, 2 the second.
    // Processor 1 has no model name, so the package's name comes from processor 0.
    const auto packages = ParseCpuInfo(
        "processor : 0\nvendor_id : V\nphysical id : 0\ncore id : 0\ncpu cores : 2\nmodel name : M0\ncpu MHz : 2400.5\n\n"
        "processor : 1\nphysical id : 0\ncore id : 1\ncpu MHz : 2600.0\n\n"
        "processor : 2\nvendor_id : V\nphysical id : 1\ncore id : 0\nmodel name : M1\n");
    ASSERT_EQ(packages.size(), 2u);
    EXPECT_EQ(packages[0].modelName, "M0");
    EXPECT_EQ(packages[0].logical, 2u);
    EXPECT_EQ(packages[0].cores, 2u);
    // The highest clock in the package counts: 2600.0 over 2400.5.
    EXPECT_EQ(packages[0].mhz, 2600u);
    // This package has no "cpu cores" line, yet its one core id still gives a count of 1.
    EXPECT_EQ(packages[1].cores, 1u);
    const auto memory = ParseMemInfo("MemTotal:       16000 kB\nMemFree:  100 kB\nMemAvailable:   8000 kB\n");
    EXPECT_EQ(memory.totalKiB, 16000u);
    EXPECT_EQ(memory.availableKiB, 8000u);
    // Without MemAvailable the free memory is used instead; above, where both are present, 8000
    // was taken and not 100.
    EXPECT_EQ(ParseMemInfo("MemFree: 5 kB").availableKiB, 5u);
}

class WmiQueries : public ::testing::Test {
protected:
    void SetUp() override {
        Write("etc/os-release", "PRETTY_NAME=\"Fixture OS 1\"\n");
        Write("proc/meminfo", "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n");
        // 40000 cores is beyond a signed 16-bit number, so a count squeezed through one would show
        // in the tests.
        Write("proc/cpuinfo",
              "processor : 0\nvendor_id : GenuineFixture\nphysical id : 0\ncore id : 0\ncpu cores : 40000\n"
              "model name : Fixture CPU\ncpu MHz : 1000.0\n");
        Write("proc/sys/kernel/hostname", "box\n");
        // The kernel gives this in kHz, so MaxClockSpeed is 3500 MHz; it wins over the 1000.0 MHz
        // in cpuinfo.
        Write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3500000\n");
        Write("sys/class/dmi/id/bios_vendor", "Fixture BIOS\n");
        Write("sys/class/dmi/id/bios_version", "1.2\n");
        Write("sys/class/dmi/id/bios_date", "03/14/2024\n");
        // A failed assertion in SetUp keeps the test body from running, so the tests can use
        // locator and services without checking them.
        ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                   locator.PutVoid()),
                  S_OK);
        ASSERT_EQ(locator->ConnectServer(L"ROOT\\CIMV2", nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                         services.Put()),
                  S_OK);
    }
    void Write(const fs::path& relative, const std::string& text) {
        // An ofstream does not create directories, so the parents are made first. The temporary
        // stream closes at the end of its statement, which puts the text in the file before
        // anything reads it.
        fs::create_directories((root.Path() / relative).parent_path());
        std::ofstream(root.Path() / relative, std::ios::binary) << text;
    }
    // The first result's property; VT_EMPTY when there is none.
    HRESULT First(const wchar_t* query, const wchar_t* property, VARIANT& value) {
        ComPtr<IEnumWbemClassObject> results;
        const HRESULT status = services->ExecQuery(L"WQL", query, 0x30, nullptr, results.Put());
        // Parse and class errors are passed on unchanged, so a test can expect them from First
        // directly.
        if (status != S_OK) return status;
        IWbemClassObject* object = nullptr;
        std::uint32_t returned = 0;
        results->Next(WBEM_INFINITE, 1, &object, &returned);
        // Next hands over a reference, which Attach adopts without adding another; it is then
        // released on each way out.
        auto held = ComPtr<IWbemClassObject>::Attach(object);
        // An empty result gets its own code, so callers can tell it from a missing property, which
        // Get reports as WBEM_E_NOT_FOUND.
        if (returned != 1) return WBEM_S_FALSE;
        return held->Get(property, 0, &value, nullptr, nullptr);
    }

    // Declared first and so destroyed last, after both COM pointers have been released.
    platform::testing::TestMachineRoot root;
    ComPtr<IWbemLocator> locator;
    ComPtr<IWbemServices> services;
};

TEST_F(WmiQueries, PropertiesComeFromTheFixtureFilesWithTheirTypes) {
    VARIANT value;
    // The property is selected as Caption and read as caption, since names match in either ASCII
    // case.
    ASSERT_EQ(First(L"SELECT Caption FROM Win32_OperatingSystem", L"caption", value), S_OK);
    ASSERT_EQ(value.vt, VT_BSTR);
    EXPECT_EQ(std::wstring(value.bstrVal), L"Fixture OS 1");
    // The variant owns its string, so it is cleared before the next read overwrites it; the VT_I4
    // values below need no clearing.
    VariantClear(&value);
    // The memory size arrives as text, not as a number, the way WMI passes 64-bit integers.
    ASSERT_EQ(First(L"SELECT * FROM Win32_OperatingSystem", L"TotalVisibleMemorySize", value), S_OK);
    EXPECT_EQ(std::wstring(value.bstrVal), L"2048");
    VariantClear(&value);
    // The condition's text also ignores ASCII case: 'cpu0' finds the processor that other queries
    // call CPU0.
    ASSERT_EQ(First(L"SELECT * FROM Win32_Processor WHERE DeviceID = 'cpu0'", L"NumberOfCores", value), S_OK);
    ASSERT_EQ(value.vt, VT_I4);
    EXPECT_EQ(value.lVal, 40000);
    ASSERT_EQ(First(L"SELECT * FROM Win32_Processor", L"MaxClockSpeed", value), S_OK);
    EXPECT_EQ(value.lVal, 3500);
    ASSERT_EQ(First(L"SELECT ReleaseDate FROM Win32_BIOS", L"ReleaseDate", value), S_OK);
    // The file's 03/14/2024 becomes year, month and day, then midnight with no fraction and a zero
    // offset.
    EXPECT_EQ(std::wstring(value.bstrVal), L"20240314000000.000000+000");
    VariantClear(&value);
    ASSERT_EQ(First(L"SELECT Name FROM Win32_ComputerSystem", L"Name", value), S_OK);
    EXPECT_EQ(std::wstring(value.bstrVal), L"BOX");
    VariantClear(&value);
    EXPECT_EQ(First(L"SELECT Name FROM Win32_ComputerSystem", L"Model", value), WBEM_E_NOT_FOUND);
    // A condition that matches nothing is no error: the query succeeds and its result is empty.
    EXPECT_EQ(First(L"SELECT * FROM Win32_Processor WHERE DeviceID = 'CPU9'", L"Name", value), WBEM_S_FALSE);
}

// In a process that has set the user's locale (the windowed ones have), names and texts still match only when they
// differ in ASCII case alone, and the host name is raised in ASCII only: every process answers alike.
TEST_F(WmiQueries, MatchingIgnoresOnlyAsciiCaseWhateverTheProcessLocale) {
    platform::testing::ScopedUserLocale locale;
    ASSERT_TRUE(locale.Active());
    // Replaced after SetUp has connected; the new name still shows below, so the host name is not
    // fixed at connection time.
    Write("proc/sys/kernel/hostname", "b\xC4\xB1x\n");  // U+0131, which that locale raises to "I"
    VARIANT value;
    EXPECT_EQ(First(L"SELECT * FROM Win32_Processor", L"MAXCLOCKSPEED", value), S_OK);
    // U+212A is the Kelvin sign, whose Unicode lower case is k; matching in ASCII alone keeps it
    // apart from the k in MaxClockSpeed.
    EXPECT_EQ(First(L"SELECT * FROM Win32_Processor", L"MaxCloc\u212ASpeed", value), WBEM_E_NOT_FOUND);
    ASSERT_EQ(First(L"SELECT Caption FROM Win32_OperatingSystem WHERE Caption = 'FIXTURE os 1'", L"Caption", value),
              S_OK);
    VariantClear(&value);
    EXPECT_EQ(First(L"SELECT Caption FROM Win32_OperatingSystem WHERE Caption = 'F\u0130XTURE OS 1'", L"Caption",
                    value),
              WBEM_S_FALSE);
    ASSERT_EQ(First(L"SELECT Name FROM Win32_ComputerSystem", L"Name", value), S_OK);
    // Only b and x are raised; U+0131 passes through unchanged.
    EXPECT_EQ(std::wstring(value.bstrVal), L"B\u0131X");
    VariantClear(&value);
    ComPtr<IWbemServices> other;
    EXPECT_EQ(locator->ConnectServer(L"Root\\CimV2", nullptr, nullptr, nullptr, 0, nullptr, nullptr, other.Put()),
              S_OK);
    // The namespace path follows the same rule: the ASCII case differences above are accepted,
    // while U+0130 in place of i names another namespace.
    EXPECT_EQ(locator->ConnectServer(L"root\\c\u0130mv2", nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                     other.Put()),
              WBEM_E_INVALID_NAMESPACE);
}

TEST_F(WmiQueries, FailuresCarryTheirCodes) {
    ComPtr<IEnumWbemClassObject> results;
    EXPECT_EQ(services->ExecQuery(L"WQL", L"SELECT * FROM Win32_Nothing", 0, nullptr, results.Put()),
              WBEM_E_INVALID_CLASS);
    // A failed query leaves the result pointer null.
    EXPECT_FALSE(results);
    EXPECT_EQ(services->ExecQuery(L"WQL", L"SELEC * FROM Win32_BIOS", 0, nullptr, results.Put()),
              WBEM_E_INVALID_QUERY);
    // An unknown property counts as an invalid query, whereas an unknown class has a code of its
    // own.
    EXPECT_EQ(services->ExecQuery(L"WQL", L"SELECT Nope FROM Win32_BIOS", 0, nullptr, results.Put()),
              WBEM_E_INVALID_QUERY);
    ASSERT_EQ(services->ExecQuery(L"WQL", L"SELECT * FROM Win32_BIOS", 0, nullptr, results.Put()), S_OK);
    // The results can be walked forward only, even though the query passed no flags.
    EXPECT_EQ(results->Reset(), WBEM_E_INVALID_OPERATION);
    ComPtr<IWbemServices> other;
    // The local machine may be named as a dot or left out, and both kinds of slash are accepted.
    for (const wchar_t* path : {L"\\\\.\\root\\cimv2", L"//./ROOT/CimV2", L"root/cimv2"}) {
        EXPECT_EQ(locator->ConnectServer(path, nullptr, nullptr, nullptr, 0, nullptr, nullptr, other.Put()), S_OK)
            << path;
    }
    EXPECT_EQ(locator->ConnectServer(L"root\\default", nullptr, nullptr, nullptr, 0, nullptr, nullptr, other.Put()),
              WBEM_E_INVALID_NAMESPACE);
    ComPtr<IUnknown> unknown;
    // An interface id is passed where a class id belongs, so no class is found for it.
    EXPECT_EQ(CoCreateInstance(IID_IWbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, unknown.PutVoid()),
              REGDB_E_CLASSNOTREG);
}

}  // namespace
}  // namespace wmi_provider_test
