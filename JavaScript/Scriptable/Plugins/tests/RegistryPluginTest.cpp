/*
 * Tests the registry plug-in by calling it from C++ against a registry root set up for the test.
 * Path parsing is checked directly through a table; the rest goes through Call or Execute on a
 * plug-in made by the fixture, which opens or creates a key first and then reads or writes values
 * on it. Values are laid with WriteText and WriteValue before the plug-in looks for them, and the
 * results of SetValue are also read back through the platform calls. The last tests cover the
 * value name ImageState, which is answered without an open key and changes when another thread
 * delivers a registry change.
 */
#include "JavaScript/Scriptable/Plugins/CRegistryPlugin.h"
#include "JavaScript/Scriptable/Plugins/RegistryPath.h"
#include "JavaScript/Scriptable/Plugins/tests/PluginTestSupport.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"
#include "JavaScript/Scriptable/Plugins/tests/RegistryTestValues.h"
#include "platform/testing/RegistryTestKey.h"
#include "platform/testing/ScopedUserLocale.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace registry_plugin_test {
namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::plugin_testing;
using platform::testing::RegistryKey;

class RegistryPlugin : public ::testing::Test {
protected:
    // Each call gives a separate plug-in built on the fixture's one environment. Shared ownership
    // lets a test pass the plug-in itself as a script value, as the SetValue test does.
    std::shared_ptr<CRegistryPlugin> Make() { return std::make_shared<CRegistryPlugin>(environment); }
    // The script call's error text, or "" when it succeeded.
    std::string QueryError(CRegistryPlugin& plugin, const std::wstring& name, bool obfuscated = false) {
        // Execute is called directly because its boolean tells a failed query from one that
        // succeeded, whatever value was read.
        ScriptVariable result;
        std::vector<ScriptVariable> args = {StringValue(name), BoolValue(obfuscated)};
        if (plugin.Execute(L"QueryValue", result, 2, args.data())) return "";
        // The text is asked of the same plug-in right after the failure, since that is where the
        // last error is kept.
        const std::wstring message = TextOf(Call(plugin, L"GetLastErrorMessage"));
        // Each wide character is narrowed to one char, which is lossless for ASCII messages such
        // as the ones the tests expect.
        return std::string(message.begin(), message.end());
    }

    // Declared before the environment, so it is constructed first and destroyed last. Plug-ins are
    // locals of the test bodies and are gone before either member.
    platform::testing::TestMachineRoot root;
    TestEnvironmentFactory environment;
};

// A path and what parsing it should give. The root and subkey are compared only when `parsed` is
// true, so refused rows fill them with nullptr and an empty text.
struct PathCase {
    const char* name;
    const wchar_t* path;
    bool parsed;
    platform::HKEY root;
    const wchar_t* subKey;
};
class RegistryPathTable : public ::testing::TestWithParam<PathCase> {};

TEST_P(RegistryPathTable, TheRootIsTheFirstComponentOnly) {
    const PathCase& c = GetParam();
    const auto parsed = ParseRegistryPath(c.path);
    // Asserted, not just expected: the lines below dereference the optional and must not run when
    // a path that should parse did not.
    ASSERT_EQ(parsed.has_value(), c.parsed);
    if (!c.parsed) return;
    EXPECT_EQ(parsed->root, c.root);
    EXPECT_EQ(parsed->subKey, c.subKey);
}

// The first component must equal a short root name exactly, case included, so `HKLMX`, `hklm` and
// the spelled-out name are refused. A root alone parses with or without a trailing backslash and
// leaves an empty subkey both ways. The row names become test names, so they must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Paths, RegistryPathTable,
    ::testing::Values(PathCase{"Machine", L"HKLM\\SOFTWARE\\Microsoft", true, platform::HKEY_LOCAL_MACHINE,
                               L"SOFTWARE\\Microsoft"},
                      PathCase{"User", L"HKCU\\Software", true, platform::HKEY_CURRENT_USER, L"Software"},
                      PathCase{"Users", L"HKU\\S-1-5-18", true, platform::HKEY_USERS, L"S-1-5-18"},
                      PathCase{"Classes", L"HKCR\\.txt", true, platform::HKEY_CLASSES_ROOT, L".txt"},
                      PathCase{"RootAlone", L"HKLM", true, platform::HKEY_LOCAL_MACHINE, L""},
                      PathCase{"RootAndSeparator", L"HKLM\\", true, platform::HKEY_LOCAL_MACHINE, L""},
                      PathCase{"RootNameLater", L"SOFTWARE\\HKLM\\x", false, nullptr, L""},
                      PathCase{"LongerFirstComponent", L"HKLMX\\y", false, nullptr, L""},
                      PathCase{"SpelledOut", L"HKEY_LOCAL_MACHINE\\SOFTWARE", false, nullptr, L""},
                      PathCase{"WrongCase", L"hklm\\SOFTWARE", false, nullptr, L""},
                      PathCase{"Empty", L"", false, nullptr, L""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryPlugin, OpenRegReadsStringsAndDwordsAndRefusesOtherPaths) {
    WriteText(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Maker\\App", L"Name", u"value");
    // 0xFFFFFFFE is the 32-bit pattern of -2, so the test can see that a DWORD comes back as a
    // signed integer.
    WriteValue(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Maker\\App", L"Count", platform::REG_DWORD,
               DwordBytes(0xFFFFFFFEu));
    // An empty name addresses the default value of the key.
    WriteText(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Maker\\App", L"", u"default");
    auto plugin = Make();
    // The three refusals have different causes: a spelled-out root name, a root name that is not
    // the first component, and a key that does not exist.
    EXPECT_FALSE(Call(*plugin, L"OpenReg", {StringValue(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Maker\\App")}).value.boolVal);
    EXPECT_FALSE(Call(*plugin, L"OpenReg", {StringValue(L"SOFTWARE\\HKLM\\Maker")}).value.boolVal);
    EXPECT_FALSE(Call(*plugin, L"OpenReg", {StringValue(L"HKLM\\SOFTWARE\\Missing")}).value.boolVal);
    ASSERT_TRUE(Call(*plugin, L"OpenReg", {StringValue(L"HKLM\\SOFTWARE\\Maker\\App")}).value.boolVal);
    EXPECT_EQ(TextOf(Call(*plugin, L"QueryValue", {StringValue(L"Name")})), L"value");
    EXPECT_EQ(TextOf(Call(*plugin, L"QueryValue", {StringValue(L"")})), L"default");
    ScriptVariable count = Call(*plugin, L"QueryValue", {StringValue(L"Count")});
    EXPECT_EQ(count.type, ScriptVariableType_Int);
    EXPECT_EQ(count.value.intVal, -2);
    // The root alone opens the root.
    EXPECT_TRUE(Call(*plugin, L"OpenReg", {StringValue(L"HKLM")}).value.boolVal);
    EXPECT_TRUE(Call(*plugin, L"OpenReg", {StringValue(L"HKLM\\")}).value.boolVal);
}

// Type and bytes are given separately, so a row can hold data that does not fit its type, such as
// a REG_SZ without a terminator.
struct TypeCase {
    const char* name;
    platform::DWORD type;
    std::vector<std::uint8_t> data;
    std::string error;  // "" when the value reads
};
// Adds the parameter through WithParamInterface because RegistryPlugin is already a test fixture;
// TestWithParam would bring in a second ::testing::Test base.
class RegistryTypeTable : public RegistryPlugin, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(RegistryTypeTable, QueryValueAnswersOrFailsWithTheStoreCode) {
    const TypeCase& c = GetParam();
    WriteValue(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Typed", L"v", c.type, c.data);
    auto plugin = Make();
    ASSERT_TRUE(Call(*plugin, L"OpenReg", {StringValue(L"HKLM\\SOFTWARE\\Typed")}).value.boolVal);
    // Compares success or the error text; the value itself is not looked at here.
    EXPECT_EQ(QueryError(*plugin, L"v"), c.error);
}

// Strings, expandable strings and DWORDs read. Binary data fails with 50, while a multi-string and
// an unterminated string both fail with 13. The four bytes of the last row are the UTF-16 units
// `a` and `b` with no zero unit after them.
INSTANTIATE_TEST_SUITE_P(
    Types, RegistryTypeTable,
    ::testing::Values(TypeCase{"String", platform::REG_SZ, platform::testing::Utf16SzBytes(u"a"), ""},
                      TypeCase{"Expandable", platform::REG_EXPAND_SZ, platform::testing::Utf16SzBytes(u"%X%"), ""},
                      TypeCase{"Binary", platform::REG_BINARY, {1, 2, 3}, "QueryValue returned - 50"},
                      TypeCase{"Dword", platform::REG_DWORD, {1, 0, 0, 0}, ""},
                      TypeCase{"MultiString", platform::REG_MULTI_SZ, {'a', 0, 0, 0, 0, 0}, "QueryValue returned - 13"},
                      TypeCase{"StringWithoutNul", platform::REG_SZ, {'a', 0, 'b', 0}, "QueryValue returned - 13"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryPlugin, MissingValuesAndNoOpenKeyFailWithTheirCode) {
    auto plugin = Make();
    // No key is open yet, so the query must fail; the test asks for some message and does not fix
    // its code.
    EXPECT_NE(QueryError(*plugin, L"v"), "");
    // CreateReg leaves the new key open, so the next query fails for want of the value and not of
    // a key.
    ASSERT_TRUE(Call(*plugin, L"CreateReg", {StringValue(L"HKLM\\SOFTWARE\\Empty")}).value.boolVal);
    EXPECT_EQ(QueryError(*plugin, L"missing"), "QueryValue returned - 2");
}

TEST_F(RegistryPlugin, SetValueNeedsWriteAccessAndWritesStringsDwordsAndBools) {
    // Creates the key, because OpenReg fails on a missing one.
    WriteText(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Written", L"seed", u"x");
    auto plugin = Make();
    ASSERT_TRUE(Call(*plugin, L"OpenReg", {StringValue(L"HKLM\\SOFTWARE\\Written")}).value.boolVal);
    // A key opened with OpenReg can be read but not written; the same kind of call succeeds once
    // CreateReg has opened the key.
    EXPECT_FALSE(Call(*plugin, L"SetValue", {StringValue(L"s"), StringValue(L"t")}).value.boolVal);
    ASSERT_TRUE(Call(*plugin, L"CreateReg", {StringValue(L"HKLM\\SOFTWARE\\Written")}).value.boolVal);
    EXPECT_TRUE(Call(*plugin, L"SetValue", {StringValue(L"s"), StringValue(L"text")}).value.boolVal);
    EXPECT_TRUE(Call(*plugin, L"SetValue", {StringValue(L"b"), BoolValue(true)}).value.boolVal);
    EXPECT_TRUE(Call(*plugin, L"SetValue", {StringValue(L"n"), IntValue(-1)}).value.boolVal);
    // A name without a value and a value that is a plug-in object are both refused. The last check
    // of this test confirms that the name alone stored nothing.
    EXPECT_FALSE(Call(*plugin, L"SetValue", {StringValue(L"only")}).value.boolVal);
    EXPECT_FALSE(Call(*plugin, L"SetValue", {StringValue(L"o"), ObjectValue(plugin)}).value.boolVal);

    // From here the store is read through the platform calls, so that the stored types and bytes
    // are checked independently of QueryValue.
    RegistryKey key;
    ASSERT_EQ(platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Written", 0, platform::KEY_READ,
                                     key.Out()),
              platform::ERROR_SUCCESS);
    platform::DWORD type = 0;
    std::uint8_t data[16] = {};
    platform::DWORD size = sizeof data;
    ASSERT_EQ(platform::RegQueryValueEx(key.Get(), L"b", nullptr, &type, data, &size), platform::ERROR_SUCCESS);
    EXPECT_EQ(type, platform::REG_DWORD);
    EXPECT_EQ(data[0], 1);
    // RegQueryValueEx replaces `size` with the byte count of the value it read, so it must be
    // reset to the buffer's capacity before each further read. Left at 4 after a DWORD, it would
    // make the 10-byte string fail to fit.
    size = sizeof data;
    ASSERT_EQ(platform::RegQueryValueEx(key.Get(), L"n", nullptr, &type, data, &size), platform::ERROR_SUCCESS);
    // -1 is stored as 0xFFFFFFFF, so its top byte is 0xFF; a number stored without its sign
    // extended would show 0 here.
    EXPECT_EQ(data[3], 0xFF);
    size = sizeof data;
    ASSERT_EQ(platform::RegQueryValueEx(key.Get(), L"s", nullptr, &type, data, &size), platform::ERROR_SUCCESS);
    EXPECT_EQ(type, platform::REG_SZ);
    EXPECT_EQ(size, 10u);  // "text" and its NUL in UTF-16
    EXPECT_EQ(platform::RegQueryValueEx(key.Get(), L"only", nullptr, &type, nullptr, &size),
              platform::ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryPlugin, ViewsFollowTheRedirectionOfTheMachineSoftwareKey) {
    // The same path and name get a different text in each registry view, so the text read back
    // tells which view the plug-in opened.
    WriteText(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Viewed", L"v", u"64", platform::REG_SZ,
              platform::KEY_WOW64_64KEY);
    WriteText(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Viewed", L"v", u"32", platform::REG_SZ,
              platform::KEY_WOW64_32KEY);
    auto plugin = Make();
    ASSERT_TRUE(Call(*plugin, L"OpenReg64", {StringValue(L"HKLM\\SOFTWARE\\Viewed")}).value.boolVal);
    EXPECT_EQ(TextOf(Call(*plugin, L"QueryValue", {StringValue(L"v")})), L"64");
    ASSERT_TRUE(Call(*plugin, L"OpenReg32", {StringValue(L"HKLM\\SOFTWARE\\Viewed")}).value.boolVal);
    EXPECT_EQ(TextOf(Call(*plugin, L"QueryValue", {StringValue(L"v")})), L"32");
    ASSERT_TRUE(Call(*plugin, L"CreateReg32", {StringValue(L"HKLM\\SOFTWARE\\Viewed")}).value.boolVal);
    EXPECT_TRUE(Call(*plugin, L"SetValue", {StringValue(L"w"), IntValue(32)}).value.boolVal);
    // The 32-bit view of the machine's software key lies under WOW6432Node, so opening that path
    // without a view must find what CreateReg32 wrote.
    ASSERT_TRUE(Call(*plugin, L"OpenReg", {StringValue(L"HKLM\\SOFTWARE\\WOW6432Node\\Viewed")}).value.boolVal);
    EXPECT_EQ(Call(*plugin, L"QueryValue", {StringValue(L"w")}).value.intVal, 32);
}

TEST_F(RegistryPlugin, ScrambledValuesReadBackPlainAndAreNotStoredPlain) {
    auto plugin = Make();
    ASSERT_TRUE(Call(*plugin, L"CreateReg", {StringValue(L"HKLM\\SOFTWARE\\Scrambled")}).value.boolVal);
    EXPECT_TRUE(Call(*plugin, L"SetValue", {StringValue(L"s"), StringValue(L"hidden"), BoolValue(true)}).value.boolVal);
    EXPECT_EQ(TextOf(Call(*plugin, L"QueryValue", {StringValue(L"s"), BoolValue(true)})), L"hidden");
    ScriptVariable plain;
    std::vector<ScriptVariable> args = {StringValue(L"s")};
    // Reading without the flag may fail or may give some other text. Both are accepted, so
    // Execute's result is tested first and only getting the plain text back fails the test.
    if (plugin->Execute(L"QueryValue", plain, 1, args.data())) {
        EXPECT_NE(TextOf(plain), L"hidden");
    }
}

TEST_F(RegistryPlugin, ImageStateIsEmptyOnAFreshMachineAndFollowsChanges) {
    {
        // Made before the plug-in so that messages are caught from its construction on. The inner
        // scope ends both before a state is written, and the next part starts with a new plug-in.
        VerboseLog log;
        auto fresh = Make();
        EXPECT_EQ(TextOf(Call(*fresh, L"QueryValue", {StringValue(L"ImageState")})), L"");
        EXPECT_TRUE(Contains(log.Messages(), "[regplugin] failed to read image state key"));
    }
    WriteText(platform::HKEY_LOCAL_MACHINE, kSetupState, L"ImageState", u"IMAGE_STATE_UNDEPLOYABLE");
    auto plugin = Make();
    EXPECT_EQ(TextOf(Call(*plugin, L"QueryValue", {StringValue(L"ImageState")})), L"image_state_undeployable");
    WriteText(platform::HKEY_LOCAL_MACHINE, kSetupState, L"ImageState", u"IMAGE_STATE_COMPLETE");
    // The monitor's thread delivers the change; wait for it within a generous bound.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::wstring state;
    // The old state is a valid answer until the change arrives, so the loop asks again until the
    // new one appears or the bound passes. The check after it reports the last state seen.
    while (std::chrono::steady_clock::now() < bound) {
        state = TextOf(Call(*plugin, L"QueryValue", {StringValue(L"ImageState")}));
        if (state == L"image_state_complete") break;
        std::this_thread::yield();
    }
    EXPECT_EQ(state, L"image_state_complete");
    plugin.reset();  // the subscription ends before the plug-in goes
    // Nothing is asserted after this write; it gives a late callback the chance to run into the
    // destroyed plug-in.
    WriteText(platform::HKEY_LOCAL_MACHINE, kSetupState, L"ImageState", u"IMAGE_STATE_X");
}

// In a process that has set the user's locale (the windowed ones have), the state is still lowered in ASCII only.
TEST_F(RegistryPlugin, ImageStateIsLoweredInAsciiOnlyWhateverTheProcessLocale) {
    platform::testing::ScopedUserLocale locale;
    // Without the user's locale in force the test would prove nothing, so it stops here.
    ASSERT_TRUE(locale.Active());
    // Both characters lie outside ASCII but have the ASCII letters `i` and `k` as Unicode
    // lower-case forms. They must come back unchanged while the ASCII letters before them are
    // lowered.
    WriteText(platform::HKEY_LOCAL_MACHINE, kSetupState, L"ImageState", u"IMAGE_STATE_\u0130\u212A");
    auto plugin = Make();
    EXPECT_EQ(TextOf(Call(*plugin, L"QueryValue", {StringValue(L"ImageState")})), L"image_state_\u0130\u212A");
}

// Plug-ins come and go while the state keeps changing: each destruction ends its subscription before anything of
// the plug-in goes, so no change callback runs into a destroyed plug-in (the sanitizer build turns a late callback
// into a failure).
TEST_F(RegistryPlugin, PlugInsDestroyedWhileTheStateChangesAreNeverCalledBack) {
    // Written before the thread starts, so the first plug-in already finds a state. The writer
    // then alternates between A and B, which is why the loop below accepts just those two.
    WriteText(platform::HKEY_LOCAL_MACHINE, kSetupState, L"ImageState", u"IMAGE_STATE_A");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; !done.load(); ++i) {
            WriteText(platform::HKEY_LOCAL_MACHINE, kSetupState, L"ImageState",
                      i % 2 == 0 ? u"IMAGE_STATE_B" : u"IMAGE_STATE_A");
        }
    });
    // Each plug-in is destroyed at the end of its round while the writer is still running, which
    // is the overlap the test is after.
    for (int round = 0; round < 25; ++round) {
        auto plugin = Make();
        const std::wstring state = TextOf(Call(*plugin, L"QueryValue", {StringValue(L"ImageState")}));
        EXPECT_TRUE(state == L"image_state_a" || state == L"image_state_b") << platform::WideToUtf8(state);
    }
    // The flag must be set before the join, or the join would wait forever. The writer uses the
    // flag and the registry root, so it must end before they go. A failed check in the loop does
    // not leave the test, so this point is still reached.
    done = true;
    writer.join();
}

}  // namespace
}  // namespace registry_plugin_test
