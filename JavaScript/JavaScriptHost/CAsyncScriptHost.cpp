/*
 * Runs a script host on a dedicated thread and hands its invoker to other threads. Start launches
 * the thread and blocks on a promise until ThreadBody has set the host up or given up; ThreadBody
 * then stays in the dispatcher's loop until that returns. Stop sets the event given to the loop
 * and joins the thread. initialized_ holds the outcome of the setup, and stateMutex_ guards the
 * two pointers that both sides touch.
 */
#include "JavaScript/JavaScriptHost/CAsyncScriptHost.h"

#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/CScriptOperationDispatcher.h"
#include "JavaScript/JavaScriptHost/CTimerProvider.h"
#include "JavaScript/JavaScriptHost/IScriptEnvironmentFactory.h"
#include "JavaScript/JavaScriptHost/IScriptHost.h"
#include "JavaScript/JavaScriptHost/IScriptOperationInvoker.h"
#include "JavaScript/JavaScriptHost/ScriptHostWrapper.h"
#include "JavaScriptHost/AsyncHostHelperScript.h"  // generated: the signed helper script
#include "core_tech/com_initializer.h"
#include "platform/core/LastError.h"
#include "platform/core/Thread.h"
#include "platform/native/ComApartment.h"
#include "platform/text/TextEncoding.h"

#include <exception>
#include <optional>

namespace Corvane::Script {
namespace {

// 4194304 / 1048576 gives 4, used in the log texts only.
constexpr unsigned kStackMegabytes = kScriptThreadStackSize / (1024 * 1024);

ScriptVariable NameValue(const wchar_t* name) {
    ScriptVariable value;
    value.value.bstrVal = platform::SysAllocString(name);
    value.type = ScriptVariableType_String;
    return value;
}

ScriptVariable ObjectValue(std::shared_ptr<IScriptableObject> object) {
    ScriptVariable value;
    value.object = std::move(object);
    value.type = ScriptVariableType_Object;
    return value;
}

}  // namespace

CAsyncScriptHost::CAsyncScriptHost(IScriptEnvironmentFactory& environmentFactory, bool verifySignature)
    : CAsyncScriptHost(environmentFactory, verifySignature, platform::Utf8ToWide(generated::kAsyncHostHelperScript)) {}

CAsyncScriptHost::CAsyncScriptHost(IScriptEnvironmentFactory& environmentFactory, bool verifySignature,
                                   std::wstring helperScript)
    : verifySignature_(verifySignature),
      environmentFactory_(environmentFactory),
      helperScript_(std::move(helperScript)) {}

CAsyncScriptHost::~CAsyncScriptHost() {
    // Stop returns early on the script thread, before it clears the pointers, so they are dropped
    // again below.
    Stop();
    std::scoped_lock lock(stateMutex_);
    invoker_.reset();
    dispatcher_.reset();
}

// The promised value only wakes Start, which returns initialized_ instead. The flag must therefore
// be final before this is called.
void CAsyncScriptHost::SignalInitialization() noexcept {
    try {
        initialization_.set_value(initialized_ ? 1 : 0);
    } catch (const std::future_error&) {
        // Already set: Start has its answer.
    }
}

bool CAsyncScriptHost::Start() {
    std::scoped_lock lock(mutex_);
    if (initialized_) return true;
    // A thread left from a failed start, or one that stopped itself, has ended or is ending.
    if (thread_.Joinable()) thread_.Join();
    // A Stop made on the script thread leaves the event set, and a promise can be fulfilled only
    // once. Both are renewed after the join because the earlier thread used them.
    stop_.Reset();
    initialization_ = std::promise<int>();
    std::future<int> initialized = initialization_.get_future();
    CORE_LOG(1, L"[JS_Stack] Creating script thread with stack size %u bytes (%u MB)",
             static_cast<unsigned>(kScriptThreadStackSize), kStackMegabytes);
    const int error = thread_.Start(kScriptThreadStackSize, [this] { ThreadProcedure(); });
    if (error != 0) {
        // The system's code of the refusal is what the C runtime keeps beside errno, and the thread's last error.
        const unsigned long code = platform::GetLastError();
        CORE_LOG(4,
                 L"[JS_Stack] Failed to create script thread with %u MB stack (errno=%d, _doserrno=%lu, "
                 L"GetLastError=%lu)",
                 kStackMegabytes, error, code, code);
        // No thread exists to fulfil the promise, so waiting on it would never end.
        return false;
    }
    // mutex_ stays held during the wait, so GetInvoker on another thread blocks until the setup is
    // decided.
    initialized.wait();
    CORE_LOG(1, L"[JS_Stack] Script thread created successfully (tid=%u, handle=0x%p)", threadId_.load(),
             static_cast<void*>(&thread_));
    CORE_LOG(1, L"[JS_Stack] Script thread initialization %ls (tid=%u)", initialized_ ? L"succeeded" : L"FAILED",
             threadId_.load());
    return initialized_;
}

void CAsyncScriptHost::ThreadProcedure() noexcept {
    threadId_ = platform::GetCurrentThreadId();
    CORE_LOG(1, L"[JS_Stack] Script thread started (tid=%u)", threadId_.load());
    std::int32_t result = -1;
    try {
        result = ThreadBody();
    } catch (...) {
        CORE_LOG(4, L"Failed to execute thread() during QueueHandler: caught unspecified exception");
        result = -1;
    }
    // ThreadBody signals by itself before it returns 0 from a refused setup. An exception or
    // another result may come before any signal, so it is sent here, or Start would wait forever;
    // a second signal does no harm.
    if (result != 0) {
        initialized_ = false;
        SignalInitialization();
    }
    const unsigned exitCode = result != 0 ? 1 : 0;
    if (result < 0) {
        CORE_LOG(4, L"[JS_Stack] Script thread exiting with error (tid=%u, QueueHandler=%d, exitCode=%u)",
                 threadId_.load(), static_cast<int>(result), exitCode);
    } else {
        CORE_LOG(1, L"[JS_Stack] Script thread exiting (tid=%u, QueueHandler=%d, exitCode=%u)", threadId_.load(),
                 static_cast<int>(result), exitCode);
    }
}

// Returns 0 for a refused setup as well as for a normal end; initialized_ tells Start the
// difference.
std::int32_t CAsyncScriptHost::ThreadBody() {
    initialized_ = false;
    // Declared first, so it is destroyed after the other locals, which may still release COM
    // objects on this thread.
    const core_tech::v1::com_initializer com(platform::COINIT_MULTITHREADED | platform::COINIT_DISABLE_OLE1DDE, false);
    auto dispatcher = std::make_shared<CScriptOperationDispatcher>();
    {
        std::scoped_lock lock(stateMutex_);
        dispatcher_ = dispatcher;
    }
    IScriptHost* host = environmentFactory_.GetScriptHost();
    if (host == nullptr) {
        SignalInitialization();
        return 0;
    }
    host->SetVerifySignature(verifySignature_);
    host->SetDispatcher(dispatcher);
    std::shared_ptr<IScriptOperationInvoker> invoker = host->GetInvoker();
    if (!invoker) {
        SignalInitialization();
        return 0;
    }
    invoker->SetDispatcher(dispatcher);

    auto timer = std::make_shared<CTimerProvider>(environmentFactory_);
    if (!timer->Create()) {
        SignalInitialization();
        return 0;
    }
    // The loop has not started: both calls are queued and run first once it does.
    invoker->Invoke(L"set", NameValue(L"timer"), ObjectValue(timer));
    // Drops this function's own reference, which would otherwise last as long as the loop.
    timer.reset();
    invoker->Invoke(L"set", NameValue(L"_scriptHost"),
                    ObjectValue(std::make_shared<ScriptHostWrapper>(environmentFactory_, host)));
    try {
        // The two calls above are still queued, so the helper script is added before either global
        // is set.
        host->AddScript(helperScript_.c_str(), nullptr);
    } catch (const std::exception& error) {
        CORE_LOG(4, L"AddScript for Asynch host failed due to: %hs", error.what());
        // The queued calls hold the host through its wrapper while the host holds the dispatcher: the loop never
        // runs, so they are cancelled here or the three keep each other alive.
        dispatcher->CloseAndCancelQueue();
        SignalInitialization();
        return 0;
    }
    {
        // Published only after the helper script went in: until then GetInvoker returns null.
        std::scoped_lock lock(stateMutex_);
        invoker_ = invoker;
    }
    // The flag goes up before the signal, because Start reads it as soon as it wakes.
    initialized_ = true;
    SignalInitialization();

    const std::int32_t result = dispatcher->Run(stop_.Get());

    {
        // Withdrawn before the host shuts down, so GetInvoker does not hand out an invoker for a
        // host that is closing.
        std::scoped_lock lock(stateMutex_);
        invoker_.reset();
        dispatcher_.reset();
    }
    invoker.reset();
    host->Shutdown();
    initialized_ = false;
    // A result of -2 becomes 0, so ThreadProcedure logs it as an ordinary exit with code 0.
    return result == -2 ? 0 : result;
}

void CAsyncScriptHost::Stop() {
    CORE_LOG(1, L"[JS_Stack] ShutDown requested (tid=%u)", threadId_.load());
    // Must come before the join, which otherwise waits for a loop that was not told to end.
    stop_.Set();
    // On the script thread itself the loop is still running the caller: the owner joins later.
    if (thread_.IsCurrent()) return;
    if (thread_.Joinable()) {
        CORE_LOG(1, L"[JS_Stack] Waiting for script thread to exit (tid=%u)", threadId_.load());
        thread_.Join();
        CORE_LOG(1, L"[JS_Stack] Script thread exited");
    }
    threadId_ = 0;
    initialized_ = false;
    {
        std::scoped_lock lock(stateMutex_);
        invoker_.reset();
        dispatcher_.reset();
    }
    // Cleared only after the join, when the script thread no longer needs to see it.
    stop_.Reset();
}

// Takes mutex_ first, then stateMutex_. The script thread's own code locks only stateMutex_, which
// lets Start wait for it while holding mutex_.
std::shared_ptr<IScriptOperationInvoker> CAsyncScriptHost::GetInvoker() {
    std::scoped_lock lock(mutex_);
    std::scoped_lock state(stateMutex_);
    return invoker_;
}

}  // namespace Corvane::Script
