/*
 * Runs scripts against the plug-in factory, the queue, the variable store and the context item
 * store, on each engine that ScriptEngines lists. A table case starts its own ScriptedPlugins,
 * runs one body as a function and compares the returned text, so nothing queued or stored passes
 * from one case to another. The two tests after the table cross between script and native code:
 * one writes on one side and reads on the other, and one stores a script's own object, where the
 * engines differ.
 */
#include "JavaScript/Scriptable/Plugins/tests/ScriptedPlugins.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

namespace store_and_queue_script_test {
namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::plugin_testing;

// `show` puts the type before the value, as in `number:1`, and gives `empty` for null and
// undefined, so rows that use it check types as well. A bare join writes an empty string, null and
// undefined alike as nothing: the expected `,` of the store's identity is two such results side by
// side. In the first queue row three pushes are followed by four pops, so the fourth pop answers
// false and the queue is empty afterwards.
const ScriptCase kCases[] = {
    // The factory.
    {"FactoryMakesEveryGenericPlugInByName",
     "var names = ['registry', 'queue', 'system', 'contextitemstore', 'wmi', 'logging'];\r\n"
     "var out = [];\r\n"
     "for (var i = 0; i < names.length; i++) out.push(PluginFactory.Create(names[i]).GetName());\r\n"
     "return out.join(',');",
     L"Registry Plugin,ScriptVariable Queue Plugin,System Plugin,ContextItemStore,wmi,logging"},
    {"FactoryUnknownAndEmptyNamesGiveNoObject",
     "return [show(PluginFactory.Create('nothing')), show(PluginFactory.Create(''))].join(',');", L"empty,empty"},
    {"FactoryCreateWithANumberFails",
     "return failure(PluginFactory, function () { PluginFactory.Create(5); });",
     L"threw:Incorrect number of parameters or invalid types. Number of parameters passed: 1"},
    {"FactoryIgnoresFurtherArgumentsAndGuids",
     "return [PluginFactory.Create('queue', 1, 2).GetName(), show(PluginFactory.CreateFromGuid('{x}')),\r\n"
     "        PluginFactory.GetName(), PluginFactory.GetVersion()].join(',');",
     L"ScriptVariable Queue Plugin,empty,,3"},
    // The queue.
    {"QueueKeepsOrderAndTypes",
     "var q = PluginFactory.Create('queue');\r\n"
     "var pushed = [q.Push(1), q.Push('a'), q.Push(true)];\r\n"
     "return [pushed.join(' '), show(q.Front()), show(q.Back()), show(q.Size()), show(q.IsEmpty()),\r\n"
     "        q.Pop(), q.Pop(), q.Pop(), q.Pop(), show(q.IsEmpty())].join(',');",
     L"true true true,number:1,boolean:true,number:3,boolean:false,true,true,true,false,boolean:true"},
    {"QueueEmptyAnswersEmptyNotAnError",
     "var q = PluginFactory.Create('queue');\r\n"
     "return [show(q.Front()), show(q.Back()), show(q.Size())].join(',');",
     L"empty,empty,number:0"},
    {"QueueRefusesEmptyValues",
     "var q = PluginFactory.Create('queue');\r\n"
     "return [q.Push(), q.Push(undefined), q.Size()].join(',');",
     L"false,false,0"},
    {"QueuePushUsesTheFirstArgumentOnly",
     "var q = PluginFactory.Create('queue');\r\n"
     "q.Push(5, 6);\r\n"
     "return [q.Size(), q.Front(), q.Back()].join(',');",
     L"1,5,5"},
    {"QueuesAreIndependent",
     "var a = PluginFactory.Create('queue');\r\n"
     "var b = PluginFactory.Create('queue');\r\n"
     "a.Push('x');\r\n"
     "return [a.Size(), b.Size()].join(',');",
     L"1,0"},
    {"QueueHoldsScriptObjects",
     "var q = PluginFactory.Create('queue');\r\n"
     "q.Push({ n: 7 });\r\n"
     "q.Push(PluginFactory.Create('queue'));\r\n"
     "return [q.Front().n, q.Back().GetName()].join(',');",
     L"7,ScriptVariable Queue Plugin"},
    {"QueueIdentity",
     "var q = PluginFactory.Create('queue');\r\n"
     "return [q.GetName(), q.GetVersion(), q.GetLastErrorMessage()].join(',');",
     L"ScriptVariable Queue Plugin,1,"},
    // The script host's variable store.
    {"StoreSetThenGet",
     "ScriptVariableStore.Set('name', 'value');\r\n"
     "ScriptVariableStore.Set('n', -3);\r\n"
     "return [show(ScriptVariableStore.Get('name')), show(ScriptVariableStore.Get('n')),\r\n"
     "        show(ScriptVariableStore.Get('missing'))].join(',');",
     L"string:value,number:-3,empty"},
    {"StoreNamesAreCaseSensitiveAndANameAloneStoresEmpty",
     "ScriptVariableStore.Set('Key', 1);\r\n"
     "ScriptVariableStore.Set('key', 2);\r\n"
     "ScriptVariableStore.Set('only', 'x');\r\n"
     "ScriptVariableStore.Set('only');\r\n"
     "return [ScriptVariableStore.Get('Key'), ScriptVariableStore.Get('key'),\r\n"
     "        show(ScriptVariableStore.Get('only'))].join(',');",
     L"1,2,empty"},
    {"StoreKeepsAPlugInAliveAfterTheScriptDropsIt",
     "(function () { var q = PluginFactory.Create('queue'); q.Push('kept'); ScriptVariableStore.Set('q', q); })();\r\n"
     "CollectGarbage(true);\r\n"
     "var again = ScriptVariableStore.Get('q');\r\n"
     "again.Push('more');\r\n"
     "return [again.Front(), ScriptVariableStore.Get('q').Size()].join(',');",
     L"kept,2"},
    {"StoreReplacesObjects",
     "var first = PluginFactory.Create('queue');\r\n"
     "first.Push(1);\r\n"
     "ScriptVariableStore.Set('o', first);\r\n"
     "ScriptVariableStore.Set('o', PluginFactory.Create('queue'));\r\n"
     "ScriptVariableStore.Set('o', 'text');\r\n"
     "ScriptVariableStore.Set('o', first);\r\n"
     "return String(ScriptVariableStore.Get('o').Size());",
     L"1"},
    {"StoreIdentity",
     "return [ScriptVariableStore.GetName(), ScriptVariableStore.GetVersion()].join(',');", L","},
    // The shared context store.
    {"ContextStoreIsOneSharedInstance",
     "var a = PluginFactory.Create('contextitemstore');\r\n"
     "var b = PluginFactory.Create('contextitemstore');\r\n"
     "a.Set('x', 1);\r\n"
     "return show(b.Get('x'));",
     L"number:1"},
    {"ContextStoreRefusesObjectsAndUnnamedItems",
     "var s = PluginFactory.Create('contextitemstore');\r\n"
     "s.Set('o', {});\r\n"
     "s.Set('q', PluginFactory.Create('queue'));\r\n"
     "s.Set('', 1);\r\n"
     "return [show(s.Get('o')), show(s.Get('q')), s.ToJsonString()].join(',');",
     L"empty,empty,{}"},
    {"ContextStoreJsonHasOneTypedMemberPerItem",
     "var s = PluginFactory.Create('contextitemstore');\r\n"
     "s.Set('a', -5);\r\n"
     "s.Set('b', true);\r\n"
     "s.Set('c');\r\n"
     "s.Set('d', 'say \"hi\"\\n');\r\n"
     "var j = JSON.parse(s.ToJsonString(7));\r\n"
     "var count = 0;\r\n"
     "for (var k in j) count++;\r\n"
     "return [count, j.a, j.b, j.c === null, j.d === 'say \"hi\"\\n'].join(',');",
     L"4,-5,true,true,true"},
    {"ContextStoreIdentity",
     "var s = PluginFactory.Create('contextitemstore');\r\n"
     "return [s.GetName(), s.GetVersion()].join(',');",
     L"ContextItemStore,1"},
};

// Pairs an engine name with a case, so each row of the table is tested separately on each engine.
class StoreAndQueueScript : public ::testing::TestWithParam<std::tuple<const wchar_t*, ScriptCase>> {
protected:
    // Outlives the ScriptedPlugins in the test body, whose destructor stops the script thread
    // before this member goes.
    platform::testing::TestMachineRoot root;
};

TEST_P(StoreAndQueueScript, AnswersAsTheNativeCallsDo) {
    const auto& [engine, c] = GetParam();
    // Each case needs new stores. The factory hands out one shared context store, so items left by
    // another case would break the rows that expect `{}` or exactly four members from
    // ToJsonString.
    ScriptedPlugins plugins(engine);
    // Stops when the engine did not start, the objects were not published or the signing key did
    // not load. Otherwise Run would only give `<script failed>`, which hides the cause.
    ASSERT_TRUE(plugins.Ready());
    EXPECT_EQ(plugins.Run(c.body), c.expected);
}

// The test names have the form `jsrt_QueueIdentity`, so case names must be unique within the
// table.
INSTANTIATE_TEST_SUITE_P(Cases, StoreAndQueueScript,
                         ::testing::Combine(::testing::ValuesIn(ScriptEngines()), ::testing::ValuesIn(kCases)),
                         EngineCaseName<ScriptCase>);

// Native threads fill the context store while scripts read it; the script sees what they wrote.
class ContextStoreFromNative : public ::testing::TestWithParam<const wchar_t*> {
protected:
    // Inherited by StoreScriptObjects as well, so both suites get a root that is still there when
    // their engine stops.
    platform::testing::TestMachineRoot root;
};

TEST_P(ContextStoreFromNative, ValuesSetNativelyAreSeenByScriptsAndTheOtherWay) {
    ScriptedPlugins plugins(GetParam());
    ASSERT_TRUE(plugins.Ready());
    // Set on the test's own thread before the script runs. The factory was given this same store,
    // so the `contextitemstore` that the script creates is the object written here and not a copy.
    plugins.ContextStore().Set(L"native", StringValue(L"from C++"));
    // Run returns after the script function has ended, so the item `script` is already in the
    // store when native code asks for it below.
    EXPECT_EQ(plugins.Run("var s = PluginFactory.Create('contextitemstore');\r\n"
                          "s.Set('script', 42);\r\n"
                          "return s.Get('native');"),
              L"from C++");
    auto fromScript = plugins.ContextStore().Get(L"script");
    // Get gives a null pointer for a name it does not hold, so the test must stop here before
    // dereferencing it.
    ASSERT_NE(fromScript, nullptr);
    // A whole number from the script must arrive as an integer. The type is checked along with the
    // value because it tells which member of `value` holds the answer.
    EXPECT_EQ(fromScript->type, ScriptVariableType_Int);
    EXPECT_EQ(fromScript->value.intVal, 42);
    // The variable store's script-side writes are there for native readers.
    EXPECT_EQ(plugins.Run("ScriptVariableStore.Set('done', true); return 'ok';"), L"ok");
    // The script thread is ended first, but Stop keeps the stores, so this read shows that a value
    // set by a script outlives the script host's run.
    plugins.Stop();
    auto done = plugins.VariableStore().Get(L"done");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->type, ScriptVariableType_Bool);
}

// What the variable store does with a script's own object depends on the engine: only the JsRT engine hands
// native code a held script object; an Active Scripting engine's object is refused.
class StoreScriptObjects : public ContextStoreFromNative {};

TEST_P(StoreScriptObjects, AreHeldOnlyWhereTheEngineCanHoldThem) {
    // Held as a string so that the comparison with `jsrt` below compares characters and not
    // pointers.
    const std::wstring engine = GetParam();
    ScriptedPlugins plugins(GetParam());
    ASSERT_TRUE(plugins.Ready());
    // The first Set decides the path. If it throws, the script returns the error text and what the
    // store now holds under the name. If not, no script variable refers to the object, so reading
    // it after a forced collection shows that the store itself keeps it alive; the second half
    // repeats this for an object that replaces the first.
    const std::wstring answer =
        plugins.Run("var refused = failure(ScriptVariableStore, function () {\r\n"
                    "  ScriptVariableStore.Set('o', { v: 'kept' });\r\n"
                    "});\r\n"
                    "if (refused !== 'no error') return refused + ',' + show(ScriptVariableStore.Get('o'));\r\n"
                    "CollectGarbage(true);\r\n"
                    "var first = ScriptVariableStore.Get('o').v;\r\n"
                    "ScriptVariableStore.Set('o', { v: 'replaced' });\r\n"
                    "CollectGarbage(true);\r\n"
                    "return [first, ScriptVariableStore.Get('o').v].join(',');");
    if (engine == L"jsrt") {
        // `kept` was read before the second Set and `replaced` after it, so the two parts show
        // both the holding and the replacing.
        EXPECT_EQ(answer, L"kept,replaced");
    } else {
        // The first part is the error text from `failure`, and `empty` shows that the refused
        // object left nothing under its name.
        EXPECT_EQ(answer, L"threw:ScriptVariable not a valid ScriptableObject,empty");
    }
}

// A derived fixture forms a suite of its own: it runs the tests written under its name and not
// those of its base, so each of the two needs its own instantiation.
INSTANTIATE_TEST_SUITE_P(Engines, StoreScriptObjects, ::testing::ValuesIn(ScriptEngines()),
                         [](const auto& info) { return EngineLabel(info.param); });

INSTANTIATE_TEST_SUITE_P(Engines, ContextStoreFromNative, ::testing::ValuesIn(ScriptEngines()),
                         [](const auto& info) { return EngineLabel(info.param); });

}  // namespace
}  // namespace store_and_queue_script_test
