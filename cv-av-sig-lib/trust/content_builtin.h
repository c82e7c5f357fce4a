#pragma once

#include "cv-av-sig-lib/trust/content.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ctp::trust {

inline constexpr std::uint64_t builtin_content_version = 7;

// The signer table compiled into the library: 56 rows in a fixed order. The rows of the build's own signing chain
// carry that chain's signature hashes; rows of certificates this build does not hold carry all-zero digests of
// the row's width, which no certificate's signature hash equals.
std::vector<TrustCertEntry> builtin_cert_table();

// The built-in table as content of version 7, made once and shared.
std::shared_ptr<const content> builtin_content();

}  // namespace ctp::trust
