// Any bytes as a PE image for the Authenticode reader: its layout (checksum, security directory entry, certificate
// table), the signatures of the certificate table and the image hash. Beyond "no crash": the parts the layout
// names lie in the file in order, every signature lies inside the table, and the image hash covers exactly the
// bytes outside the checksum, the directory entry and the table. The signatures found are read and checked, and
// the whole input goes through the trust provider.
#include "SignedFileChecks.h"
#include "platform/trust/PeAuthenticode.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

namespace authenticode = platform::authenticode;
using Bytes = std::vector<std::uint8_t>;

void CheckLayout(std::span<const std::uint8_t> image, const authenticode::PeLayout& layout) {
    if (layout.checksumOffset + 4 > layout.certificateEntryOffset) std::abort();
    if (layout.certificateEntryOffset + 8 > image.size()) std::abort();
    if (layout.certificateTableSize == 0) {
        if (layout.certificateTableOffset != 0) std::abort();
        return;
    }
    if (layout.certificateTableOffset < layout.certificateEntryOffset + 8) std::abort();
    if (std::size_t{layout.certificateTableOffset} + layout.certificateTableSize > image.size()) std::abort();
}

bool Excluded(const authenticode::PeLayout& layout, std::size_t at) {
    const auto inside = [at](std::size_t from, std::size_t size) { return at >= from && at - from < size; };
    return inside(layout.checksumOffset, 4) || inside(layout.certificateEntryOffset, 8) ||
           inside(layout.certificateTableOffset, layout.certificateTableSize);
}

// A changed byte changes the hash exactly when the hash covers it; probed at the edges of every part.
void CheckImageHash(std::span<const std::uint8_t> image, const authenticode::PeLayout& layout) {
    const Bytes hash = authenticode::PeImageHash(image, layout, "SHA256");
    if (hash.size() != 32) std::abort();
    const std::size_t tableEnd = std::size_t{layout.certificateTableOffset} + layout.certificateTableSize;
    const std::size_t probes[] = {0,
                                  layout.checksumOffset - 1,
                                  layout.checksumOffset,
                                  layout.checksumOffset + 4,
                                  layout.certificateEntryOffset - 1,
                                  layout.certificateEntryOffset,
                                  layout.certificateEntryOffset + 7,
                                  layout.certificateEntryOffset + 8,
                                  layout.certificateTableOffset,
                                  tableEnd - 1,
                                  tableEnd,
                                  image.size() - 1};
    Bytes changed(image.begin(), image.end());
    for (const std::size_t at : probes) {
        if (at >= image.size()) continue;
        changed[at] ^= 0xA5;
        const bool same = authenticode::PeImageHash(changed, layout, "SHA256") == hash;
        changed[at] ^= 0xA5;
        if (same != Excluded(layout, at)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    const std::span<const std::uint8_t> image(data, size);
    if (const auto layout = authenticode::ReadPeLayout(image)) {
        CheckLayout(image, *layout);
        CheckImageHash(image, *layout);
        for (const auto blob : authenticode::PeSignatureBlobs(image, *layout)) {
            if (blob.data() < data + layout->certificateTableOffset ||
                blob.data() + blob.size() > data + layout->certificateTableOffset + layout->certificateTableSize) {
                std::abort();
            }
            platform::fuzzing::ReadSignatures(blob);
        }
    }
    platform::fuzzing::VerifyAsFile(image);
    return 0;
}
