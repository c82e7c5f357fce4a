#pragma once

#include "JavaScript/JavaScriptHost/IScriptOperationDispatcher.h"
#include "platform/core/UniqueFd.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace Corvane::Script {

// The script thread's loop: one queued operation per wake-up, the thread's window messages pumped after each.
// When Run returns, the operations still queued are cancelled (their waiters see 2) and the dispatcher stays
// closed: a later Post cancels its operation and returns false, so nobody waits on a loop that has ended.
class CScriptOperationDispatcher final : public IScriptOperationDispatcher {
public:
    CScriptOperationDispatcher();  // throws std::system_error when the queue event cannot be made
    ~CScriptOperationDispatcher() override;

    std::int32_t Run(int stopEvent) override;
    bool Post(std::shared_ptr<IScriptOperation> operation) override;
    bool IsScriptThread() override;
    // For a loop that will never run: cancels what was queued (dropping what those operations hold) and closes.
    void CloseAndCancelQueue() noexcept;

private:
    void RunNextOperation();

    std::mutex mutex_;
    std::deque<std::shared_ptr<IScriptOperation>> queue_;
    bool closed_ = false;
    platform::UniqueFd queueEvent_;
};

}  // namespace Corvane::Script
