/*
 * Drives a CAsyncScriptHost through start, stop and restart against a recording environment, then
 * feeds it signed files from disk. The tests queue calls through the host's invoker, the script
 * thread runs them, and CallAndWait brings back the result code and value; the recorded calls,
 * accepted scripts and log lines are then compared. A fixture case must start its host itself, and
 * TearDown stops it. The plain cases build their own host because they alter the environment, the
 * helper text or the clock first. An invoker has to be fetched after a start, because it serves
 * just the loop of that run.
 */
#include "JavaScript/JavaScriptHost/CAsyncScriptHost.h"
#include "JavaScript/JavaScriptHost/CTimerProvider.h"
#include "JavaScript/JavaScriptHost/tests/TestScriptEnvironment.h"
#include "JavaScriptHost/AsyncHostHelperScript.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/core/NativeThread.h"
#include "platform/testing/ManualMessageClock.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"
#include "tools/scriptsign/ScriptSigner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace async_script_host_test {
namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::testing;
constexpr std::uint32_t kNoLimit = 0xFFFFFFFFu;

// A match is a substring of a single line, so a caller need not know what else the logger puts on
// that line.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// A started host on the test environment, with the global object's calls and helpers to reach globals.
class AsyncHostTest : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so the script thread is ended before the members it uses
    // are destroyed.
    void TearDown() override { host_.Stop(); }

    std::shared_ptr<IScriptOperationInvoker> Invoker() {
        auto invoker = host_.GetInvoker();
        EXPECT_TRUE(invoker);
        return invoker;
    }
    // A global of the script, as an object value whose invoker queues to the loop.
    ScriptVariable Global(const wchar_t* name) {
        ScriptVariable result;
        // EXPECT is used because ASSERT cannot return from a function that gives back a value;
        // after a failed get the caller receives whatever result then holds.
        EXPECT_EQ(CallAndWait(*Invoker(), L"get", {StringValue(name)}, result), kScriptOperationSucceeded);
        return result;
    }
    RecordingObject& Calls() { return environment_.host.Global().calls; }

    // Must be declared before host_, which refers to it: members are destroyed in reverse order,
    // so the environment outlives the host.
    TestEnvironmentFactory environment_;
    CAsyncScriptHost host_{environment_, true};
};

TEST_F(AsyncHostTest, StartsOnceWithItsGlobalsAndHelperScriptOnA4MiBThread) {
    ASSERT_TRUE(host_.Start());
    // A second start on a running host reports success without loading the helper again, which is
    // why one script is expected below.
    ASSERT_TRUE(host_.Start());
    ASSERT_EQ(environment_.host.Scripts().size(), 1u);
    EXPECT_EQ(environment_.host.Scripts()[0].rfind(L"function AddScript(str) { _scriptHost.AddScript(str) };", 0), 0u);
    EXPECT_EQ(Global(L"timer").type, ScriptVariableType_Object);
    EXPECT_TRUE(std::dynamic_pointer_cast<CTimerProvider>(Global(L"timer").object));
    EXPECT_TRUE(Global(L"_scriptHost").object);
    std::size_t stack = 0;
    // The hook runs on the script thread and writes a local of this test. The local is read after
    // CallAndWait has returned, so the write comes first and needs no lock.
    Calls().hook = [&](const std::wstring& name) {
        if (name == L"Stack") stack = platform::CurrentThreadStackSize();
    };
    ScriptVariable ignored;
    ASSERT_EQ(CallAndWait(*Invoker(), L"Stack", {}, ignored), kScriptOperationSucceeded);
    // The C library may reuse a cached stack that is somewhat larger.
    EXPECT_GE(stack, kScriptThreadStackSize);
    EXPECT_TRUE(environment_.host.GetVerifySignature());
}

// The old invoker is still a valid object after the stop, but its calls are cancelled instead of
// being passed to the new loop. Both loops share one recorder, so a stray Old would show up beside
// New.
TEST_F(AsyncHostTest, ARestartMakesANewLoopThatAnOldInvokerNeverReaches) {
    ASSERT_TRUE(host_.Start());
    const auto oldInvoker = Invoker();
    const auto oldTimer = Global(L"timer").object;
    host_.Stop();
    EXPECT_FALSE(host_.GetInvoker());
    EXPECT_EQ(environment_.host.Shutdowns(), 1);
    ASSERT_TRUE(host_.Start());
    EXPECT_NE(Global(L"timer").object, oldTimer);
    ScriptVariable result;
    EXPECT_EQ(CallAndWait(*Invoker(), L"New", {}, result), kScriptOperationSucceeded);
    EXPECT_EQ(CallAndWait(*oldInvoker, L"Old", {}, result), kScriptOperationCancelled);
    EXPECT_EQ(Calls().Names(), std::vector<std::wstring>{L"New"});
}

TEST(AsyncHost, AHelperWithABadSignatureFailsTheStart) {
    InstallCore::testing::ThresholdGuard threshold;
    InstallCore::testing::LoggedSession session;
    TestEnvironmentFactory environment;
    std::wstring helper = platform::Utf8ToWide(Corvane::Script::generated::kAsyncHostHelperScript);
    // A single changed character, with the length kept, has to be enough to break the signature.
    helper[0] = L'F';
    CAsyncScriptHost host(environment, true, helper);
    EXPECT_FALSE(host.Start());
    EXPECT_FALSE(host.GetInvoker());
    EXPECT_TRUE(Contains(session.Messages(),
                         "AddScript for Asynch host failed due to: Signature check for script verification failed"));
    // Without the check the same helper is taken.
    CAsyncScriptHost unchecked(environment, false, helper);
    EXPECT_TRUE(unchecked.Start());
    unchecked.Stop();
}

TEST(AsyncHost, NoEngineHostOrNoInvokerFailsTheStart) {
    TestEnvironmentFactory environment;
    environment.hostAvailable = false;
    CAsyncScriptHost noHost(environment, true);
    EXPECT_FALSE(noHost.Start());
    // The factory hands out its host again, so the second case gets past the first check and fails
    // at the missing invoker instead.
    environment.hostAvailable = true;
    environment.host.available = false;
    CAsyncScriptHost noInvoker(environment, true);
    EXPECT_FALSE(noInvoker.Start());
    EXPECT_FALSE(noInvoker.GetInvoker());
}

TEST(AsyncHost, AnExceptionOnTheScriptThreadEndsItAndTheStartReturns) {
    InstallCore::testing::ThresholdGuard threshold;
    InstallCore::testing::LoggedSession session;
    TestEnvironmentFactory environment;
    environment.throwOnGetHost = true;
    CAsyncScriptHost host(environment, true);
    // The start has to return although the thread ended before it could report an invoker; a start
    // that waited for the invoker alone would hang here.
    EXPECT_FALSE(host.Start());
    EXPECT_FALSE(host.GetInvoker());
    // Stopping after the failed start has to return as well and leave the host able to start
    // again, which the last line of the test checks.
    host.Stop();
    EXPECT_TRUE(
        Contains(session.Messages(), "Failed to execute thread() during QueueHandler: caught unspecified exception"));
    environment.throwOnGetHost = false;
    EXPECT_TRUE(host.Start());
}

// A script thread the system refuses to start (out of threads or their memory) fails the start with one line that
// gives the errno, the system's code the C runtime keeps beside it and the thread's last error; the next start runs.
TEST(AsyncHost, AThreadTheSystemRefusesIsLoggedWithTheErrnoAndTheSystemsCode) {
    InstallCore::testing::ThresholdGuard threshold;
    InstallCore::testing::LoggedSession session;
    TestEnvironmentFactory environment;
    CAsyncScriptHost host(environment, true);
    // The refusal applies to one thread start, so the second Start below goes through with nothing
    // reset. EAGAIN is 11 on Linux, the errno expected in the log line.
    platform::FailNextThreadStartForTesting(EAGAIN);
    EXPECT_FALSE(host.Start());
    EXPECT_FALSE(host.GetInvoker());
    EXPECT_TRUE(Contains(session.Messages(),
                         "[JS_Stack] Failed to create script thread with 4 MB stack (errno=11, _doserrno=8, "
                         "GetLastError=8)"));
    EXPECT_TRUE(host.Start());
    host.Stop();
}

TEST_F(AsyncHostTest, ScriptHostObjectChecksItsArguments) {
    ASSERT_TRUE(host_.Start());
    ScriptVariable scriptHost = Global(L"_scriptHost");
    auto& invoker = *scriptHost.GetInvoker();
    ScriptVariable result;
    // A missing argument and one of the wrong type are both refused. The recorder later holds a
    // single true, so neither refused call reached the engine.
    EXPECT_EQ(CallAndWait(invoker, L"CollectGarbage", {}, result), kScriptOperationFailed);
    EXPECT_EQ(CallAndWait(invoker, L"CollectGarbage", {StringValue(L"yes")}, result), kScriptOperationFailed);
    ASSERT_EQ(CallAndWait(invoker, L"GetLastErrorMessage", {}, result), kScriptOperationFailed);  // not a plug-in
    EXPECT_EQ(CallAndWait(invoker, L"CollectGarbage", {BoolValue(true)}, result), kScriptOperationSucceeded);
    EXPECT_EQ(environment_.host.Collections(), std::vector<bool>{true});
    // An unsigned text is refused; a missing file adds an empty text, which fails the check too.
    EXPECT_EQ(CallAndWait(invoker, L"AddScript", {StringValue(L"var x;")}, result), kScriptOperationFailed);
    EXPECT_EQ(CallAndWait(invoker, L"AddScriptFromFile", {StringValue(L"/nonexistent/x.js")}, result),
              kScriptOperationFailed);
    // The one script is the helper loaded by the start; neither refused text was added.
    EXPECT_EQ(environment_.host.Scripts().size(), 1u);
}

// Block holds the script thread while six more calls queue up behind it. It then stops the host
// from inside the loop, so those six are cancelled without running and their waiters return.
TEST_F(AsyncHostTest, StopWithCallsStillQueuedWakesEveryWaiter) {
    ASSERT_TRUE(host_.Start());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Calls().hook = [&](const std::wstring& name) {
        if (name != L"Block") return;
        released.wait();
        host_.Stop();  // on the script thread: sets the stop event and returns
    };
    auto invoker = Invoker();
    ASSERT_TRUE(invoker->Invoke(L"Block"));
    // Thread a fills slots 0 to 2 and thread b slots 3 to 5. The vector has its full size
    // beforehand, so the two write to separate elements and need no lock.
    std::vector<std::shared_ptr<IScriptOperation>> queued(6);
    auto queue = [&](int first) {
        for (int i = first; i < first + 3; ++i) invoker->Invoke(L"Queued", queued[i]);
    };
    std::thread a(queue, 0);
    std::thread b(queue, 3);
    a.join();
    b.join();
    std::vector<std::uint32_t> codes(6, 99);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 6; ++i) {
        waiters.emplace_back([&, i] {
            ScriptVariable result;
            codes[i] = queued[i]->Wait(kNoLimit, result);
        });
    }
    // Released once the waiter threads exist. Some may already be waiting and others may call Wait
    // after the stop; both have to get the cancelled code.
    release.set_value();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(codes, std::vector<std::uint32_t>(6, kScriptOperationCancelled));
    host_.Stop();  // the owner joins the thread that stopped itself
    // Block alone was recorded, so not one of the six Queued calls ran.
    EXPECT_EQ(Calls().Names(), std::vector<std::wstring>{L"Block"});
    EXPECT_FALSE(host_.GetInvoker());
    ASSERT_TRUE(host_.Start());
}

TEST(AsyncHostEndToEnd, ASignedFileRunsOnTheScriptThreadInTheLoopsOrderWithTimersAndRefusesChanges) {
    platform::testing::TestMachineRoot root;
    // The interval below elapses when the test advances this clock, not as real time passes.
    platform::testing::ScopedManualMessageClock clock;
    TestEnvironmentFactory environment;
    CAsyncScriptHost host(environment, true);
    ASSERT_TRUE(host.Start());
    auto invoker = host.GetInvoker();

    scriptsign::ScriptSigner signer;
    std::string error;
    ASSERT_TRUE(signer.LoadPrivateKey(QDX_SCRIPT_SIGNING_KEY, error)) << error;
    // The bytes are UTF-8 for u-umlaut, sharp s and the euro sign. All three have a Windows-1252
    // byte, unlike the character put in front of the third file below.
    const std::string script = "var greeting = \"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC\";\r\n";
    const std::string signedScript = signer.SignJavaScript(script, error);
    ASSERT_FALSE(signedScript.empty()) << error;
    const auto write = [&](const char* name, const std::string& bytes) {
        // Binary mode keeps the CRLF and the signed bytes unchanged. The stream is a temporary
        // that closes at the end of this statement, so the file is complete before the host reads
        // it.
        std::ofstream(root.Path() / name, std::ios::binary) << bytes;
        return StringValue(platform::Utf8ToWide((root.Path() / name).string()));
    };
    std::string changed = signedScript;
    changed[4] = 'X';
    std::string outside = signedScript;
    outside.insert(0, "\xC4\x85");  // a character with no Windows-1252 byte

    ScriptVariable scriptHost;
    ASSERT_EQ(CallAndWait(*invoker, L"get", {StringValue(L"_scriptHost")}, scriptHost), kScriptOperationSucceeded);
    ScriptVariable result;
    EXPECT_EQ(CallAndWait(*scriptHost.GetInvoker(), L"AddScriptFromFile", {write("good.js", signedScript)}, result),
              kScriptOperationSucceeded);
    EXPECT_EQ(CallAndWait(*scriptHost.GetInvoker(), L"AddScriptFromFile", {write("changed.js", changed)}, result),
              kScriptOperationFailed);
    EXPECT_EQ(CallAndWait(*scriptHost.GetInvoker(), L"AddScriptFromFile", {write("outside.js", outside)}, result),
              kScriptOperationFailed);
    // The helper script and good.js make two; the changed file and the one with the foreign
    // character added nothing.
    ASSERT_EQ(environment.host.Scripts().size(), 2u);
    // The engine receives the complete signed text, decoded from UTF-8, and not just the part
    // before signing.
    EXPECT_EQ(environment.host.Scripts()[1], platform::Utf8ToWide(signedScript));
    EXPECT_NE(environment.host.Sources()[1].find(L"good.js"), std::wstring::npos);

    // A repeating timer whose callback and the calls of two threads all land on the loop's thread, in its order.
    auto& calls = environment.host.Global().calls;
    auto tick = std::make_shared<RecordingObject>();
    ScriptVariable timer;
    ASSERT_EQ(CallAndWait(*invoker, L"get", {StringValue(L"timer")}, timer), kScriptOperationSucceeded);
    ScriptVariable id;
    ASSERT_EQ(CallAndWait(*timer.GetInvoker(), L"setInterval", {IntValue(100), ObjectValue(tick)}, id),
              kScriptOperationSucceeded);
    // Threads a and b queue at the same time, so how A and B calls interleave is open, but the 20
    // calls of one thread must keep their order.
    std::thread a([&] {
        for (int i = 0; i < 20; ++i) invoker->Invoke(L"A", IntValue(i));
    });
    std::thread b([&] {
        for (int i = 0; i < 20; ++i) invoker->Invoke(L"B", IntValue(i));
    });
    // Exactly one interval of 100 passes, while the two threads may still be queueing.
    clock.Advance(100);
    a.join();
    b.join();
    // Invoke returns before its call has run, so joining the threads is not enough; the test waits
    // until 2 x 20 calls are recorded.
    ASSERT_TRUE(calls.WaitForCalls(40));
    ASSERT_TRUE(tick->WaitForCalls(1));
    std::uint32_t loopThread = 0;
    int nextA = 0;
    int nextB = 0;
    for (const auto& call : calls.Calls()) {
        if (loopThread == 0) loopThread = call.thread;
        EXPECT_EQ(call.thread, loopThread);
        // Counts A and B apart: a recorded order of A0, B0, A1, B1 passes, while A1 before A0
        // fails at the first of them.
        EXPECT_EQ(call.arguments.at(0).value.intVal, call.name == L"A" ? nextA++ : nextB++);
    }
    EXPECT_EQ(tick->Calls()[0].thread, loopThread);
    EXPECT_EQ(tick->Calls()[0].name, L"OnTimeout");
    host.Stop();
}

}  // namespace
}  // namespace async_script_host_test
