#pragma once

#include "JavaScript/JavaScriptHost/IAsyncScriptHost.h"
#include "platform/core/NativeThread.h"
#include "platform/filelock/FileLock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace Corvane::Script {

class IScriptEnvironmentFactory;
class IScriptOperationDispatcher;
class IScriptOperationInvoker;

inline constexpr std::size_t kScriptThreadStackSize = 4194304;

// Runs one engine host on a thread of its own (the script thread) with the `timer` and `_scriptHost` globals and a
// signed helper script; the owner calls script functions through the invoker from any thread. Stop called on the
// script thread only sets the stop event; the owner's next Stop or the destructor joins the thread.
class CAsyncScriptHost final : public IAsyncScriptHost {
public:
    CAsyncScriptHost(IScriptEnvironmentFactory& environmentFactory, bool verifySignature);
    // With another helper script than the built-in one (tests).
    CAsyncScriptHost(IScriptEnvironmentFactory& environmentFactory, bool verifySignature, std::wstring helperScript);
    ~CAsyncScriptHost() override;
    CAsyncScriptHost(const CAsyncScriptHost&) = delete;
    CAsyncScriptHost& operator=(const CAsyncScriptHost&) = delete;

    bool Start() override;
    void Stop() override;
    std::shared_ptr<IScriptOperationInvoker> GetInvoker() override;

private:
    void ThreadProcedure() noexcept;
    std::int32_t ThreadBody();
    void SignalInitialization() noexcept;

    std::promise<int> initialization_;
    std::atomic<bool> initialized_{false};
    platform::NativeThread thread_;
    std::atomic<std::uint32_t> threadId_{0};
    std::mutex mutex_;
    bool verifySignature_;
    platform::ManualResetEvent stop_;
    IScriptEnvironmentFactory& environmentFactory_;
    std::wstring helperScript_;
    std::mutex stateMutex_;  // guards the two pointers between the owner and the script thread
    std::shared_ptr<IScriptOperationInvoker> invoker_;
    std::shared_ptr<IScriptOperationDispatcher> dispatcher_;
};

}  // namespace Corvane::Script
