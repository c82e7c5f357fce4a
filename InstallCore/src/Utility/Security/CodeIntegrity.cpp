#include "InstallCore/src/Utility/Security/CodeIntegrity.h"

#include "Integration/core_log.h"
#include "core_tech/process_helpers.h"

namespace InstallCore::CodeIntegrity {
namespace {

constexpr std::uint32_t kTestSignBit = 0x2;

bool ComputeTestSigning() {
    const auto options = core_tech::v1::query_code_integrity_options();
    if (!options) return detail::TestSigningFromOptions(std::nullopt, options.error().value());
    return detail::TestSigningFromOptions(*options, 0);
}

}  // namespace

namespace detail {

bool TestSigningFromOptions(std::optional<std::uint32_t> options, std::int32_t failure) {
    if (!options) {
        CORE_LOG(4, L"Unable to query code integrity info: %d", failure);
        return false;
    }
    const bool on = (*options & kTestSignBit) != 0;
    if (on) CORE_LOG(6, L"Windows is running in test mode");
    return on;
}

}  // namespace detail

bool IsTestSigningEnabled() {
    static const bool enabled = ComputeTestSigning();
    return enabled;
}

}  // namespace InstallCore::CodeIntegrity
