// Any bytes as one of our own signed programs: the trailer that splits it into content and an appended PKCS#7
// signature, and the check of that signature over the content. Beyond "no crash": the parts are the file's bytes
// in order with the 40-byte trailer after them, and writing the parts with a fresh trailer splits the same way.
// The whole input also goes through the trust provider.
#include "SignedFileChecks.h"
#include "platform/trust/AppendedSignatureFormat.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

namespace appended = platform::appended_signature;
namespace authenticode = platform::authenticode;

void CheckParts(std::span<const std::uint8_t> file, const appended::parts& parts) {
    const std::size_t trailer = appended::record_size + appended::marker.size();
    if (parts.signature.empty() || parts.content.data() != file.data() ||
        parts.signature.data() != file.data() + parts.content.size() ||
        parts.content.size() + parts.signature.size() + trailer != file.size()) {
        std::abort();
    }
    std::vector<std::uint8_t> rebuilt(parts.content.begin(), parts.content.end());
    rebuilt.insert(rebuilt.end(), parts.signature.begin(), parts.signature.end());
    const auto record = appended::make_record(static_cast<std::uint32_t>(parts.signature.size()));
    rebuilt.insert(rebuilt.end(), record.begin(), record.end());
    rebuilt.insert(rebuilt.end(), appended::marker.begin(), appended::marker.end());
    const auto again = appended::split(rebuilt);
    if (!again || again->content.size() != parts.content.size() || again->signature.size() != parts.signature.size()) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    const std::span<const std::uint8_t> file(data, size);
    if (const auto parts = appended::split(file)) {
        CheckParts(file, *parts);
        (void)authenticode::CheckDetachedSigner(parts->signature, parts->content);
    }
    platform::fuzzing::VerifyAsFile(file);
    return 0;
}
