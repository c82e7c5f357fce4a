// Any bytes as the SignedData of a package signature (AppxSignature.p7x without its mark): its indirect data, the
// signer's own signature, nested signatures and timestamps, and the same blob as the signature entry of a small
// stored package that the trust provider then judges.
#include "SignedFileChecks.h"
#include "platform/appx/AppxPackageDigest.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the low 16 bits, least significant byte first; higher bits are dropped, so a name length
// or entry count above 65535 would wrap silently.
void Put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low half first keeps the whole value little-endian: 0x04034b50 comes out as the bytes 50 4b 03
// 04.
void Put32(Bytes& out, std::uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// A stored zip of the given entries, in order, with a plain central directory.
Bytes StoredZip(const std::vector<std::pair<std::string, Bytes>>& entries) {
    Bytes out;
    Bytes directory;
    for (const auto& [name, content] : entries) {
        const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, content.data(), static_cast<uInt>(content.size())));
        // Must be taken before the local header is written, since the directory record points at
        // that header. The first entry gets 0; after its 30-byte header, 16-byte name and 10-byte
        // content the second gets 56.
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        // Local header and directory record share most fields in the same order, so one pass
        // writes both and the conditional puts add what only the directory record has.
        for (Bytes* part : {&out, &directory}) {
            Put32(*part, part == &out ? 0x04034b50 : 0x02014b50);
            if (part == &directory) Put16(*part, 20);
            Put16(*part, 20);
            Put16(*part, 0);
            // Method 0 means stored, which is why the compressed and uncompressed sizes below are
            // equal.
            Put16(*part, 0);
            Put32(*part, 0);
            Put32(*part, crc);
            Put32(*part, static_cast<std::uint32_t>(content.size()));
            Put32(*part, static_cast<std::uint32_t>(content.size()));
            Put16(*part, static_cast<std::uint32_t>(name.size()));
            Put16(*part, 0);
            if (part == &directory) {
                Put16(*part, 0);
                Put16(*part, 0);
                Put16(*part, 0);
                Put32(*part, 0);
                Put32(*part, offset);
            }
            part->insert(part->end(), name.begin(), name.end());
        }
        out.insert(out.end(), content.begin(), content.end());
    }
    // Read before the directory is appended; afterwards it would give the directory's end, not its
    // start.
    const std::uint32_t directoryOffset = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), directory.begin(), directory.end());
    Put32(out, 0x06054b50);
    // Two 16-bit disk numbers, both zero, written as one value.
    Put32(out, 0);
    Put16(out, static_cast<std::uint32_t>(entries.size()));
    Put16(out, static_cast<std::uint32_t>(entries.size()));
    Put32(out, static_cast<std::uint32_t>(directory.size()));
    Put32(out, directoryOffset);
    Put16(out, 0);
    return out;
}

Bytes Text(const std::string& text) { return {text.begin(), text.end()}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> blob(data, size);
    platform::fuzzing::ReadSignatures(blob);
    // Only the packaged copy gets this mark; the direct read above takes the bare SignedData.
    Bytes signature = {'P', 'K', 'C', 'X'};
    signature.insert(signature.end(), blob.begin(), blob.end());
    const Bytes package = StoredZip({
        {"AppxManifest.xml", Text("<Package/>")},
        {"AppxBlockMap.xml", Text("<BlockMap HashMethod=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>")},
        {"[Content_Types].xml", Text("<Types/>")},
        {"AppxSignature.p7x", signature},
    });
    // Aborts if the full judgement accepts the package or the secondary signature count varies
    // between calls.
    platform::fuzzing::VerifyAsFile(package);
    return 0;
}
