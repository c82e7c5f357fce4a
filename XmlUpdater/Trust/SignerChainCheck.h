#pragma once

#include "XmlUpdater/Trust/TrustSettings.h"

#include <cstdint>
#include <ctime>
#include <span>
#include <vector>

namespace XMLUpdater::v3::NTrust {

// Whether the signer's code-signing chain, judged at `at`, ends at one of `roots` and holds apart from time
// validity. A chain with an ECDSA-signed certificate is then built a second time from the machine's roots alone
// (the signature's own certificates left out), and that answer decides.
bool SignerChainPasses(std::span<const std::uint8_t> signer, const std::vector<std::span<const std::uint8_t>>& bag,
                       std::time_t at, const std::vector<Thumbprint>& roots) noexcept;

}  // namespace XMLUpdater::v3::NTrust
