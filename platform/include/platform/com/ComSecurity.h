#pragma once

#include "platform/com/HResult.h"

#include <cstdint>
#include <optional>

// The process's COM security, set once. It is recorded for callers to inspect; the connections themselves always
// require a root peer (see ComActivation.h).
namespace platform {

inline constexpr std::uint32_t RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr std::uint32_t RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr std::uint32_t EOAC_NONE = 0;

struct ComSecurityPolicy {
    std::int32_t authenticationServices = -1;
    std::uint32_t authenticationLevel = RPC_C_AUTHN_LEVEL_DEFAULT;
    std::uint32_t impersonationLevel = RPC_C_IMP_LEVEL_IMPERSONATE;
    std::uint32_t capabilities = EOAC_NONE;
};

// S_OK the first time; RPC_E_TOO_LATE once the policy is set.
HRESULT CoInitializeSecurity(void* securityDescriptor, std::int32_t authenticationServices, void* services,
                             void* reserved1, std::uint32_t authenticationLevel, std::uint32_t impersonationLevel,
                             void* authenticationList, std::uint32_t capabilities, void* reserved3) noexcept;
std::optional<ComSecurityPolicy> RecordedComSecurity() noexcept;

}  // namespace platform
