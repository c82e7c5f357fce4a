/*
 * Runs the registry plug-in from scripts on each engine that ScriptEngines lists. For a table
 * case, WriteFixture lays the values, ScriptedPlugins starts the engine and publishes the plug-in
 * factory, and Run executes the case's body after a line that makes the plug-in `r`; the text it
 * returns is compared with the expected one. The image state also has a test of its own, where one
 * plug-in stays alive in the script while native code changes the registry and calls back into the
 * script to read it.
 */
#include "JavaScript/Scriptable/Plugins/tests/ScriptedPlugins.h"
#include "platform/registry/Registry.h"
#include "JavaScript/Scriptable/Plugins/tests/RegistryTestValues.h"
#include "platform/testing/RegistryTestKey.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace registry_script_test {
namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::plugin_testing;
using platform::testing::RegistryKey;

// Values of every type the plug-in meets, in both views of the machine's software key.
void WriteFixture() {
    // Machine values without a view flag go to the default view, which the cases reach through
    // plain OpenReg. Only `view` is written once for each view, with a different text in each, so
    // a script can tell which one it opened.
    const wchar_t* key = L"SOFTWARE\\Fixture";
    WriteText(platform::HKEY_LOCAL_MACHINE, key, L"s", u"text");
    WriteText(platform::HKEY_LOCAL_MACHINE, key, L"", u"default");
    // Stored with the variable reference as it stands. The case that reads it expects `%TEMP%\x`
    // back, so QueryValue must not expand it.
    WriteText(platform::HKEY_LOCAL_MACHINE, key, L"e", u"%TEMP%\\x", platform::REG_EXPAND_SZ);
    // One string, its terminator and the terminator of the list: well-formed data that QueryValue
    // must still refuse because of its type.
    WriteValue(platform::HKEY_LOCAL_MACHINE, key, L"m", platform::REG_MULTI_SZ, {'a', 0, 0, 0, 0, 0});
    // The UTF-16 units `a` and `b` with no zero unit after them, for the case of a string that
    // lacks its terminator.
    WriteValue(platform::HKEY_LOCAL_MACHINE, key, L"raw", platform::REG_SZ, {'a', 0, 'b', 0});
    // The 32-bit pattern of -2; the script must see `number:-2` and not 4294967294.
    WriteValue(platform::HKEY_LOCAL_MACHINE, key, L"d", platform::REG_DWORD, DwordBytes(0xFFFFFFFEu));
    // Too large for 16 bits: a value cut to that width would show as 4464.
    WriteValue(platform::HKEY_LOCAL_MACHINE, key, L"big", platform::REG_DWORD, DwordBytes(70000));
    WriteValue(platform::HKEY_LOCAL_MACHINE, key, L"bin", platform::REG_BINARY, {1, 2, 3});
    WriteText(platform::HKEY_LOCAL_MACHINE, key, L"view", u"64", platform::REG_SZ, platform::KEY_WOW64_64KEY);
    WriteText(platform::HKEY_LOCAL_MACHINE, key, L"view", u"32", platform::REG_SZ, platform::KEY_WOW64_32KEY);
    WriteText(platform::HKEY_CURRENT_USER, L"Software\\Fixture", L"user", u"mine");
    WriteText(platform::HKEY_LOCAL_MACHINE, kSetupState, L"ImageState", u"IMAGE_STATE_COMPLETE");
}

// `r` is a registry plug-in made for the case.
const ScriptCase kCases[] = {
    {"OpenRegReadsStringsDwordsAndTheDefaultValue",
     "return [r.OpenReg('HKLM\\\\SOFTWARE\\\\Fixture'), show(r.QueryValue('s')), show(r.QueryValue('')),\r\n"
     "        show(r.QueryValue('d')), show(r.QueryValue('big')), show(r.QueryValue('e'))].join(',');",
     L"true,string:text,string:default,number:-2,number:70000,string:%TEMP%\\x"},
    {"AMissingValueFailsWithTwo",
     "r.OpenReg('HKLM\\\\SOFTWARE\\\\Fixture');\r\n"
     "return failure(r, function () { r.QueryValue('missing'); });",
     L"threw:QueryValue returned - 2"},
    {"ABinaryValueFailsWithFifty",
     "r.OpenReg('HKLM\\\\SOFTWARE\\\\Fixture');\r\n"
     "return failure(r, function () { r.QueryValue('bin'); });",
     L"threw:QueryValue returned - 50"},
    {"AMultiStringFailsWithThirteen",
     "r.OpenReg('HKLM\\\\SOFTWARE\\\\Fixture');\r\n"
     "return failure(r, function () { r.QueryValue('m'); });",
     L"threw:QueryValue returned - 13"},
    {"AStringWithoutItsNulFailsWithThirteen",
     "r.OpenReg('HKLM\\\\SOFTWARE\\\\Fixture');\r\n"
     "return failure(r, function () { r.QueryValue('raw'); });",
     L"threw:QueryValue returned - 13"},
    {"QueryValueWithoutAnOpenKeyFails",
     "var f = failure(r, function () { r.QueryValue('s'); });\r\n"
     "return f.indexOf('threw:QueryValue returned - ') === 0 ? 'failed' : f;",
     L"failed"},
    {"QueryValueChecksItsArguments",
     "return failure(r, function () { r.QueryValue(5); });",
     L"threw:Incorrect number of parameters or invalid types. Number of parameters passed: 1"},
    {"TheRootIsTheFirstComponentOnly",
     "return [r.OpenReg('HKEY_LOCAL_MACHINE\\\\SOFTWARE'), r.OpenReg('SOFTWARE\\\\HKLM\\\\Fixture'),\r\n"
     "        r.OpenReg('HKLMX\\\\SOFTWARE'), r.OpenReg('hklm\\\\SOFTWARE'), r.OpenReg(''),\r\n"
     "        r.OpenReg('HKLM'), r.OpenReg('HKLM\\\\'), r.OpenReg('HKLM\\\\SOFTWARE\\\\Missing')].join(',');",
     L"false,false,false,false,false,true,true,false"},
    {"AFailedOpenKeepsTheEarlierKey",
     "r.OpenReg('HKLM\\\\SOFTWARE\\\\Fixture');\r\n"
     "r.OpenReg('HKLM\\\\SOFTWARE\\\\Missing');\r\n"
     "return r.QueryValue('s');",
     L"text"},
    {"TheUserRootOpensTheUsersKey",
     "return [r.OpenReg('HKCU\\\\Software\\\\Fixture'), r.QueryValue('user')].join(',');", L"true,mine"},
    {"ViewsFollowTheRedirectedSoftwareKey",
     "var out = [];\r\n"
     "r.OpenReg32('HKLM\\\\SOFTWARE\\\\Fixture'); out.push(r.QueryValue('view'));\r\n"
     "r.OpenReg64('HKLM\\\\SOFTWARE\\\\Fixture'); out.push(r.QueryValue('view'));\r\n"
     "r.OpenReg('HKLM\\\\SOFTWARE\\\\Fixture'); out.push(r.QueryValue('view'));\r\n"
     "r.CreateReg32('HKLM\\\\SOFTWARE\\\\Made'); r.SetValue('w', 32);\r\n"
     "r.CreateReg64('HKLM\\\\SOFTWARE\\\\Made'); r.SetValue('w', 64);\r\n"
     "r.OpenReg('HKLM\\\\SOFTWARE\\\\WOW6432Node\\\\Made'); out.push(r.QueryValue('w'));\r\n"
     "r.OpenReg('HKLM\\\\SOFTWARE\\\\Made'); out.push(r.QueryValue('w'));\r\n"
     "return out.join(',');",
     L"32,64,64,32,64"},
    {"SetValueNeedsWriteAccess",
     "r.OpenReg('HKLM\\\\SOFTWARE\\\\Fixture');\r\n"
     "var readOnly = r.SetValue('s', 'changed');\r\n"
     "return [readOnly, r.QueryValue('s')].join(',');",
     L"false,text"},
    {"SetValueWritesStringsIntegersAndBools",
     "var out = [r.CreateReg('HKLM\\\\SOFTWARE\\\\Written')];\r\n"
     "out.push(r.SetValue('s', 'value'), r.SetValue('n', -1), r.SetValue('t', true), r.SetValue('f', false));\r\n"
     "out.push(show(r.QueryValue('s')), show(r.QueryValue('n')), show(r.QueryValue('t')), show(r.QueryValue('f')));\r\n"
     "r.SetValue('', 'dflt');\r\n"
     "out.push(r.QueryValue(''));\r\n"
     "return out.join(',');",
     L"true,true,true,true,true,string:value,number:-1,number:1,number:0,dflt"},
    {"SetValueOfNothingOrAnObjectWritesNothing",
     "r.CreateReg('HKLM\\\\SOFTWARE\\\\Written');\r\n"
     "var out = [r.SetValue('only'), r.SetValue('o', {}), r.SetValue('p', r)];\r\n"
     "out.push(failure(r, function () { r.QueryValue('only'); }));\r\n"
     "return out.join(',');",
     L"false,false,false,threw:QueryValue returned - 2"},
    {"ScrambledValuesReadBackPlainOnlyThroughTheFlag",
     "r.CreateReg('HKLM\\\\SOFTWARE\\\\Scrambled');\r\n"
     "var written = r.SetValue('s', 'hidden', true);\r\n"
     "var plain;\r\n"
     "try { plain = r.QueryValue('s'); } catch (e) { plain = 'unreadable'; }\r\n"
     "return [written, r.QueryValue('s', true), plain !== 'hidden'].join(',');",
     L"true,hidden,true"},
    {"ScrambledIntegersStayIntegers",
     "r.CreateReg('HKLM\\\\SOFTWARE\\\\Scrambled');\r\n"
     "r.SetValue('n', 12, true);\r\n"
     "return show(r.QueryValue('n', true));",
     L"number:12"},
    {"ImageStateIsCachedLowerCasedAndNeedsNoKey",
     "return show(r.QueryValue('ImageState'));", L"string:image_state_complete"},
    {"EachPlugInHasItsOwnKey",
     "var other = PluginFactory.Create('registry');\r\n"
     "r.OpenReg('HKLM\\\\SOFTWARE\\\\Fixture');\r\n"
     "other.OpenReg('HKCU\\\\Software\\\\Fixture');\r\n"
     "return [r.QueryValue('s'), other.QueryValue('user')].join(',');",
     L"text,mine"},
    {"Identity", "return [r.GetName(), r.GetVersion()].join(',');", L"Registry Plugin,1"},
};

// Pairs an engine name with a case. The expected texts of the table fix several rules: a failed
// open leaves the earlier key open, bools read back as the numbers 1 and 0, SetValue on a key
// opened with OpenReg answers false and changes nothing, and two plug-ins hold separate keys.
class RegistryScript : public ::testing::TestWithParam<std::tuple<const wchar_t*, ScriptCase>> {
protected:
    // A fixture member outlives the locals of the test body, so the script thread has been stopped
    // by the destructor of ScriptedPlugins before the root goes.
    platform::testing::TestMachineRoot root;
};

TEST_P(RegistryScript, AnswersAsTheNativeCallsDo) {
    const auto& [engine, c] = GetParam();
    // Laid again for each case and before the script makes its plug-in, so a case does not depend
    // on what another one wrote.
    WriteFixture();
    ScriptedPlugins plugins(engine);
    ASSERT_TRUE(plugins.Ready());
    // The added line runs inside the case's own function, so `r` is new each time and starts with
    // no open key. Backslashes in the bodies are unescaped twice, first by C++ and then by the
    // script engine: four in the source are one in the registry path.
    EXPECT_EQ(plugins.Run(std::string("var r = PluginFactory.Create('registry');\r\n") + c.body), c.expected);
}

// Combine runs each case on each engine, and EngineCaseName joins the two, as in `jsrt_Identity`.
// Case names must therefore be unique within the table.
INSTANTIATE_TEST_SUITE_P(Cases, RegistryScript,
                         ::testing::Combine(::testing::ValuesIn(ScriptEngines()), ::testing::ValuesIn(kCases)),
                         EngineCaseName<ScriptCase>);

// Takes the engine alone as its parameter, because the test interleaves script calls with native
// writes, which a single script body cannot do.
class ImageStateScript : public ::testing::TestWithParam<const wchar_t*> {
protected:
    // The state a script reads through the plug-in it keeps in `kept`.
    std::wstring KeptState(ScriptedPlugins& plugins) {
        ScriptVariable result;
        // The script that defines keptState must have been added and the host must not be stopped,
        // as Invoke answers 99 once the invoker is gone. EXPECT is needed because gtest's ASSERT
        // macros do not compile in a function that returns a value; after a failed call the text
        // of whatever `result` holds is still returned.
        EXPECT_EQ(plugins.Invoke(L"keptState", {}, result), kScriptOperationSucceeded);
        return TextOf(result);
    }

    platform::testing::TestMachineRoot root;
};

TEST_P(ImageStateScript, AFreshMachineHasNoneAndAKeptPlugInFollowsChanges) {
    ScriptedPlugins plugins(GetParam());
    ASSERT_TRUE(plugins.Ready());
    // With no state stored, the plug-in answers an empty string and not an empty value: `show`
    // gives `string:` here, where null or undefined would give `empty`.
    EXPECT_EQ(plugins.Run("return show(PluginFactory.Create('registry').QueryValue('ImageState'));"), L"string:");

    WriteText(platform::HKEY_LOCAL_MACHINE, kSetupState, L"ImageState", u"IMAGE_STATE_UNDEPLOYABLE");
    // `kept` is a global of the script, so one plug-in lives on between the calls of keptState.
    // Making a new one for each call would not show that an existing plug-in follows changes.
    ASSERT_TRUE(plugins.AddSignedScript("var kept = PluginFactory.Create('registry');\r\n"
                                        "function keptState() { return kept.QueryValue('ImageState'); }\r\n"));
    EXPECT_EQ(KeptState(plugins), L"image_state_undeployable");
    // Written in mixed case, so the expected text also shows that a changed state is lowered like
    // the first one.
    WriteText(platform::HKEY_LOCAL_MACHINE, kSetupState, L"ImageState", u"Image_State_Complete");
    // The monitor's own thread delivers the change; the bound only ends a test that would otherwise hang.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::wstring state = KeptState(plugins);
    // The state is read once before the loop, so a change that has already arrived needs no
    // waiting. When the bound passes, the last reading is left for the check below.
    while (state != L"image_state_complete" && std::chrono::steady_clock::now() < bound) {
        std::this_thread::yield();
        state = KeptState(plugins);
    }
    EXPECT_EQ(state, L"image_state_complete");
    // The host ends with the plug-in's subscription live; later changes reach nobody.
    plugins.Stop();
    // Nothing is asserted after this write; it gives a late callback the chance to show itself
    // while `plugins` is still in scope.
    WriteText(platform::HKEY_LOCAL_MACHINE, kSetupState, L"ImageState", u"IMAGE_STATE_X");
}

// The engine's name is the whole test name, so a name added to ScriptEngines must keep to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Engines, ImageStateScript, ::testing::ValuesIn(ScriptEngines()),
                         [](const auto& info) { return EngineLabel(info.param); });

}  // namespace
}  // namespace registry_script_test
