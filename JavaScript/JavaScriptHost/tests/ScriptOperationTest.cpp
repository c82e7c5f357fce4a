/*
 * Follows script calls from CScriptOperationInvoker through an operation to a recording target and
 * back to the waiter. The first tests run operations directly or without a dispatcher; the later
 * ones go through a dispatcher loop on its own thread. They compare wait codes, recorded order and
 * thread ids to tell a call run in place from a queued one. When Start and Stop are called
 * matters: posts made before the loop runs stay queued, and those made after it has ended are
 * refused.
 */
#include "JavaScript/JavaScriptHost/CScriptOperation.h"
#include "JavaScript/JavaScriptHost/CScriptOperationDispatcher.h"
#include "JavaScript/JavaScriptHost/CScriptOperationInvoker.h"
#include "JavaScript/JavaScriptHost/tests/ScriptHostTestSupport.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace script_operation_test {
namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::testing;
// Used for waits that the loop, or its end, has to finish. If that wake-up were lost, the test
// would hang instead of reporting a failed check.
constexpr std::uint32_t kNoLimit = 0xFFFFFFFFu;

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(ScriptOperation, WithoutDispatcherACallRunsAtOnceOnTheCallingThread) {
    auto target = std::make_shared<RecordingObject>();
    CScriptOperationInvoker invoker(target, nullptr);
    std::shared_ptr<IScriptOperation> op;
    ASSERT_TRUE(invoker.Invoke(L"Echo", IntValue(41), op));
    ScriptVariable result;
    // A limit of 0 is enough because the call already finished inside Invoke.
    EXPECT_EQ(op->Wait(0, result), kScriptOperationSucceeded);
    EXPECT_EQ(result.value.intVal, 41);
    EXPECT_TRUE(invoker.Invoke(L"Plain"));
    ASSERT_EQ(target->Calls().size(), 2u);
    EXPECT_EQ(target->Calls()[1].thread, platform::GetCurrentThreadId());
    // With no dispatcher and no operation to ask, the target's own failure comes back as Invoke's
    // return value.
    EXPECT_FALSE(invoker.Invoke(L"Fail"));
}

// The expected codes are plain numbers, so renumbering the constants fails these tests: 0 for
// success, 1 for a reported failure or either kind of exception, 2 for a cancellation.
struct WaitCase {
    const char* name;
    const wchar_t* method;
    bool cancelFirst;
    std::uint32_t expected;
};
class OperationWaitCodes : public ::testing::TestWithParam<WaitCase> {};

TEST_P(OperationWaitCodes, WaitReportsTheOutcome) {
    auto target = std::make_shared<RecordingObject>();
    CScriptOperation op(target, GetParam().method, 0, nullptr, nullptr);
    if (GetParam().cancelFirst) {
        // Cancel returns true here because the operation has not run yet. The Execute that follows
        // must then leave the target alone, which is why zero calls are expected in that case.
        EXPECT_TRUE(op.Cancel());
    }
    op.Execute();
    ScriptVariable result;
    EXPECT_EQ(op.Wait(0, result), GetParam().expected);
    EXPECT_EQ(target->Calls().size(), GetParam().cancelFirst ? 0u : 1u);
}
INSTANTIATE_TEST_SUITE_P(Outcomes, OperationWaitCodes,
                         ::testing::Values(WaitCase{"Succeeded", L"Plain", false, 0},
                                           WaitCase{"Failed", L"Fail", false, 1},
                                           WaitCase{"RuntimeError", L"Throw", false, 1},
                                           WaitCase{"OtherException", L"ThrowOther", false, 1},
                                           WaitCase{"CancelledBeforeRunning", L"Plain", true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScriptOperation, RunsAtMostOnceAndAQueuedOneTimesOut) {
    auto target = std::make_shared<RecordingObject>();
    CScriptOperation op(target, L"Plain", 0, nullptr, nullptr);
    ScriptVariable result;
    // Nothing has run the operation yet, so a zero limit expires. Timing out does not use it up:
    // the next Execute still runs it.
    EXPECT_EQ(op.Wait(0, result), kScriptOperationTimedOut);
    EXPECT_TRUE(op.Execute());
    // The second Execute returns false and must not reach the target, as the single recorded call
    // confirms.
    EXPECT_FALSE(op.Execute());
    EXPECT_EQ(target->Calls().size(), 1u);
}

TEST(ScriptOperation, FailuresAndANullTargetAreLogged) {
    InstallCore::testing::ThresholdGuard threshold;
    InstallCore::testing::LoggedSession session;
    // Claims two arguments but passes no array. The operation treats that as none, so the log line
    // checked below says "with 0 parameters".
    CScriptOperation nullTarget(nullptr, L"Missing", 2, nullptr, nullptr);
    EXPECT_FALSE(nullTarget.Execute());
    ScriptVariable result;
    EXPECT_EQ(nullTarget.Wait(0, result), kScriptOperationFailed);
    auto target = std::make_shared<RecordingObject>();
    CScriptOperation throwing(target, L"Throw", 0, nullptr, nullptr);
    // The exception must be caught and logged inside Execute; if it escaped, it would end the test
    // here.
    throwing.Execute();
    CScriptOperation other(target, L"ThrowOther", 0, nullptr, nullptr);
    other.Execute();
    // Taken after all three operations have run, so one copy holds every expected line.
    const auto lines = session.Messages();
    EXPECT_TRUE(Contains(lines, "Scriptable Execute(Missing) with 0 parameters failed: object is null"));
    EXPECT_TRUE(Contains(lines, "Execute(Throw) with 0 parameters failed: exception is: target failed"));
    EXPECT_TRUE(Contains(lines, "Execute(ThrowOther) with 0 parameters failed: unspecified exception was caught"));
}

TEST(ScriptDispatcher, CallsMadeBeforeRunAreQueuedAndRunInOrder) {
    DispatcherThread loop;
    auto target = std::make_shared<RecordingObject>();
    CScriptOperationInvoker invoker(target, loop.Dispatcher());
    std::shared_ptr<IScriptOperation> first;
    std::shared_ptr<IScriptOperation> second;
    ASSERT_TRUE(invoker.Invoke(L"One", first));
    ASSERT_TRUE(invoker.Invoke(L"Two", second));
    ScriptVariable result;
    // The loop is not running, so this timeout shows that Invoke only queued the call.
    EXPECT_EQ(first->Wait(0, result), kScriptOperationTimedOut);
    loop.Start();
    EXPECT_EQ(first->Wait(kNoLimit, result), kScriptOperationSucceeded);
    EXPECT_EQ(second->Wait(kNoLimit, result), kScriptOperationSucceeded);
    EXPECT_EQ(target->Names(), (std::vector<std::wstring>{L"One", L"Two"}));
    // The loop made the call, although this thread posted it.
    EXPECT_NE(target->Calls()[0].thread, platform::GetCurrentThreadId());
}

TEST(ScriptDispatcher, OnTheScriptThreadACallWithAnOperationRunsAtOnceAndOneWithoutIsQueued) {
    DispatcherThread loop;
    auto target = std::make_shared<RecordingObject>();
    auto invoker = std::make_shared<CScriptOperationInvoker>(target, loop.Dispatcher());
    // A value no wait is expected to give, so it stays visible if the hook never gets this far.
    std::uint32_t nestedWait = 99;
    target->hook = [&](const std::wstring& name) {
        // The calls made below reach this same hook; without this return they would start further
        // nested calls without end.
        if (name != L"Outer") return;
        std::shared_ptr<IScriptOperation> nested;
        invoker->Invoke(L"Nested", nested);
        ScriptVariable result;
        nestedWait = nested->Wait(0, result);
        // No operation is passed, so the call waits in the queue until Outer has returned.
        invoker->Invoke(L"Later");
        // Calls the target directly to leave a mark in the record. It lands before Later, which
        // proves that Later did not run in place.
        target->Execute(L"AfterQueuing", result, 0, nullptr);
    };
    loop.Start();
    std::shared_ptr<IScriptOperation> outer;
    ASSERT_TRUE(invoker->Invoke(L"Outer", outer));
    ScriptVariable result;
    ASSERT_EQ(outer->Wait(kNoLimit, result), kScriptOperationSucceeded);
    // The wait on Outer alone is not enough: Later, the fourth call, runs only after Outer is
    // done.
    ASSERT_TRUE(target->WaitForCalls(4));
    EXPECT_EQ(nestedWait, kScriptOperationSucceeded);
    EXPECT_EQ(target->Names(), (std::vector<std::wstring>{L"Outer", L"Nested", L"AfterQueuing", L"Later"}));
}

TEST(ScriptDispatcher, CallsFromTwoThreadsKeepEachThreadsOrder) {
    DispatcherThread loop;
    auto target = std::make_shared<RecordingObject>();
    auto invoker = std::make_shared<CScriptOperationInvoker>(target, loop.Dispatcher());
    loop.Start();
    constexpr int kCalls = 50;
    auto caller = [&](const wchar_t* prefix) {
        // The loop counter travels as the argument and serves as a sequence number for this
        // thread's calls.
        for (int i = 0; i < kCalls; ++i) invoker->Invoke(prefix, IntValue(i));
    };
    std::thread a(caller, L"A");
    std::thread b(caller, L"B");
    a.join();
    b.join();
    ASSERT_TRUE(target->WaitForCalls(2 * kCalls));
    int nextA = 0;
    int nextB = 0;
    for (const auto& call : target->Calls()) {
        // Each thread has its own counter and no order between the threads is assumed. For A0, B0,
        // A1 the counters go to A 1, B 1, A 2, and each argument equals its counter before the
        // step.
        int& next = call.name == L"A" ? nextA : nextB;
        EXPECT_EQ(call.arguments.at(0).value.intVal, next++);
        EXPECT_EQ(call.thread, loop.ThreadId());
    }
    // The wait above only saw the total of 100, so both counts are checked to show that neither
    // thread lost a call.
    EXPECT_EQ(nextA, kCalls);
    EXPECT_EQ(nextB, kCalls);
}

TEST(ScriptDispatcher, TheEndOfRunCancelsWhatIsQueuedAndRefusesLaterPosts) {
    DispatcherThread loop;
    auto target = std::make_shared<RecordingObject>();
    CScriptOperationInvoker invoker(target, loop.Dispatcher());
    std::shared_ptr<IScriptOperation> queued;
    ASSERT_TRUE(invoker.Invoke(L"NeverRuns", queued));
    std::uint32_t waited = 99;
    // A waiter without a limit is woken by the end of the loop.
    std::thread waiter([&] {
        ScriptVariable result;
        waited = queued->Wait(kNoLimit, result);
    });
    loop.Stop();  // the stop event is set before the loop starts: it ends at its first wait
    loop.Start();
    // Joins the loop thread, so the result read below is final.
    loop.Stop();
    // The waiter writes a plain variable, so it has to be joined before that value is checked.
    waiter.join();
    EXPECT_EQ(loop.Result(), -2);
    EXPECT_EQ(waited, kScriptOperationCancelled);
    std::shared_ptr<IScriptOperation> late;
    // Even a refused Invoke hands back an operation. It is already cancelled, so the unlimited
    // wait below returns instead of hanging.
    EXPECT_FALSE(invoker.Invoke(L"TooLate", late));
    ScriptVariable result;
    EXPECT_EQ(late->Wait(kNoLimit, result), kScriptOperationCancelled);
    EXPECT_TRUE(target->Calls().empty());
    EXPECT_FALSE(loop.Dispatcher()->IsScriptThread());
}

TEST(ScriptDispatcher, ObjectArgumentsAndResultsAreBoundToTheCallersDispatcher) {
    DispatcherThread loop;
    auto target = std::make_shared<RecordingObject>();
    auto argumentObject = std::make_shared<RecordingObject>();
    CScriptOperationInvoker invoker(target, loop.Dispatcher());
    loop.Start();
    ScriptVariable argument = ObjectValue(argumentObject);
    // Taken before the call, so the test can later show that the same invoker came back with the
    // result.
    const auto argumentInvoker = argument.GetInvoker();
    std::shared_ptr<IScriptOperation> op;
    ASSERT_TRUE(invoker.Invoke(L"Echo", argument, op));
    ScriptVariable result;
    ASSERT_EQ(op->Wait(kNoLimit, result), kScriptOperationSucceeded);
    // The returned object's invoker now queues to the loop: a call made through it runs on the script thread.
    ASSERT_EQ(result.type, ScriptVariableType_Object);
    // The pointer is unchanged although calls through it now go to the loop, so the binding
    // applies to the shared invoker and not to a fresh one made for the result.
    EXPECT_EQ(result.GetInvoker(), argumentInvoker);
    std::shared_ptr<IScriptOperation> back;
    ASSERT_TRUE(result.GetInvoker()->Invoke(L"CallBack", back));
    // This wait writes into result again, so the returned object's invoker had to be used before
    // it.
    ASSERT_EQ(back->Wait(kNoLimit, result), kScriptOperationSucceeded);
    ASSERT_EQ(argumentObject->Calls().size(), 1u);
    EXPECT_EQ(argumentObject->Calls()[0].thread, loop.ThreadId());
}

// A call waited for in one step: on the script thread it runs in place, from any other thread it goes through the
// loop; either way the outcome is the one waiting on an operation gives.
TEST(ScriptDispatcher, InvokeAndWaitRunsInPlaceOnTheScriptThreadAndThroughTheLoopFromElsewhere) {
    DispatcherThread loop;
    auto target = std::make_shared<RecordingObject>();
    auto invoker = std::make_shared<CScriptOperationInvoker>(target, loop.Dispatcher());
    struct Outcome {
        // False also for a call that ran in place and then failed or threw, not only for one that
        // never began.
        bool started = false;
        std::uint32_t waited = 99;
        ScriptVariable result;
    };
    Outcome echoed, failed, thrown, text;
    // The argument is taken by value, which gives each call a variable of its own to point to
    // while InvokeAndWait runs.
    const auto call = [&](const wchar_t* name, ScriptVariable argument, Outcome& outcome) {
        outcome.started = invoker->InvokeAndWait(name, 1, &argument, outcome.result, outcome.waited);
    };
    std::uint32_t queuedBefore = 0;
    target->hook = [&](const std::wstring& name) {
        if (name != L"Outer") return;
        invoker->Invoke(L"Queued");  // without an operation: queued, so it runs after everything in place
        // Only Outer is on record at this point, hence the 1 expected later; had Queued run in
        // place, this would be 2.
        queuedBefore = static_cast<std::uint32_t>(target->Calls().size());
        call(L"Echo", IntValue(7), echoed);
        call(L"Fail", IntValue(1), failed);
        call(L"Throw", IntValue(2), thrown);
        // Three characters go in, with a NUL in the middle. TextOf reads by stored length, so
        // getting back only "a" means the text was cut and not merely printed short.
        call(L"Echo", StringValue(std::wstring(L"a\0b", 3)), text);
    };
    loop.Start();
    Outcome outer;
    // Called from the test thread, so it goes through the loop and returns once Outer and its four
    // calls in place are done. That makes the outcomes they wrote ready to read.
    call(L"Outer", IntValue(0), outer);
    ASSERT_TRUE(outer.started);
    EXPECT_EQ(outer.waited, kScriptOperationSucceeded);
    // Six calls are Outer, the four in place and Queued, which may still be pending when Outer
    // returns.
    ASSERT_TRUE(target->WaitForCalls(6));
    EXPECT_EQ(target->Names(),
              (std::vector<std::wstring>{L"Outer", L"Echo", L"Fail", L"Throw", L"Echo", L"Queued"}));
    for (const auto& made : target->Calls()) EXPECT_EQ(made.thread, loop.ThreadId());
    EXPECT_EQ(queuedBefore, 1u);
    ASSERT_TRUE(echoed.started);
    EXPECT_EQ(echoed.waited, kScriptOperationSucceeded);
    EXPECT_EQ(echoed.result.value.intVal, 7);
    EXPECT_FALSE(failed.started);
    EXPECT_FALSE(thrown.started);
    // The result is a copy, as waiting gives it: a text ends at its NUL.
    ASSERT_TRUE(text.started);
    EXPECT_EQ(TextOf(text.result), L"a");
}

TEST(ScriptDispatcher, InvokeAndWaitInPlaceBindsObjectArgumentsAndResultsToTheLoop) {
    DispatcherThread loop;
    auto target = std::make_shared<RecordingObject>();
    auto argumentObject = std::make_shared<RecordingObject>();
    auto invoker = std::make_shared<CScriptOperationInvoker>(target, loop.Dispatcher());
    ScriptVariable argument = ObjectValue(argumentObject);
    const auto argumentInvoker = argument.GetInvoker();
    ScriptVariable result;
    std::uint32_t waited = 99;
    bool started = false;
    // A separate object carries the hook, so the Echo made on target does not set the hook off
    // again.
    auto outer = std::make_shared<RecordingObject>();
    outer->hook = [&](const std::wstring&) { started = invoker->InvokeAndWait(L"Echo", 1, &argument, result, waited); };
    CScriptOperationInvoker outerInvoker(outer, loop.Dispatcher());
    loop.Start();
    // Posted without an operation, so there is nothing to wait on; the recorded calls show when it
    // has run.
    ASSERT_TRUE(outerInvoker.Invoke(L"Outer"));
    ASSERT_TRUE(outer->WaitForCalls(1));
    // Stopping before this point could cancel Outer while it is still queued.
    ASSERT_TRUE(target->WaitForCalls(1));
    // The target records Echo before the hook has stored its outcome. Joining the loop thread
    // ensures that started, waited and result are written before they are read.
    loop.Stop();
    ASSERT_TRUE(started);
    EXPECT_EQ(waited, kScriptOperationSucceeded);
    ASSERT_EQ(result.type, ScriptVariableType_Object);
    EXPECT_EQ(result.GetInvoker(), argumentInvoker);
    // Bound to the loop, which has ended: a call through the object is now refused instead of running here.
    EXPECT_FALSE(result.GetInvoker()->Invoke(L"CallBack"));
    EXPECT_TRUE(argumentObject->Calls().empty());
}

}  // namespace
}  // namespace script_operation_test
