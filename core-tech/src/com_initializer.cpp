/*
 * Initializes COM on the current thread for the lifetime of an object and undoes it on
 * destruction, throwing when initialization fails.
 */
#include "core_tech/com_initializer.h"

#include "core_tech/error_category.h"
#include "platform/core/Thread.h"
#include "platform/native/ComApartment.h"

#include <system_error>

namespace core_tech::v1 {

com_initializer::com_initializer(std::uint32_t flags, bool accept_changed_mode)
    : result_(platform::CoInitializeEx(nullptr, flags)), thread_id_(platform::GetCurrentThreadId()) {
    // S_FALSE means COM was already initialized on this thread; it still needs its own
    // CoUninitialize.
    if (result_ == platform::S_OK || result_ == platform::S_FALSE) return;
    if (result_ == platform::RPC_E_CHANGED_MODE && accept_changed_mode) return;
    throw std::system_error(make_win32_error(static_cast<std::uint32_t>(result_)), "failed to initialize COM");
}

// A moved-from scope owes nothing; the thread test still applies to the new owner.
com_initializer::com_initializer(com_initializer&& other) noexcept
    : result_(other.result_), thread_id_(other.thread_id_) {
    other.thread_id_ = 0;
}

com_initializer::~com_initializer() {
    // An accepted RPC_E_CHANGED_MODE is negative and so is not undone; destruction on another
    // thread must not uninitialize COM there.
    if (thread_id_ != 0 && thread_id_ == platform::GetCurrentThreadId() && result_ >= 0) {
        platform::CoUninitialize();
    }
}

}  // namespace core_tech::v1
