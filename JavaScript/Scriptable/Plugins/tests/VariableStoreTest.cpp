/*
 * Checks two name-to-value stores that scripts and native code share: CScriptVariableStore, which
 * may hold objects and then keeps an engine reference on them, and ContextItemStorePlugin, which
 * takes plain values and can write itself out as JSON. Script calls go through Call or Execute,
 * and native calls go straight to Set and Get. The log session is opened before the calls under
 * test, because several outcomes show only as messages. Tests of references and destruction put
 * the store in an inner scope, so that its destructor has run before the counters or messages are
 * read.
 */
#include "JavaScript/Scriptable/Plugins/CScriptVariableStore.h"
#include "JavaScript/Scriptable/Plugins/ContextItemStorePlugin.h"
#include "JavaScript/Scriptable/Plugins/tests/PluginTestSupport.h"

#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <thread>

namespace variable_store_test {
namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::plugin_testing;

class VariableStore : public ::testing::Test {
protected:
    TestEnvironmentFactory environment;
};

TEST_F(VariableStore, SetThenGetGivesAnIndependentCopyAndUnknownNamesLogNothingFromScripts) {
    VerboseLog session;
    auto store = std::make_shared<CScriptVariableStore>(environment);
    Call(*store, L"Set", {StringValue(L"name"), StringValue(L"value")});
    ScriptVariable got = Call(*store, L"Get", {StringValue(L"name")});
    EXPECT_EQ(TextOf(got), L"value");
    // Clearing the returned copy must leave the stored text intact, which the second Get confirms.
    got.Clear();
    EXPECT_EQ(TextOf(Call(*store, L"Get", {StringValue(L"name")})), L"value");
    EXPECT_EQ(Call(*store, L"Get", {StringValue(L"missing")}).type, ScriptVariableType_Empty);
    // This has to be checked before the native lookup below, which adds a message for the same
    // missing name.
    EXPECT_TRUE(session.Messages().empty());
    // The native lookup warns.
    EXPECT_EQ(store->Get(L"missing"), nullptr);
    EXPECT_TRUE(Contains(session.Messages(), "Unable to find requested variable missing"));
}

TEST_F(VariableStore, NamesAreCaseSensitiveAndANameAloneStoresEmpty) {
    auto store = std::make_shared<CScriptVariableStore>(environment);
    Call(*store, L"Set", {StringValue(L"Key"), IntValue(1)});
    Call(*store, L"Set", {StringValue(L"key"), IntValue(2)});
    // With no second argument the name is still stored with an Empty value. Natively that differs
    // from an unknown name: Get returns a pointer to an Empty variable, not null.
    Call(*store, L"Set", {StringValue(L"only")});
    EXPECT_EQ(store->Get(L"Key")->value.intVal, 1);
    EXPECT_EQ(store->Get(L"key")->value.intVal, 2);
    auto only = store->Get(L"only");
    ASSERT_NE(only, nullptr);
    EXPECT_EQ(only->type, ScriptVariableType_Empty);
    // A null name is the empty name.
    store->Set(nullptr, IntValue(9));
    EXPECT_EQ(store->Get(L"")->value.intVal, 9);
}

TEST_F(VariableStore, AnObjectThatScriptsCannotHoldIsRefused) {
    auto store = std::make_shared<CScriptVariableStore>(environment);
    // A try block is used because the message is compared as well as the exception type. FAIL
    // leaves the test if Set returns normally.
    try {
        store->Set(L"o", ObjectValue(std::make_shared<RecordingObject>()));
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "ScriptVariable not a valid ScriptableObject");
    }
    ScriptVariable result;
    ScriptVariable args[2] = {StringValue(L"o"), ObjectValue(std::make_shared<RecordingObject>())};
    // The same refusal seen from the script side: Execute turns the exception into a false return,
    // and nothing is readable under the name afterwards.
    EXPECT_FALSE(store->Execute(L"Set", result, 2, args));
    EXPECT_EQ(Call(*store, L"Get", {StringValue(L"o")}).type, ScriptVariableType_Empty);
}

TEST_F(VariableStore, HeldObjectsKeepOneEngineReferenceEachReleasedOnReplacementAndDestruction) {
    // Each counter follows the engine references held on its object: it goes up when the store
    // takes the object and down when the store lets it go.
    int first = 0;
    int second = 0;
    auto firstObject = CountedObject(first);
    auto secondObject = CountedObject(second);
    {
        CScriptVariableStore store(environment);
        store.Set(L"o", ObjectValue(firstObject));
        EXPECT_EQ(first, 1);
        // Replacing under the same name releases the old object and takes the new one, so the
        // counters go from 1 and 0 to 0 and 1.
        store.Set(L"o", ObjectValue(secondObject));
        EXPECT_EQ(first, 0);
        EXPECT_EQ(second, 1);
        // A plain value also pushes out the held object, so its reference is released although no
        // new one is taken.
        store.Set(L"o", IntValue(3));
        EXPECT_EQ(second, 0);
        store.Set(L"o", ObjectValue(firstObject));
        store.Set(L"p", ObjectValue(secondObject));
        // Two names now hold one object each, 1 + 1 = 2. Both references are still held when the
        // scope ends, which leaves their release to the destructor.
        EXPECT_EQ(first + second, 2);
        // The held object stays alive with the store even when nothing else holds it.
        auto held = store.Get(L"o");
        EXPECT_EQ(held->object, firstObject);
    }
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
}

TEST_F(VariableStore, AFailingReleaseAtDestructionIsLoggedAndStopsTheWalk) {
    VerboseLog session;
    int broken = 0;
    {
        CScriptVariableStore store(environment);
        // The second argument makes the release of this object fail. The failure happens in the
        // destructor at the end of the scope and must end up in the log, since an exception that
        // left the destructor would end the process.
        store.Set(L"o", ObjectValue(CountedObject(broken, true)));
    }
    EXPECT_TRUE(Contains(session.Messages(), "Caught exception: (engine gone) , Object already destroyed."));
}

// Adds nothing to the fixture. It gives the context store tests a suite name of their own while
// they use the same environment.
class ContextStore : public VariableStore {};

TEST_F(ContextStore, PlainValuesAreStoredObjectsAndUnnamedItemsAreNot) {
    VerboseLog session;
    auto store = std::make_shared<ContextItemStorePlugin>(environment);
    Call(*store, L"Set", {StringValue(L"s"), StringValue(L"text")});
    // Unlike the variable store, this one does not fail the call for an object. It logs the
    // refusal and stores nothing, so the later Get for the name answers Empty.
    Call(*store, L"Set", {StringValue(L"o"), ObjectValue(std::make_shared<RecordingObject>())});
    Call(*store, L"Set", {StringValue(L""), IntValue(1)});
    EXPECT_EQ(TextOf(Call(*store, L"Get", {StringValue(L"s")})), L"text");
    EXPECT_EQ(Call(*store, L"Get", {StringValue(L"o")}).type, ScriptVariableType_Empty);
    EXPECT_EQ(store->Get(L""), nullptr);
    // Taken after all the calls, because the two failed lookups above add messages that are
    // checked here too.
    const auto messages = session.Messages();
    EXPECT_TRUE(Contains(messages, "Item type 4 is disallowed in context store"));
    EXPECT_TRUE(Contains(messages, "Item name is required for saving in context store"));
    EXPECT_TRUE(Contains(messages, "Unable to find item in context store. Name: o"));
    EXPECT_TRUE(Contains(messages, "Item name is required for lookup from context store"));
    EXPECT_EQ(store->GetName(), L"ContextItemStore");
    EXPECT_EQ(store->GetVersion(), L"1");
}

TEST_F(ContextStore, JsonHasOneMemberPerItemWithItsType) {
    auto store = std::make_shared<ContextItemStorePlugin>(environment);
    EXPECT_EQ(TextOf(Call(*store, L"ToJsonString")), L"{}");
    store->Set(L"a", IntValue(-5));
    store->Set(L"b", BoolValue(true));
    store->Set(L"c", ScriptVariable());
    // The quote in the name and the line break and accented letter in the value must survive
    // escaping, which is proved by parsing the text and comparing the decoded strings.
    store->Set(L"Quote\"", StringValue(L"line\n\u00e9"));
    // ToJsonString takes no arguments, and the extra 7 changes nothing in the result.
    const std::wstring json = TextOf(Call(*store, L"ToJsonString", {IntValue(7)}));
    // Reads wchar_t text as UTF-32, which fits platforms where wchar_t is 32 bits wide.
    rapidjson::GenericDocument<rapidjson::UTF32<wchar_t>> document;
    document.Parse(json.c_str());
    ASSERT_FALSE(document.HasParseError()) << std::string(json.begin(), json.end());
    ASSERT_TRUE(document.IsObject());
    EXPECT_EQ(document.MemberCount(), 4u);
    EXPECT_EQ(document[L"a"].GetInt(), -5);
    EXPECT_TRUE(document[L"b"].GetBool());
    EXPECT_TRUE(document[L"c"].IsNull());
    EXPECT_EQ(std::wstring(document[L"Quote\""].GetString()), L"line\n\u00e9");
    // The output is compact. None of the stored names or values contains a space, so one found
    // here would come from the formatting.
    EXPECT_EQ(json.find(L' '), std::wstring::npos);
}

TEST_F(ContextStore, NativeThreadsFillItWhileScriptsRead) {
    auto store = std::make_shared<ContextItemStorePlugin>(environment);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&store, t] {
            // The names of different threads cannot collide, since i stays below 1000: thread 0
            // writes k0 to k199 and thread 3 writes k3000 to k3199. That makes 4 * 200 = 800
            // distinct items.
            for (int i = 0; i < 200; ++i) store->Set((L"k" + std::to_wstring(t * 1000 + i)).c_str(), IntValue(i));
        });
    }
    // These results are dropped. The calls are here to read the store while the writers may still
    // be changing it.
    for (int i = 0; i < 50; ++i) store->ToJsonString();
    // The writers use the store by reference and must be finished before the final count is taken.
    for (auto& writer : writers) writer.join();
    rapidjson::GenericDocument<rapidjson::UTF32<wchar_t>> document;
    document.Parse(TextOf(*store->ToJsonString()).c_str());
    EXPECT_EQ(document.MemberCount(), 800u);
}

}  // namespace
}  // namespace variable_store_test
