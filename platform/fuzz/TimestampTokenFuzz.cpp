// Any bytes as a signature that carries timestamps, and as a timestamp token on its own: the timestamp attributes
// of the first signer, the RFC 3161 tokens among them, the signer's encrypted digest, and the checks of tokens and
// RSA countersignatures. Beyond "no crash": the tokens are exactly the token attributes in their order, and a
// token accepted for some content is a copy of the input and is refused for other content.
#include "SignedFileChecks.h"
#include "platform/trust/TimestampToken.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

namespace authenticode = platform::authenticode;
using Bytes = std::vector<std::uint8_t>;

void CheckAttributes(std::span<const std::uint8_t> signedData) {
    const auto attributes = authenticode::TimestampAttributes(signedData);
    const auto tokens = authenticode::Rfc3161Tokens(signedData);
    std::size_t next = 0;
    for (const auto& attribute : attributes) {
        if (attribute.form != authenticode::TimestampForm::Rfc3161Token) continue;
        if (next >= tokens.size() || tokens[next] != attribute.value) std::abort();
        ++next;
    }
    if (next != tokens.size()) std::abort();
    platform::fuzzing::ReadOneSignature(signedData);
}

// The token as the stamp of its own first bytes and of other bytes: at most one of the two can hold.
void CheckToken(std::span<const std::uint8_t> token) {
    const auto head = token.first(std::min<std::size_t>(token.size(), 32));
    const Bytes stamped(head.begin(), head.end());
    Bytes other = stamped;
    other.push_back(0);
    const auto first = authenticode::VerifyTimestampToken(token, stamped);
    const auto second = authenticode::VerifyTimestampToken(token, other);
    if (first && second) std::abort();
    for (const auto& accepted : {first, second}) {
        if (accepted && !std::ranges::equal(token, accepted->signedData)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    const std::span<const std::uint8_t> input(data, size);
    CheckAttributes(input);
    CheckToken(input);
    return 0;
}
