/*
 * Keeps one process-wide stop flag and the callbacks to run when it goes up. Raise sets the flag
 * and then calls each registered listener on the raising thread, under the same mutex that
 * registration and removal take. Lower clears just the flag, so listeners stay registered for the
 * next Raise.
 */
#include "AnalyticsCore/Http/TransferAbort.h"

#include "Integration/core_log.h"
#include "core_tech/error_report.h"

#include <atomic>
#include <map>
#include <mutex>

namespace Orlix::Analytics {
namespace {

struct Switch {
    std::atomic<bool> raised{false};
    std::mutex mutex;  // guards the listeners; held while they run, so a removed listener is never called
    std::map<std::uint64_t, std::function<void()>> listeners;
    std::uint64_t nextId = 1;
};

Switch& TheSwitch() noexcept {
    static Switch instance;
    return instance;
}

}  // namespace

void TransferAbort::Raise() noexcept {
    Switch& state = TheSwitch();
    std::scoped_lock lock(state.mutex);
    state.raised.store(true);
    for (auto& [id, listener] : state.listeners) {
        try {
            listener();
        } catch (...) {  // a listener's failure must not keep the others from stopping
            CORE_LOG(4, L"A transfer's abort listener failed: %ls", core_tech::v1::describe_current_exception().c_str());
        }
    }
}

void TransferAbort::Lower() noexcept { TheSwitch().raised.store(false); }

bool TransferAbort::IsRaised() noexcept { return TheSwitch().raised.load(); }

TransferAbort::Listener::Listener(std::function<void()> onRaise) {
    Switch& state = TheSwitch();
    // A listener registered while the flag is already up is not called for that raise, so its
    // owner must also check IsRaised. Listener code must not create or destroy a Listener, because
    // Raise still holds this non-recursive mutex.
    std::scoped_lock lock(state.mutex);
    id_ = state.nextId++;
    state.listeners.emplace(id_, std::move(onRaise));
}

TransferAbort::Listener::~Listener() {
    Switch& state = TheSwitch();
    std::scoped_lock lock(state.mutex);
    state.listeners.erase(id_);
}

}  // namespace Orlix::Analytics
