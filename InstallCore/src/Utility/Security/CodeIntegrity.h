#pragma once

#include <cstdint>
#include <optional>

namespace InstallCore::CodeIntegrity {

// Whether the machine runs in test-signing mode: the code-integrity setting of the machine store (only root can
// write it), read once per process.
bool IsTestSigningEnabled();

namespace detail {
// The flag from one code-integrity reading; nothing when the reading failed (logged).
bool TestSigningFromOptions(std::optional<std::uint32_t> options, std::int32_t failure);
}  // namespace detail

}  // namespace InstallCore::CodeIntegrity
