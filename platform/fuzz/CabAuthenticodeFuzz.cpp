// Any bytes as a cabinet for its Authenticode reader: the signature block the header's reserved area names, and
// the digest the signature covers. Beyond "no crash": a signature block lies after the signed header and ends the
// file, and the digest covers exactly the bytes outside the header's first reserved field, the reserve size and
// the reserved area, up to the block. The signature found is read and checked, and the whole input goes through
// the trust provider.
#include "SignedFileChecks.h"
#include "platform/trust/CabAuthenticode.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

namespace authenticode = platform::authenticode;
using Bytes = std::vector<std::uint8_t>;

// The header's signed end: the fixed header (36 bytes), the reserve sizes (4) and the 20-byte reserved area.
constexpr std::size_t kSignedHeaderEnd = 60;

bool Covered(const authenticode::CabLayout& layout, std::size_t at) {
    if (at >= layout.signatureOffset) return false;
    return at < 4 || (at >= 8 && at < 36) || (at >= 38 && at < 40) || at >= kSignedHeaderEnd;
}

// A changed byte changes the digest exactly when the digest covers it; probed at the edges of every part.
void CheckImageHash(std::span<const std::uint8_t> cabinet, const authenticode::CabLayout& layout) {
    const Bytes hash = authenticode::CabImageHash(cabinet, layout, "SHA256");
    if (hash.size() != 32) std::abort();
    const std::size_t probes[] = {0, 3, 4, 7, 8, 35, 36, 37, 38, 39, 40, 59, 60,
                                  layout.signatureOffset - 1, layout.signatureOffset, cabinet.size() - 1};
    Bytes changed(cabinet.begin(), cabinet.end());
    for (const std::size_t at : probes) {
        if (at >= cabinet.size()) continue;
        changed[at] ^= 0xA5;
        const bool same = authenticode::CabImageHash(changed, layout, "SHA256") == hash;
        changed[at] ^= 0xA5;
        if (same == Covered(layout, at)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    const std::span<const std::uint8_t> cabinet(data, size);
    if (const auto layout = authenticode::ReadCabLayout(cabinet)) {
        const auto blob = authenticode::CabSignatureBlob(cabinet, *layout);
        if (layout->signatureSize == 0) {
            if (!blob.empty() || !authenticode::CabImageHash(cabinet, *layout, "SHA256").empty()) std::abort();
        } else {
            if (layout->signatureOffset < kSignedHeaderEnd ||
                std::size_t{layout->signatureOffset} + layout->signatureSize != size ||
                blob.data() != data + layout->signatureOffset || blob.size() != layout->signatureSize) {
                std::abort();
            }
            CheckImageHash(cabinet, *layout);
            platform::fuzzing::ReadSignatures(blob);
        }
    }
    platform::fuzzing::VerifyAsFile(cabinet);
    return 0;
}
