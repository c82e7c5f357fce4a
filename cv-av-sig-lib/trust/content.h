#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ctp::trust {

// One row of the signer table: the expected signature hash of a signer or issuing certificate.
struct TrustCertEntry {
    std::string description;  // a label only
    std::int32_t kind = 0;    // 0 the maker, 1 the platform vendor, 2 hardware and component signing, 3 a fourth group
    std::vector<std::uint8_t> digest;  // 20, 32 or 48 bytes
};

// A signer table with its version. Shared by reference and never changed once made.
struct content {
    std::uint64_t version = 0;
    std::vector<TrustCertEntry> entries;
};

}  // namespace ctp::trust
