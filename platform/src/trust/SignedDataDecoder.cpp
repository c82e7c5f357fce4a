/*
 * Splits a signed-data blob into its certificates and a smaller blob rebuilt without them, decodes
 * the smaller one with OpenSSL and fills its certificate stack from the thread's decoded
 * certificates. The split walks tags and lengths only and gives up on a form it does not expect.
 * Giving up at either stage costs only time, because DecodeSignedData then hands the untouched
 * bytes to d2i_PKCS7. The certificate spans point into the caller's bytes, which must outlive the
 * split.
 */
#include "SignedDataDecoder.h"

#include "DecodedCertificates.h"

#include <openssl/x509.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace platform::authenticode {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kObjectId = 0x06;
constexpr std::uint8_t kContext0 = 0xA0;  // content [0] EXPLICIT, certificates [0] IMPLICIT
constexpr std::uint8_t kSignedDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};

// One element: its tag, its whole encoding and its contents. Only the definite-length forms with one-byte tags
// are read; anything else leaves the blob to the plain decoder.
struct Element {
    std::uint8_t tag = 0;
    std::span<const std::uint8_t> whole;
    std::span<const std::uint8_t> contents;
};

std::optional<Element> ReadElement(std::span<const std::uint8_t> bytes) {
    // A tag whose low five bits are all set continues in further bytes, so it is refused.
    if (bytes.size() < 2 || (bytes[0] & 0x1F) == 0x1F) return std::nullopt;
    std::size_t header = 2;
    std::size_t length = bytes[1];
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        // A count of zero marks the indefinite form. Example: 30 82 01 0A has count 2, so length
        // becomes 0x010A = 266, header becomes 4 and the whole element is 270 bytes.
        if (count == 0 || count > 4 || bytes.size() < 2 + count) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = length << 8 | bytes[2 + i];
        header += count;
    }
    // The checks above keep header within bytes.size(), so the subtraction cannot wrap.
    if (length > bytes.size() - header) return std::nullopt;
    return Element{bytes[0], bytes.first(header + length), bytes.subspan(header, length)};
}

void AppendHeader(Bytes& out, std::uint8_t tag, std::size_t length) {
    out.push_back(tag);
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
        return;
    }
    std::uint8_t digits[sizeof(std::size_t)];
    std::size_t count = 0;
    // The lowest byte comes out first, so the digits are written back in reverse: 266 gives 0A, 01
    // and goes out as 82 01 0A.
    for (std::size_t rest = length; rest != 0; rest >>= 8) digits[count++] = static_cast<std::uint8_t>(rest);
    out.push_back(static_cast<std::uint8_t>(0x80 | count));
    while (count != 0) out.push_back(digits[--count]);
}

// The blob without its certificates and the encodings of those certificates; nothing when it has no bag or is
// not the plain signed-data form.
struct Split {
    Bytes withoutBag;
    std::vector<std::span<const std::uint8_t>> certificates;
};

std::optional<Split> SplitOffCertificates(std::span<const std::uint8_t> der) {
    const auto info = ReadElement(der);
    if (!info || info->tag != kSequence) return std::nullopt;
    const auto type = ReadElement(info->contents);
    if (!type || type->tag != kObjectId ||
        !std::equal(type->contents.begin(), type->contents.end(), std::begin(kSignedDataOid), std::end(kSignedDataOid))) {
        return std::nullopt;
    }
    const auto explicitContent = ReadElement(info->contents.subspan(type->whole.size()));
    // The object id and the content must fill the outer sequence exactly: the rebuilt blob has
    // room for these two only, and a further field would be lost.
    if (!explicitContent || explicitContent->tag != kContext0 ||
        type->whole.size() + explicitContent->whole.size() != info->contents.size()) {
        return std::nullopt;
    }
    const auto signedData = ReadElement(explicitContent->contents);
    if (!signedData || signedData->tag != kSequence || signedData->whole.size() != explicitContent->contents.size()) {
        return std::nullopt;
    }
    Split split;
    Bytes kept;  // the fields of SignedData but the bag, as they are
    bool bagFound = false;
    for (auto rest = signedData->contents; !rest.empty();) {
        const auto field = ReadElement(rest);
        if (!field) return std::nullopt;
        rest = rest.subspan(field->whole.size());
        // The certificates are the field tagged A0 at this level; the others are copied byte for
        // byte in their order.
        if (field->tag != kContext0) {
            kept.insert(kept.end(), field->whole.begin(), field->whole.end());
            continue;
        }
        // Two bags would be merged into one stack, which is no longer what the blob says, so the
        // split stops.
        if (bagFound) return std::nullopt;
        bagFound = true;
        for (auto certificates = field->contents; !certificates.empty();) {
            const auto certificate = ReadElement(certificates);
            // A plain certificate is a sequence; an entry with another tag cannot go to the
            // certificate decoder.
            if (!certificate || certificate->tag != kSequence) return std::nullopt;
            split.certificates.push_back(certificate->whole);
            certificates = certificates.subspan(certificate->whole.size());
        }
    }
    if (!bagFound) return std::nullopt;

    // Built from the inside out, because each header needs the length of what it encloses: the
    // kept fields, then the [0] wrapper, then the outer sequence with the object id in front.
    Bytes inner;
    AppendHeader(inner, kSequence, kept.size());
    inner.insert(inner.end(), kept.begin(), kept.end());
    Bytes content;
    AppendHeader(content, kContext0, inner.size());
    content.insert(content.end(), inner.begin(), inner.end());
    AppendHeader(split.withoutBag, kSequence, type->whole.size() + content.size());
    split.withoutBag.insert(split.withoutBag.end(), type->whole.begin(), type->whole.end());
    split.withoutBag.insert(split.withoutBag.end(), content.begin(), content.end());
    return split;
}

std::shared_ptr<PKCS7> Own(PKCS7* p7) { return p7 != nullptr ? std::shared_ptr<PKCS7>(p7, PKCS7_free) : nullptr; }

std::shared_ptr<PKCS7> DecodeWhole(std::span<const std::uint8_t> der) {
    const unsigned char* cursor = der.data();
    return Own(d2i_PKCS7(nullptr, &cursor, static_cast<long>(der.size())));
}

// The blob decoded without its bag, then the bag's certificates from the thread's decoded ones; nothing when a
// part does not decode (the plain decoder then has the last word).
std::shared_ptr<PKCS7> DecodeWithKeptCertificates(const Split& split) {
    const unsigned char* cursor = split.withoutBag.data();
    std::shared_ptr<PKCS7> p7 = Own(d2i_PKCS7(nullptr, &cursor, static_cast<long>(split.withoutBag.size())));
    // The certificate stack must still be absent, since it is set below without freeing an old
    // one, and the decoder must have used up all the rebuilt bytes.
    if (!p7 || PKCS7_type_is_signed(p7.get()) == 0 || p7->d.sign == nullptr || p7->d.sign->cert != nullptr ||
        cursor != split.withoutBag.data() + split.withoutBag.size()) {
        return nullptr;
    }
    STACK_OF(X509)* bag = sk_X509_new_reserve(nullptr, static_cast<int>(split.certificates.size()));
    if (bag == nullptr) return nullptr;
    p7->d.sign->cert = bag;  // freed with the structure from here on
    // The blob's order is kept. A successful push hands the certificate reference to the stack;
    // until then it has to be freed here. On an early return p7 frees the stack with what it
    // already holds.
    for (const auto certificate : split.certificates) {
        X509* decoded = certificates::DecodedCertificates::Decode(certificate);
        if (decoded == nullptr) return nullptr;
        if (sk_X509_push(bag, decoded) <= 0) {
            X509_free(decoded);
            return nullptr;
        }
    }
    return p7;
}

}  // namespace

std::shared_ptr<PKCS7> DecodeSignedData(std::span<const std::uint8_t> der) {
    if (const auto split = SplitOffCertificates(der)) {
        if (auto p7 = DecodeWithKeptCertificates(*split)) return p7;
    }
    return DecodeWhole(der);
}

}  // namespace platform::authenticode
