/*
 * Runs queued script operations one after another on the thread that calls Run, while other
 * threads add them with Post. The queue and the closed flag are guarded by the mutex, and an event
 * wakes the loop when there is work. Run also serves window messages and ends when the stop event
 * is set or the wait fails, after which the queue is closed and what is left in it is cancelled.
 */
#include "JavaScript/JavaScriptHost/CScriptOperationDispatcher.h"

#include "Integration/core_log.h"
#include "core_tech/error_report.h"
#include "JavaScript/JavaScriptHost/IScriptOperation.h"
#include "platform/core/LastError.h"
#include "platform/messages/WindowMessages.h"
#include "platform/native/Wait.h"
#include "platform/registry/RegistryChange.h"

#include <system_error>
#include <utility>
#include <vector>

namespace Corvane::Script {
namespace {

// The dispatcher whose loop runs on this thread: the script-thread test needs no system call.
thread_local const CScriptOperationDispatcher* tlsRunningDispatcher = nullptr;

void PumpMessages() noexcept {
    platform::MSG message;
    while (platform::PeekMessageW(&message, nullptr, 0, 0, platform::PM_REMOVE)) {
        platform::TranslateMessage(&message);
        platform::DispatchMessageW(&message);
    }
}

}  // namespace

CScriptOperationDispatcher::CScriptOperationDispatcher() : queueEvent_(platform::CreateNotificationEvent()) {
    if (queueEvent_.Get() < 0) {
        throw std::system_error(static_cast<int>(platform::GetLastError()), std::generic_category(),
                                "cannot make the queue event");
    }
    // The event starts set, so the first wake-up may find an empty queue, which RunNextOperation
    // accepts.
    platform::SetNotificationEvent(queueEvent_.Get());
}

CScriptOperationDispatcher::~CScriptOperationDispatcher() { CloseAndCancelQueue(); }

bool CScriptOperationDispatcher::Post(std::shared_ptr<IScriptOperation> operation) {
    if (!operation) return false;
    {
        std::unique_lock lock(mutex_);
        if (closed_) {
            // The lock is released first so that Cancel, which is the operation's own code, does
            // not run while the queue is locked.
            lock.unlock();
            operation->Cancel();
            return false;
        }
        queue_.push_back(std::move(operation));
    }
    platform::SetNotificationEvent(queueEvent_.Get());
    return true;
}

bool CScriptOperationDispatcher::IsScriptThread() { return tlsRunningDispatcher == this; }

void CScriptOperationDispatcher::RunNextOperation() {
    std::shared_ptr<IScriptOperation> operation;
    bool more = false;
    {
        std::scoped_lock lock(mutex_);
        if (!queue_.empty()) {
            operation = std::move(queue_.front());
            queue_.pop_front();
        }
    }
    if (operation) {
        try {
            operation->Execute();
        } catch (...) {
            // Nothing may leave the loop.
            CORE_LOG(4, L"A queued script operation failed: %ls", core_tech::v1::describe_current_exception().c_str());
        }
    }
    {
        std::scoped_lock lock(mutex_);
        more = !queue_.empty();
    }
    // One operation is taken per wake-up, so the event must be set again for the rest. With three
    // queued, the loop wakes three times and pumps messages between them.
    if (more) platform::SetNotificationEvent(queueEvent_.Get());
}

void CScriptOperationDispatcher::CloseAndCancelQueue() noexcept {
    std::deque<std::shared_ptr<IScriptOperation>> left;
    {
        std::scoped_lock lock(mutex_);
        closed_ = true;
        // The queue is emptied under the lock but cancelled outside it. A second call finds
        // nothing left, so both Run and the destructor can call this.
        left.swap(queue_);
    }
    for (const auto& operation : left) {
        // Caught per operation, so that one failing Cancel does not leave the waiters of the
        // others blocked.
        try {
            operation->Cancel();
        } catch (...) {
            CORE_LOG(4, L"Cancelling a queued script operation failed: %ls",
                     core_tech::v1::describe_current_exception().c_str());
        }
    }
}

std::int32_t CScriptOperationDispatcher::Run(int stopEvent) {
    // The previous value is restored at the end, so a Run nested inside another on the same thread
    // gives the outer dispatcher its thread back.
    const CScriptOperationDispatcher* const outer = std::exchange(tlsRunningDispatcher, this);
    const int handles[] = {stopEvent, queueEvent_.Get()};
    std::int32_t result = 0;
    while (true) {
        const platform::DWORD wait =
            platform::MsgWaitForMultipleObjects(2, handles, false, platform::INFINITE, platform::QS_ALLINPUT);
        if (wait == platform::WAIT_OBJECT_0 + 1) {
            // The queue event is auto-reset: the wake takes it.
            platform::ResetNotificationEvent(queueEvent_.Get());
            RunNextOperation();
            PumpMessages();
        } else if (wait == platform::WAIT_OBJECT_0 + 2) {
            PumpMessages();
        } else {
            // The stop event is index 0 and gives -2; a failed wait, 0xFFFFFFFF, becomes -1 and
            // gives -3.
            result = static_cast<std::int32_t>(wait) - 2;
            break;
        }
    }
    CloseAndCancelQueue();
    tlsRunningDispatcher = outer;
    return result;
}

}  // namespace Corvane::Script
