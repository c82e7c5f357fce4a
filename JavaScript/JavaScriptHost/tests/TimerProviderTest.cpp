/*
 * Tests the timer object that a started CAsyncScriptHost offers as the global "timer": delays,
 * ids, clearing, refused arguments, and where callbacks fall among queued calls. A test sets a
 * timer through the object's invoker, moves the manual clock forward and then makes a few round
 * trips through the host's loop, after which the calls recorded on the target can be counted. The
 * provider behind the object is also held directly, to count live timers and to set the next id.
 */
#include "JavaScript/JavaScriptHost/CAsyncScriptHost.h"
#include "JavaScript/JavaScriptHost/CTimerProvider.h"
#include "JavaScript/JavaScriptHost/tests/TestScriptEnvironment.h"
#include "platform/testing/ManualMessageClock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace timer_provider_test {
namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::testing;

// The timer global of a started host, driven by a manual clock.
class TimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host_.Start());
        ASSERT_EQ(CallAndWait(*host_.GetInvoker(), L"get", {StringValue(L"timer")}, timer_), kScriptOperationSucceeded);
        // The same object seen as its native class, for checks such as LiveTimers that the tests
        // make without going through a script call.
        provider_ = std::dynamic_pointer_cast<CTimerProvider>(timer_.object);
        ASSERT_TRUE(provider_);
    }
    // The test gives up its own references before the host stops, so it does not keep the timer
    // object alive past that point.
    void TearDown() override {
        provider_.reset();
        timer_.Clear();
        host_.Stop();
    }
    // A script call of the timer object: the wait code; `result` gets its result.
    std::uint32_t Call(const wchar_t* method, std::vector<ScriptVariable> args, ScriptVariable& result) {
        return CallAndWait(*timer_.GetInvoker(), method, std::move(args), result);
    }
    // Sets a timer and returns its id. A null target is left out of the arguments altogether, so
    // the call then carries the delay alone.
    std::int32_t Set(const wchar_t* method, std::int32_t delay, std::shared_ptr<IScriptableObject> target) {
        ScriptVariable id;
        std::vector<ScriptVariable> args{IntValue(delay)};
        if (target) args.push_back(ObjectValue(std::move(target)));
        EXPECT_EQ(Call(method, std::move(args), id), kScriptOperationSucceeded);
        EXPECT_EQ(id.type, ScriptVariableType_Int);
        return id.value.intVal;
    }
    // Round trips through the loop: a timer due before the first has fired after it (the pump follows each call),
    // and the callback it queued (targets passed from this thread are bound to the loop) has run before the third.
    void Settle() {
        ScriptVariable ignored;
        // "Marker" has no special meaning to the test global, so it is merely recorded. Waiting
        // for each call is what makes it a full round trip.
        for (int i = 0; i < 3; ++i) CallAndWait(*host_.GetInvoker(), L"Marker", {}, ignored);
    }
    // Counts the calls since the target was created, not since the last check, so the expected
    // numbers in a test add up.
    std::size_t Fired(RecordingObject& target) {
        Settle();
        return target.Calls().size();
    }

    // Members are built in this order and destroyed in reverse. The clock and the environment thus
    // exist before the host that uses them and are still there when it goes.
    platform::testing::ScopedManualMessageClock clock_;
    TestEnvironmentFactory environment_;
    CAsyncScriptHost host_{environment_, true};
    ScriptVariable timer_;
    std::shared_ptr<CTimerProvider> provider_;
};

TEST_F(TimerTest, ATimeoutOfZeroFiresOnceAfterTheCurrentCallReturned) {
    auto target = std::make_shared<RecordingObject>();
    auto& calls = environment_.host.Global().calls;
    calls.hook = [&](const std::wstring& name) {
        // The hook sees calls of other names too, including the markers sent by Settle, and must
        // set the timer only once.
        if (name != L"Script") return;
        ScriptVariable id;
        CallAndWait(*timer_.GetInvoker(), L"setTimeout", {IntValue(0), ObjectValue(target)}, id);
        ScriptVariable ignored;
        calls.Execute(L"ScriptEnds", ignored, 0, nullptr);
        // The timer is already due, yet the call that set it has not returned, so nothing may have
        // fired.
        EXPECT_TRUE(target->Calls().empty());
    };
    ScriptVariable ignored;
    ASSERT_EQ(CallAndWait(*host_.GetInvoker(), L"Script", {}, ignored), kScriptOperationSucceeded);
    EXPECT_EQ(Fired(*target), 1u);
    // Another second brings no further call, which separates a one-shot from a repeating timer.
    clock_.Advance(1000);
    EXPECT_EQ(Fired(*target), 1u);
    EXPECT_EQ(provider_->LiveTimers(), 0u);
}

TEST_F(TimerTest, ADueTimerFiresBetweenQueuedCallsNeverInsideOne) {
    std::vector<std::wstring> order;  // written on the script thread only
    auto tick = std::make_shared<RecordingObject>();
    tick->hook = [&](const std::wstring& name) { order.push_back(L"timer:" + name); };
    auto& calls = environment_.host.Global().calls;
    calls.hook = [&](const std::wstring& name) {
        order.push_back(name);
        if (name != L"First") return;
        // On the script thread: a due timer, and a call queued behind the current one.
        ScriptVariable id;
        provider_->AddTimer(0, std::make_shared<CScriptOperationInvoker>(tick, nullptr), true, id);
        // Does not wait, so "Second" stays queued while this call goes on.
        host_.GetInvoker()->Invoke(L"Second");
        order.push_back(L"First ends");
    };
    ScriptVariable ignored;
    ASSERT_EQ(CallAndWait(*host_.GetInvoker(), L"First", {}, ignored), kScriptOperationSucceeded);
    // Both "First" and "Second" must be recorded before the markers are sent. The list is read
    // only after those round trips, when the script thread has finished adding to it.
    ASSERT_TRUE(calls.WaitForCalls(2));
    Settle();
    // "First ends" precedes the callback, so nothing fired inside the call. The callback precedes
    // "Second" although that was queued first, because due timers are pumped after each call. The
    // three markers come from Settle.
    EXPECT_EQ(order, (std::vector<std::wstring>{L"First", L"First ends", L"timer:OnTimeout", L"Second", L"Marker",
                                                L"Marker", L"Marker"}));
}

// The delay asked for and the period in milliseconds that should result from it.
struct DelayCase {
    std::int32_t delay;
    std::uint64_t firesAfter;
};
class TimerDelays : public TimerTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(TimerDelays, AnIntervalFiresEachDelayUntilCleared) {
    auto target = std::make_shared<RecordingObject>();
    const std::int32_t id = Set(L"setInterval", GetParam().delay, target);
    // Stops one millisecond short of the due time. For a delay of 1, raised to 10, nothing has
    // fired at 9, the first call comes at 10 and the second at 20.
    clock_.Advance(GetParam().firesAfter - 1);
    EXPECT_EQ(Fired(*target), 0u);
    clock_.Advance(1);
    EXPECT_EQ(Fired(*target), 1u);
    clock_.Advance(GetParam().firesAfter);
    EXPECT_EQ(Fired(*target), 2u);
    ScriptVariable result;
    ASSERT_EQ(Call(L"clearInterval", {IntValue(id)}, result), kScriptOperationSucceeded);
    EXPECT_EQ(result.type, ScriptVariableType_Empty);
    // Ten more periods pass after the clearing, and the count has to stay at 2.
    clock_.Advance(10 * GetParam().firesAfter);
    EXPECT_EQ(Fired(*target), 2u);
    EXPECT_EQ(target->Names()[0], L"OnTimeout");
}
// Delays below 10 ms are clamped to 10, as window timers are.
INSTANTIATE_TEST_SUITE_P(Delays, TimerDelays,
                         ::testing::Values(DelayCase{1, 10}, DelayCase{10, 10}, DelayCase{100, 100}));

// Zero is a case of its own and is not raised to 10, or 500 ms would have brought many calls. The
// timer fires once but still counts as live until it is cleared.
TEST_F(TimerTest, AnIntervalOfZeroFiresOnceAndStaysUntilCleared) {
    auto target = std::make_shared<RecordingObject>();
    const std::int32_t id = Set(L"setInterval", 0, target);
    clock_.Advance(500);
    EXPECT_EQ(Fired(*target), 1u);
    EXPECT_EQ(provider_->LiveTimers(), 1u);
    ScriptVariable result;
    Call(L"clearInterval", {IntValue(id)}, result);
    Settle();
    EXPECT_EQ(provider_->LiveTimers(), 0u);
}

// A timer needs no target. It stays live until it is due and is then removed like any other
// timeout.
TEST_F(TimerTest, ATimeoutWithoutTargetCallsNothingAndIsForgotten) {
    Set(L"setTimeout", 20, nullptr);
    Settle();
    EXPECT_EQ(provider_->LiveTimers(), 1u);
    clock_.Advance(20);
    Settle();
    EXPECT_EQ(provider_->LiveTimers(), 0u);
}

TEST_F(TimerTest, ClearingAnUnknownIdDoesNothing) {
    auto target = std::make_shared<RecordingObject>();
    Set(L"setInterval", 50, target);
    ScriptVariable result;
    // No timer has this id. The call still succeeds with an Empty result, and the timer that does
    // exist goes on firing.
    EXPECT_EQ(Call(L"clearInterval", {IntValue(12345)}, result), kScriptOperationSucceeded);
    EXPECT_EQ(result.type, ScriptVariableType_Empty);
    clock_.Advance(50);
    EXPECT_EQ(Fired(*target), 1u);
}

// The argument lists are built by a function, so each test gets fresh values.
struct BadArgumentsCase {
    const char* name;
    std::vector<ScriptVariable> (*arguments)();
};
class TimerArguments : public TimerTest, public ::testing::WithParamInterface<BadArgumentsCase> {};

TEST_P(TimerArguments, AreRefusedWithTheParameterError) {
    ScriptVariable result;
    EXPECT_EQ(Call(L"setTimeout", GetParam().arguments(), result), kScriptOperationFailed);
    // A refused call must not leave a timer behind. The delay has to be an integer: the text "10"
    // and the value true are not converted.
    ASSERT_EQ(provider_->LiveTimers(), 0u);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, TimerArguments,
    ::testing::Values(BadArgumentsCase{"None", [] { return std::vector<ScriptVariable>{}; }},
                      BadArgumentsCase{"StringDelay", [] { return std::vector<ScriptVariable>{StringValue(L"10")}; }},
                      BadArgumentsCase{"BoolDelay", [] { return std::vector<ScriptVariable>{BoolValue(true)}; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimerTest, LiveIdsAreDistinctAcrossTheWrap) {
    auto target = std::make_shared<RecordingObject>();
    const std::int32_t first = Set(L"setInterval", 100, target);
    EXPECT_EQ(first, 1);
    // Moves the counter to the largest 32-bit integer while id 1 is still in use, so the next two
    // timers cross the wrap.
    provider_->SetNextIdForTesting(0x7FFFFFFF);
    EXPECT_EQ(Set(L"setInterval", 100, target), 0x7FFFFFFF);
    // After the largest id the count wraps to 1, which is live: it is skipped.
    EXPECT_EQ(Set(L"setInterval", 100, target), 2);
    EXPECT_EQ(provider_->LiveTimers(), 3u);
    clock_.Advance(100);
    // Three timers share one target and each fires once within the 100 ms.
    EXPECT_EQ(Fired(*target), 3u);
}

TEST_F(TimerTest, AFailingCallbackKeepsARepeatingTimerAndEndsAOneShot) {
    auto failing = std::make_shared<RecordingObject>();
    // Throws on every call, yet the call is still recorded, so Fired can count failed callbacks as
    // well.
    failing->hook = [](const std::wstring&) { throw std::runtime_error("callback failed"); };
    Set(L"setInterval", 30, failing);
    Set(L"setTimeout", 30, failing);
    clock_.Advance(30);
    EXPECT_EQ(Fired(*failing), 2u);
    // Both timers failed at 30 ms, but only the interval is left. It fires again at 60 ms and
    // brings the total from 2 to 3.
    EXPECT_EQ(provider_->LiveTimers(), 1u);
    clock_.Advance(30);
    EXPECT_EQ(Fired(*failing), 3u);
}

}  // namespace
}  // namespace timer_provider_test
