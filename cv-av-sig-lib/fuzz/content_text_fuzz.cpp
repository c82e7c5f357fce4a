// Any bytes as the trust content entry (the signer table a content cabinet carries). Beyond "no crash": the parser
// never fails on bad text, and every row it keeps has a known kind and a digest of a known size. What it logs goes to
// a private machine root.
#include "cv-av-sig-lib/trust/content_text.h"
#include "platform/testing/FuzzMachineRoot.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 16)) return 0;
    (void)platform::testing::FuzzMachineRoot::Path();
    const auto parsed = ctp::trust::content_from_string(std::span<const std::uint8_t>(data, size));
    if (!parsed) std::abort();
    for (const ctp::trust::TrustCertEntry& entry : parsed.value().entries) {
        if (entry.kind < 0 || entry.kind > 3) std::abort();
        const std::size_t digest = entry.digest.size();
        if (digest != 20 && digest != 32 && digest != 48) std::abort();
    }
    return 0;
}
