/*
 * Exercises one script variable queue from two sides: named calls made through Call, as a script
 * would make them, and the native methods directly. The fixture builds a new queue for each test,
 * so the counts in a test start from an empty queue. Script calls answer with a ScriptVariable
 * whose type or value is checked, while the native Front and Back answer with a pointer that is
 * null when there is nothing to give. The last test goes through an invoker and a dispatcher
 * thread instead of calling the queue directly.
 */
#include "JavaScript/Scriptable/Plugins/CScriptVariableQueue.h"
#include "JavaScript/Scriptable/Plugins/tests/PluginTestSupport.h"

#include <gtest/gtest.h>

namespace variable_queue_test {
namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::plugin_testing;

class VariableQueue : public ::testing::Test {
protected:
    TestEnvironmentFactory environment;
    std::shared_ptr<CScriptVariableQueue> queue =
        std::make_shared<CScriptVariableQueue>(environment);
};

TEST_F(VariableQueue, PushedValuesComeOutInOrder) {
    EXPECT_TRUE(Call(*queue, L"Push", {IntValue(1)}).value.boolVal);
    EXPECT_TRUE(Call(*queue, L"Push", {StringValue(L"a")}).value.boolVal);
    // Just the first argument is queued: the 99 is ignored, so Back is the bool and Size is 3, not
    // 4.
    EXPECT_TRUE(Call(*queue, L"Push", {BoolValue(true), IntValue(99)}).value.boolVal);
    EXPECT_EQ(Call(*queue, L"Front").value.intVal, 1);
    ScriptVariable back = Call(*queue, L"Back");
    EXPECT_EQ(back.type, ScriptVariableType_Bool);
    EXPECT_TRUE(back.value.boolVal);
    EXPECT_EQ(Call(*queue, L"Size").value.intVal, 3);
    EXPECT_FALSE(Call(*queue, L"IsEmpty").value.boolVal);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Call(*queue, L"Pop").value.boolVal);
    // The fourth Pop finds nothing left and answers false instead of failing the call.
    EXPECT_FALSE(Call(*queue, L"Pop").value.boolVal);
    EXPECT_TRUE(Call(*queue, L"IsEmpty").value.boolVal);
}

TEST_F(VariableQueue, AnEmptyQueueAnswersEmptyNotAnError) {
    EXPECT_EQ(Call(*queue, L"Front").type, ScriptVariableType_Empty);
    EXPECT_EQ(Call(*queue, L"Back").type, ScriptVariableType_Empty);
    EXPECT_EQ(queue->Front(), nullptr);
    EXPECT_EQ(queue->Back(), nullptr);
}

TEST_F(VariableQueue, EmptyValuesAreRefusedWithAWarning) {
    VerboseLog session;
    // Leaving the argument out and passing an Empty value are refused alike, and the size of 0
    // below shows that neither left an entry behind.
    EXPECT_FALSE(Call(*queue, L"Push").value.boolVal);
    EXPECT_FALSE(Call(*queue, L"Push", {ScriptVariable()}).value.boolVal);
    EXPECT_EQ(queue->Size(), 0u);
    EXPECT_TRUE(Contains(session.Messages(), "Tried to push an empty element. Going to ignore element"));
}

TEST_F(VariableQueue, FrontGivesACopyAndObjectsArePushedToo) {
    queue->Push(StringValue(L"kept"));
    ScriptVariable front = Call(*queue, L"Front");
    // Clearing and then overwriting the returned variable must not reach the queued element, which
    // is read again through the native Front.
    front.Clear();
    front = StringValue(L"changed");
    EXPECT_EQ(TextOf(*queue->Front()), L"kept");
    auto object = std::make_shared<RecordingObject>();
    EXPECT_TRUE(queue->Push(ObjectValue(object)));
    EXPECT_EQ(queue->Back()->object, object);
    EXPECT_EQ(queue->GetName(), L"ScriptVariable Queue Plugin");
}

TEST_F(VariableQueue, NativeCallersReachItThroughTheInvokerOnTheScriptThread) {
    DispatcherThread thread;
    thread.Start();
    auto invoker = std::make_shared<CScriptOperationInvoker>(queue, thread.Dispatcher());
    ScriptVariable result;
    // CallAndWait returns 0 on success, and the assertion stops the test before an unfilled result
    // is read.
    ASSERT_EQ(CallAndWait(*invoker, L"Push", {IntValue(4)}, result), 0u);
    EXPECT_TRUE(result.value.boolVal);
    EXPECT_EQ(queue->Size(), 1u);
}

}  // namespace
}  // namespace variable_queue_test
