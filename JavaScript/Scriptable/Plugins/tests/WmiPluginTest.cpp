/*
 * Runs the WMI plug-in against a small fake machine tree instead of the real system. Calls follow
 * the chain a script would use: connectServer on the plug-in gives a services object, execQuery on
 * that gives an enumerator, next gives an item and get reads a property. Failures show in two
 * ways: connection and argument errors fail the call and leave a message on the plug-in, while
 * failed queries, resets and property reads answer Empty, with the reset and property failures
 * also checked in the log.
 */
#include "JavaScript/Scriptable/Plugins/CWbemLocator_Scriptable.h"
#include "JavaScript/Scriptable/Plugins/tests/PluginTestSupport.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace wmi_plugin_test {
namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::plugin_testing;
namespace fs = std::filesystem;

class WmiPlugin : public ::testing::Test {
protected:
    // Runs after the plug-in has been constructed, so the files only need to exist by the time a
    // test queries them.
    void SetUp() override {
        Write("etc/os-release", "PRETTY_NAME=\"Fixture OS 7\"\n");
        // 70000 does not fit in 16 bits, where it would wrap to 70000 - 65536 = 4464, so the core
        // count test notices any narrowing.
        Write("proc/cpuinfo", "processor : 0\nphysical id : 0\ncpu cores : 70000\nmodel name : Fixture CPU\n");
    }
    void Write(const fs::path& relative, const std::string& text) {
        // An output stream does not create missing directories, so without this step the write
        // would fail silently.
        fs::create_directories((log.Root().Path() / relative).parent_path());
        std::ofstream(log.Root().Path() / relative, std::ios::binary) << text;
    }
    // Makes a call that is expected to fail and returns the error text, or an empty string if the
    // call succeeded. The text is fetched from the plug-in with a second call, whichever object
    // the first call was made on. Narrowing it character by character suits ASCII messages.
    std::string ErrorOf(IScriptableObject& object, const wchar_t* method, std::vector<ScriptVariable> args) {
        ScriptVariable result;
        if (object.Execute(method, result, static_cast<std::uint32_t>(args.size()), args.empty() ? nullptr : args.data())) {
            return "";
        }
        const std::wstring text = TextOf(Call(*plugin, L"GetLastErrorMessage"));
        return std::string(text.begin(), text.end());
    }

    VerboseLog log;  // its session's machine root holds the fixtures
    TestEnvironmentFactory environment;
    std::shared_ptr<CWbemLocator_Scriptable> plugin = std::make_shared<CWbemLocator_Scriptable>(environment);
};

TEST_F(WmiPlugin, QueriesWalkResultsAndReadTypedProperties) {
    ScriptVariable services = Call(*plugin, L"connectServer", {StringValue(L"root\\cimv2")});
    ASSERT_EQ(services.type, ScriptVariableType_Object);
    ScriptVariable results =
        Call(*services.object, L"execQuery", {StringValue(L"SELECT Caption FROM Win32_OperatingSystem")});
    ASSERT_EQ(results.type, ScriptVariableType_Object);
    // Forward-only: a reset fails and answers empty.
    EXPECT_EQ(Call(*results.object, L"reset").type, ScriptVariableType_Empty);
    ScriptVariable os = Call(*results.object, L"next");
    ASSERT_EQ(os.type, ScriptVariableType_Object);
    EXPECT_EQ(TextOf(Call(*os.object, L"get", {StringValue(L"Caption")})), L"Fixture OS 7");
    // Version was not in the SELECT list, so this item does not have it. The read answers Empty
    // and logs the name.
    EXPECT_EQ(Call(*os.object, L"get", {StringValue(L"Version")}).type, ScriptVariableType_Empty);
    // The fixture describes one operating system, so the second next is already at the end.
    EXPECT_EQ(Call(*results.object, L"next").type, ScriptVariableType_Empty);

    // Keywords and class names match in any letter case.
    ScriptVariable cpus = Call(*services.object, L"execQuery", {StringValue(L"select * from win32_processor")});
    ScriptVariable cpu = Call(*cpus.object, L"next");
    ScriptVariable cores = Call(*cpu.object, L"get", {StringValue(L"NumberOfCores")});
    EXPECT_EQ(cores.type, ScriptVariableType_Int);
    EXPECT_EQ(cores.value.intVal, 70000);

    EXPECT_EQ(Call(*services.object, L"execQuery", {StringValue(L"SELECT * FROM Nothing")}).type,
              ScriptVariableType_Empty);
    const auto messages = log.Messages();
    EXPECT_TRUE(Contains(messages, "Iterator Reset Failed (0x80041016)"));
    EXPECT_TRUE(Contains(messages, "No such property: 'Version' (0x80041002)"));
}

TEST_F(WmiPlugin, ConnectFailuresThrowToTheScript) {
    EXPECT_EQ(ErrorOf(*plugin, L"connectServer", {StringValue(L"root\\nothing")}),
              "Failed to connect to the WMI server using root\\nothing:Unknown error 0x8004100E");
    EXPECT_TRUE(Contains(log.Messages(), "[WMI_Connect] ConnectServer failed for resource 'root\\nothing'. HRESULT: "
                                         "0x8004100E, pServices is null"));
    // The argument check rejects the call before a connection is tried, and the message carries
    // the number of arguments passed.
    EXPECT_EQ(ErrorOf(*plugin, L"connectServer", {}),
              "Incorrect number of parameters or invalid types. Number of parameters passed: 0");
    EXPECT_EQ(plugin->GetName(), L"wmi");
}

}  // namespace
}  // namespace wmi_plugin_test
