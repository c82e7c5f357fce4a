// Any bytes as a key's stored security descriptor (self-relative), and as one a caller passes by pointer. Beyond
// "no crash": a descriptor that parses writes out to bytes that parse again and write out the same, a selection
// of its parts (chosen by the last input byte) writes out what a full descriptor holds of them, and a caller's
// descriptor is never read past the largest extent its header can name.
#include "platform/src/registry/SecurityDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace {

using platform::registry::SecurityDescriptor;
using Bytes = std::vector<std::uint8_t>;

// The header (20 bytes), two SIDs of at most 68 bytes and two ACLs of at most 64 KiB: a part starts no later than
// that, and may extend 64 KiB beyond.
constexpr std::size_t kCallerExtent = 20 + 2 * 68 + 2 * 0xFFFF + 0xFFFF;

// `parts` selects the parts of the partial write-out (one selection per run keeps a run cheap).
void CheckRoundTrip(const SecurityDescriptor& descriptor, std::uint32_t parts) {
    const Bytes written = descriptor.ToSelfRelative();
    const auto again = SecurityDescriptor::FromSelfRelative(written);
    if (!again || again->ToSelfRelative() != written) std::abort();
    const Bytes some = descriptor.ToSelfRelative(parts);
    const auto partial = SecurityDescriptor::FromSelfRelative(some);
    if (!partial) std::abort();
    SecurityDescriptor merged = SecurityDescriptor::Default();
    merged.Replace(*partial, parts);
    if (merged.ToSelfRelative(parts) != some) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kCallerExtent) return 0;
    const std::uint32_t parts = size != 0 ? data[size - 1] & SecurityDescriptor::kAllParts : 0;
    if (const auto stored = SecurityDescriptor::FromSelfRelative(std::span<const std::uint8_t>(data, size))) {
        CheckRoundTrip(*stored, parts);
    }
    // A caller's self-relative descriptor in a buffer just as large as the widest one its header may describe;
    // the absolute form holds pointers, which these bytes cannot.
    // One buffer for the whole process: a fresh one per run costs more than the parse.
    if (size >= 4 && data[0] == 1 && (data[3] & 0x80) != 0) {
        static Bytes buffer(kCallerExtent, 0);
        static std::size_t used = 0;
        std::memset(buffer.data(), 0, used);
        std::memcpy(buffer.data(), data, size);
        used = size;
        if (const auto passed = SecurityDescriptor::FromCaller(buffer.data())) CheckRoundTrip(*passed, parts);
    }
    return 0;
}
