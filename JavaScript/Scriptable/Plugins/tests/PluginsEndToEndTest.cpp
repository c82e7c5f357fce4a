#include "JavaScript/Scriptable/Plugins/CSimpleIPv4UDPPacketSender.h"
#include "JavaScript/Scriptable/Plugins/tests/ScriptedPlugins.h"
#include "core-tech-mini/Registry/CRegKey.h"
#include "platform/ipc/UdpSocket.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace plugins_end_to_end_test {
namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::plugin_testing;
namespace fs = std::filesystem;

// What a rules script does with the generic plug-ins, each created by its factory name.
constexpr char kScript[] =
    "function registryRoundTrip() {\r\n"
    "  var writer = PluginFactory.Create('registry');\r\n"
    "  if (!writer.CreateReg('HKLM\\\\SOFTWARE\\\\EndToEnd')) return 'not created';\r\n"
    "  if (!writer.SetValue('greeting', 'hello from the script')) return 'not written';\r\n"
    "  var reader = PluginFactory.Create('registry');\r\n"
    "  if (!reader.OpenReg('HKLM\\\\SOFTWARE\\\\EndToEnd')) return 'not opened';\r\n"
    "  return reader.QueryValue('greeting');\r\n"
    "}\r\n"
    "function persistQueue(path) {\r\n"
    "  var queue = PluginFactory.Create('queue');\r\n"
    "  queue.Push('first');\r\n"
    "  queue.Push(2);\r\n"
    "  queue.Push(true);\r\n"
    "  var items = [];\r\n"
    "  while (!queue.IsEmpty()) { items.push(queue.Front()); queue.Pop(); }\r\n"
    "  return PluginFactory.Create('system').WriteFile(path, JSON.stringify(items));\r\n"
    "}\r\n"
    "function reloadQueue(path) {\r\n"
    "  var items = JSON.parse(PluginFactory.Create('system').ReadFile(path));\r\n"
    "  var queue = PluginFactory.Create('queue');\r\n"
    "  for (var i = 0; i < items.length; i++) queue.Push(items[i]);\r\n"
    "  ScriptVariableStore.Set('reloaded', queue);\r\n"
    "  return [queue.Size(), queue.Front(), queue.Back()].join(',');\r\n"
    "}\r\n"
    "function osCaption() {\r\n"
    "  var services = PluginFactory.Create('wmi').connectServer('root\\\\cimv2');\r\n"
    "  return services.execQuery('SELECT Caption FROM Win32_OperatingSystem').next().get('Caption');\r\n"
    "}\r\n"
    "function syslog(text) {\r\n"
    "  PluginFactory.Create('logging').WriteToSyslog('Notice', text);\r\n"
    "  return 'sent';\r\n"
    "}\r\n"
    "function contextJson() {\r\n"
    "  var context = PluginFactory.Create('contextitemstore');\r\n"
    "  context.Set('fromScript', 7);\r\n"
    "  return context.ToJsonString();\r\n"
    "}\r\n";

class PluginsEndToEnd : public ::testing::TestWithParam<const wchar_t*> {
protected:
    void SetUp() override {
        fs::create_directories(root.Path() / "etc");
        std::ofstream(root.Path() / "etc/os-release", std::ios::binary) << "PRETTY_NAME=\"End To End OS 3\"\n";
        int error = 0;
        receiver = platform::UdpSocket::BindLoopback(0, error);
        ASSERT_TRUE(receiver.IsValid()) << error;
        CSimpleIPv4UDPPacketSender::SetPortForTesting(receiver.LocalPort());
    }
    void TearDown() override { CSimpleIPv4UDPPacketSender::SetPortForTesting(0); }

    std::wstring CallText(ScriptedPlugins& plugins, const wchar_t* function, std::vector<ScriptVariable> args = {}) {
        ScriptVariable result;
        EXPECT_EQ(plugins.Invoke(function, std::move(args), result), kScriptOperationSucceeded) << function;
        if (result.type == ScriptVariableType_Int) return std::to_wstring(result.value.intVal);
        return TextOf(result);
    }
    ScriptVariable PathValue(const fs::path& path) { return StringValue(platform::Utf8ToWide(path.string())); }

    platform::testing::TestMachineRoot root;
    platform::UdpSocket receiver;
};

TEST_P(PluginsEndToEnd, ASignedScriptCreatesAndUsesEveryGenericPlugIn) {
    ScriptedPlugins plugins(GetParam());
    ASSERT_TRUE(plugins.Ready());
    plugins.ContextStore().Set(L"fromNative", StringValue(L"set before the script ran"));

    const std::string signedScript = plugins.Sign(kScript);
    ASSERT_FALSE(signedScript.empty());
    std::ofstream(root.Path() / "rules.js", std::ios::binary) << signedScript;
    std::ofstream(root.Path() / "unsigned.js", std::ios::binary) << kScript;
    ScriptVariable ignored;
    EXPECT_NE(plugins.Invoke(L"AddScriptFromFile", {PathValue(root.Path() / "unsigned.js")}, ignored),
              kScriptOperationSucceeded);
    ScriptVariable refused;
    EXPECT_NE(plugins.Invoke(L"osCaption", {}, refused), kScriptOperationSucceeded);  // nothing of it was run
    ASSERT_EQ(plugins.Invoke(L"AddScriptFromFile", {PathValue(root.Path() / "rules.js")}, ignored),
              kScriptOperationSucceeded);

    // A registry value written and read back, and there for native readers.
    EXPECT_EQ(CallText(plugins, L"registryRoundTrip"), L"hello from the script");
    CoreTech_mini::CRegKey key;
    ASSERT_EQ(key.Open(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\EndToEnd", platform::KEY_QUERY_VALUE),
              platform::ERROR_SUCCESS);
    std::wstring greeting;
    ASSERT_EQ(key.QueryStringValue(L"greeting", greeting), platform::ERROR_SUCCESS);
    EXPECT_EQ(greeting, L"hello from the script");

    // A queue persisted to a file and reloaded.
    const fs::path queueFile = root.Path() / "var/lib/analytics/delayed_queue.json";
    EXPECT_EQ(CallText(plugins, L"persistQueue", {PathValue(queueFile)}), L"0");
    EXPECT_EQ(ReadBytes(queueFile), "[\"first\",2,true]");
    EXPECT_EQ(CallText(plugins, L"reloadQueue", {PathValue(queueFile)}), L"3,first,true");

    // The OS caption through the management query.
    EXPECT_EQ(CallText(plugins, L"osCaption"), L"End To End OS 3");

    // A syslog message to the loopback receiver.
    EXPECT_EQ(CallText(plugins, L"syslog", {StringValue(L"end to end \u00fc")}), L"sent");
    std::string datagram;
    int error = 0;
    ASSERT_TRUE(receiver.Receive(datagram, error)) << error;
    EXPECT_EQ(datagram, "<133>end to end \xC3\xBC");

    // The context store's JSON holds what native code and the script set.
    const std::wstring json = CallText(plugins, L"contextJson");
    rapidjson::GenericDocument<rapidjson::UTF32<wchar_t>> document;
    document.Parse(json.c_str());
    ASSERT_FALSE(document.HasParseError()) << platform::WideToUtf8(json);
    ASSERT_TRUE(document.IsObject());
    EXPECT_EQ(document.MemberCount(), 2u);
    EXPECT_EQ(std::wstring(document[L"fromNative"].GetString()), L"set before the script ran");
    EXPECT_EQ(document[L"fromScript"].GetInt(), 7);

    // The store keeps the reloaded queue past the script thread's end.
    plugins.Stop();
    auto reloaded = plugins.VariableStore().Get(L"reloaded");
    ASSERT_NE(reloaded, nullptr);
    ASSERT_EQ(reloaded->type, ScriptVariableType_Object);
    EXPECT_EQ(TextOf(Call(*reloaded->object, L"GetName")), L"ScriptVariable Queue Plugin");
}

INSTANTIATE_TEST_SUITE_P(Engines, PluginsEndToEnd, ::testing::ValuesIn(ScriptEngines()),
                         [](const auto& info) { return EngineLabel(info.param); });

}  // namespace
}  // namespace plugins_end_to_end_test
