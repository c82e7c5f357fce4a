/*
 * Records the process's COM security settings once and hands out copies of them, both under one
 * mutex.
 */
#include "platform/com/ComSecurity.h"

#include <mutex>

namespace platform {
namespace {

std::mutex policyMutex;
std::optional<ComSecurityPolicy> policy;

}  // namespace

HRESULT CoInitializeSecurity(void*, std::int32_t authenticationServices, void*, void*,
                             std::uint32_t authenticationLevel, std::uint32_t impersonationLevel, void*,
                             std::uint32_t capabilities, void*) noexcept {
    std::scoped_lock lock(policyMutex);
    // The first call wins: a second one gets RPC_E_TOO_LATE and changes nothing, even with equal
    // values. Until then the reader returns an empty optional.
    if (policy) return RPC_E_TOO_LATE;
    policy = ComSecurityPolicy{authenticationServices, authenticationLevel, impersonationLevel, capabilities};
    return S_OK;
}

std::optional<ComSecurityPolicy> RecordedComSecurity() noexcept {
    std::scoped_lock lock(policyMutex);
    return policy;
}

}  // namespace platform
