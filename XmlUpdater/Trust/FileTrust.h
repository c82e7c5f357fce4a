#pragma once

#include "XmlUpdater/Trust/TrustSettings.h"

#include <cstdint>
#include <ctime>
#include <span>
#include <string>

namespace XMLUpdater::v3 {

// Whether a file that a script downloads, unpacks or starts may be trusted: the host's validator decides when one
// is installed; otherwise the file's embedded signature must come from an accepted signer with a chain to an
// accepted root (the machine's trust settings). Every failure is false; the callers log it (only unusable trust
// settings are logged here).
bool IsFileTrusted(const std::wstring& path) noexcept;
// The same for a file the caller opened and then uses through `descriptor`: the file is read through it, never
// opened again by `path` (which only names it for the host's validator).
bool IsFileTrusted(int descriptor, const std::wstring& path) noexcept;
// The same for the whole content the caller read once from `descriptor` and then uses from memory: the engine's own
// check judges these bytes, so what is judged is what is used, and the file is not read again (a host's validator
// is given the descriptor).
bool IsFileTrusted(std::span<const std::uint8_t> bytes, int descriptor, const std::wstring& path) noexcept;

namespace NTrust {

// The engine's own check with the given settings, judged at `now` when the signature carries no trusted
// timestamp.
bool IsFileSignedByAcceptedSigner(const std::wstring& path, const TrustSettings& settings, std::time_t now) noexcept;
bool IsFileSignedByAcceptedSigner(int descriptor, const TrustSettings& settings, std::time_t now) noexcept;
bool IsFileSignedByAcceptedSigner(std::span<const std::uint8_t> file, const TrustSettings& settings,
                                  std::time_t now) noexcept;

}  // namespace NTrust
}  // namespace XMLUpdater::v3
