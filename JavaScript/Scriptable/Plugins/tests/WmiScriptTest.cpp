/*
 * Runs WMI queries written as scripts on each available script engine and compares the text a
 * script returns with the expected text. SetUp first builds a fake machine tree and sets the
 * machine facts. The test then creates the plug-ins for one engine and runs the shared prelude
 * followed by the body of the case. The expected values in the table are derived from the fixture
 * files, so the table and SetUp have to be changed together.
 */
#include "JavaScript/Scriptable/Plugins/tests/ScriptedPlugins.h"
#include "platform/machinefacts/MachineFacts.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace wmi_script_test {
namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::plugin_testing;
namespace fs = std::filesystem;

// `w` is the plug-in, `svc` its services object for root\cimv2; first(query, property) reads a property of the
// query's first result.
constexpr char kPrelude[] =
    "var w = PluginFactory.Create('wmi');\r\n"
    "var svc = w.connectServer('root\\\\cimv2');\r\n"
    "function first(query, property) {\r\n"
    "  var results = svc.execQuery(query);\r\n"
    "  if (!results) return 'no results';\r\n"
    "  var item = results.next();\r\n"
    "  if (!item) return 'none';\r\n"
    "  return show(item.get(property));\r\n"
    "}\r\n"
    "function all(query, property) {\r\n"
    "  var results = svc.execQuery(query);\r\n"
    "  var out = [];\r\n"
    "  for (var item = results.next(); item; item = results.next()) out.push(item.get(property));\r\n"
    "  return out.join(' ');\r\n"
    "}\r\n";

// Each entry is a case name, a script body and the text it must return. Values passed through show
// carry their type, as in "string:BOX", while those gathered by all are bare, as in "CPU0 CPU1".
// The types are part of the check: memory sizes are strings and processor counts are numbers. The
// name becomes part of the test name, so it must be unique and hold only characters that a test
// name allows.
const ScriptCase kCases[] = {
    {"OperatingSystemCaptionFromOsRelease", "return first('SELECT Caption FROM Win32_OperatingSystem', 'Caption');",
     L"string:Fixture OS 7"},
    {"OperatingSystemVersionFromTheMachineFacts",
     "return [first('SELECT Version FROM Win32_OperatingSystem', 'Version'),\r\n"
     "        first('SELECT BuildNumber FROM Win32_OperatingSystem', 'BuildNumber')].join(',');",
     L"string:10.0.22631,string:22631"},
    {"OperatingSystemMachineAndMemory",
     "var q = 'SELECT * FROM Win32_OperatingSystem';\r\n"
     "return [first(q, 'OSArchitecture'), first(q, 'CSName'), first(q, 'TotalVisibleMemorySize'),\r\n"
     "        first(q, 'FreePhysicalMemory')].join(',');",
     L"string:64-bit,string:BOX,string:2048,string:1024"},
    {"ComputerSystem",
     "var q = 'SELECT * FROM Win32_ComputerSystem';\r\n"
     "return [first(q, 'Manufacturer'), first(q, 'Model'), first(q, 'Name'), first(q, 'NumberOfLogicalProcessors'),\r\n"
     "        first(q, 'TotalPhysicalMemory')].join(',');",
     L"string:Fixture Maker,string:Fixture Model,string:BOX,number:3,string:2097152"},
    {"OneProcessorPerPackage",
     "return [all('SELECT DeviceID FROM Win32_Processor', 'DeviceID'), all('SELECT * FROM Win32_Processor', 'Name'),\r\n"
     "        all('SELECT * FROM Win32_Processor', 'NumberOfLogicalProcessors')].join(',');",
     L"CPU0 CPU1,Fixture CPU Big CPU,2 1"},
    {"ProcessorCountsAboveSixteenBitsAndTheClock",
     "var q = 'SELECT * FROM Win32_Processor';\r\n"
     "return [first(q, 'NumberOfCores'), first(q, 'MaxClockSpeed'), first(q, 'Manufacturer')].join(',');",
     L"number:70000,number:3500,string:GenuineFixture"},
    {"WhereATextOrANumberMatches",
     "return [first(\"SELECT Name FROM Win32_Processor WHERE DeviceID = 'cpu1'\", 'Name'),\r\n"
     "        first('select name from win32_processor where NumberOfCores = 70000', 'NAME'),\r\n"
     "        first(\"SELECT * FROM Win32_Processor WHERE DeviceID = 'CPU9'\", 'Name')].join(',');",
     L"string:Big CPU,string:Fixture CPU,none"},
    {"BiosWithACimDate",
     "var q = 'SELECT * FROM Win32_BIOS';\r\n"
     "return [first(q, 'Manufacturer'), first(q, 'SMBIOSBIOSVersion'), first(q, 'ReleaseDate')].join(',');",
     L"string:Fixture BIOS,string:1.2,string:20240314000000.000000+000"},
    {"MissingAndUnselectedPropertiesAreEmpty",
     "return [first('SELECT * FROM Win32_BIOS', 'Nope'),\r\n"
     "        first('SELECT Caption FROM Win32_OperatingSystem', 'Version')].join(',');",
     L"empty,empty"},
    {"UnknownClassesAndBadQueriesGiveNoEnumerator",
     "return [show(svc.execQuery('SELECT * FROM Win32_Nothing')), show(svc.execQuery('SELEC * FROM Win32_BIOS')),\r\n"
     "        show(svc.execQuery('SELECT * FROM Win32_BIOS WHERE A = 1 AND B = 2')),\r\n"
     "        show(svc.execQuery('SELECT Nope FROM Win32_BIOS'))].join(',');",
     L"empty,empty,empty,empty"},
    {"EnumeratorsAreForwardOnly",
     "var e = svc.execQuery('SELECT * FROM Win32_BIOS');\r\n"
     "var before = show(e.reset());\r\n"
     "var item = show(e.next());\r\n"
     "return [before, item, show(e.reset()), show(e.next())].join(',');",
     L"empty,object,empty,empty"},
    {"NamespaceSpellings",
     "return [show(w.connectServer('\\\\\\\\.\\\\root\\\\cimv2')), show(w.connectServer('//./ROOT/CimV2')),\r\n"
     "        show(w.connectServer('root/cimv2'))].join(',');",
     L"object,object,object"},
    {"AnotherNamespaceThrows", "return failure(w, function () { w.connectServer('root\\\\default'); });",
     L"threw:Failed to connect to the WMI server using root\\default:Unknown error 0x8004100E"},
    {"ConnectServerChecksItsArguments", "return failure(w, function () { w.connectServer(); });",
     L"threw:Incorrect number of parameters or invalid types. Number of parameters passed: 0"},
    {"Identity", "return [w.GetName(), w.GetVersion()].join(',');", L"wmi,3"},
};

// The parameter pairs an engine name with a case, in the order in which Combine produces them
// below.
class WmiScript : public ::testing::TestWithParam<std::tuple<const wchar_t*, ScriptCase>> {
protected:
    void SetUp() override {
        // Both names are given so that the caption shows which one is used: it comes from
        // PRETTY_NAME, not NAME.
        Write("etc/os-release", "NAME=Fixture\nPRETTY_NAME=\"Fixture OS 7\"\n");
        // Free memory is expected as 1024, from MemAvailable, and not as 10 from MemFree. The
        // total is reported as 2048 by the operating system class in kilobytes and as 2048 * 1024
        // = 2097152 by the computer system class in bytes.
        Write("proc/meminfo", "MemTotal: 2048 kB\nMemFree: 10 kB\nMemAvailable: 1024 kB\n");
        // Three logical processors in two packages. Those with physical id 0 form CPU0 with two
        // logical processors, and the one with id 1 forms CPU1 with one, hence the expected "2 1"
        // and the total of 3. The second record has no model name, so the name of CPU0 comes from
        // the first. The 70000 cores check that the count is not cut to 16 bits.
        Write("proc/cpuinfo",
              "processor : 0\nvendor_id : GenuineFixture\nphysical id : 0\ncore id : 0\ncpu cores : 70000\n"
              "model name : Fixture CPU\ncpu MHz : 1000.0\n\n"
              "processor : 1\nvendor_id : GenuineFixture\nphysical id : 0\ncore id : 1\n\n"
              "processor : 2\nvendor_id : GenuineFixture\nphysical id : 1\ncore id : 0\nmodel name : Big CPU\n");
        // Written in lower case because the reported computer name is expected in upper case, as
        // BOX.
        Write("proc/sys/kernel/hostname", "box\n");
        // The value is in kHz, so 3500000 becomes a clock of 3500 MHz. It has to win over the
        // 1000.0 MHz given in cpuinfo.
        Write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3500000\n");
        Write("sys/class/dmi/id/sys_vendor", "Fixture Maker\n");
        Write("sys/class/dmi/id/product_name", "Fixture Model\n");
        Write("sys/class/dmi/id/bios_vendor", "Fixture BIOS\n");
        Write("sys/class/dmi/id/bios_version", "1.2\n");
        // Month, day and year here turn into a CIM date with the time at zero:
        // 20240314000000.000000+000.
        Write("sys/class/dmi/id/bios_date", "03/14/2024\n");
        platform::MachineFacts facts;
        // Gives both the build number "22631" and the last part of the version "10.0.22631".
        facts.buildNumber = 22631;
        // A fatal failure in SetUp makes the test framework skip the test body, so no case runs
        // with the wrong facts.
        ASSERT_EQ(platform::SetMachineFacts(facts), 0);
    }
    void Write(const fs::path& relative, const std::string& text) {
        // The tree starts without these folders, and opening a file for writing does not create
        // them.
        fs::create_directories((root.Path() / relative).parent_path());
        std::ofstream(root.Path() / relative, std::ios::binary) << text;
    }

    // A member, so the root exists before SetUp writes into it and lasts until the test body and
    // its script engine are done.
    platform::testing::TestMachineRoot root;
};

TEST_P(WmiScript, QueriesOverTheFixtureTree) {
    const auto& [engine, c] = GetParam();
    // Created after SetUp, so the scripts see the finished tree. Each case gets its own engine and
    // plug-ins, and no script variable carries over to the next.
    ScriptedPlugins plugins(engine);
    ASSERT_TRUE(plugins.Ready());
    // The prelude goes first because the bodies use its variables and functions. It also connects
    // to root\cimv2 in every case, even one that tests only connectServer, so a broken connection
    // fails the whole table.
    EXPECT_EQ(plugins.Run(std::string(kPrelude) + c.body), c.expected);
}

// Every engine is combined with every case, so a new table entry runs on all engines without
// further changes.
INSTANTIATE_TEST_SUITE_P(Cases, WmiScript,
                         ::testing::Combine(::testing::ValuesIn(ScriptEngines()), ::testing::ValuesIn(kCases)),
                         EngineCaseName<ScriptCase>);

}  // namespace
}  // namespace wmi_script_test
