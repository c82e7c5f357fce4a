/*
 * Offers listener registration as plain calls that return error codes, on top of the one
 * ProviderRegistry instance. A missing registry and exhausted memory both come back as codes.
 * Successful registrations are also counted in an atomic, and EventUnregister does not lower that
 * count.
 */
#include "platform/trace/TraceEventRegistration.h"

#include <atomic>
#include <new>

#include "ProviderRegistry.h"

namespace platform::trace {

using detail::ProviderRegistry;

namespace {
std::atomic<std::uint64_t> listeningRegistrations{0};
}  // namespace

std::uint64_t ListeningRegistrationsMade() noexcept {
    return listeningRegistrations.load(std::memory_order_relaxed);
}

DWORD EventRegister(const GUID* providerId, PENABLECALLBACK enableCallback, void* callbackContext,
                    REGHANDLE* regHandle) {
    if (providerId == nullptr || regHandle == nullptr) return ERROR_INVALID_PARAMETER;
    *regHandle = 0;
    ProviderRegistry* registry = ProviderRegistry::Instance();
    if (registry == nullptr) return ERROR_INVALID_HANDLE;
    try {
        TRACEHANDLE handle = 0;
        const DWORD result = registry->RegisterListener(enableCallback, callbackContext, *providerId, handle);
        // The handle is handed out only on success, so after a failure the caller still sees the
        // zero stored above. Relaxed order is enough because the counter guards no other data.
        if (result == ERROR_SUCCESS) {
            *regHandle = handle;
            listeningRegistrations.fetch_add(1, std::memory_order_relaxed);
        }
        return result;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD EventUnregister(REGHANDLE regHandle) {
    ProviderRegistry* registry = ProviderRegistry::Instance();
    if (registry == nullptr) return ERROR_INVALID_HANDLE;
    return registry->Unregister(regHandle);
}

}  // namespace platform::trace
