#include "platform/trust/AuthenticodeSignature.h"
#include "platform/trust/SignedDataCache.h"
#include "ImageBytes.h"
#include "ObjectIds.h"
#include "SignerSignature.h"


#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace platform::authenticode {
namespace {

struct ObjectFree { void operator()(ASN1_OBJECT* object) const { ASN1_OBJECT_free(object); } };
// Frees the stack only: its certificates belong to the SignedData.
struct StackFree { void operator()(STACK_OF(X509)* stack) const { sk_X509_free(stack); } };

std::shared_ptr<PKCS7> Decode(std::span<const std::uint8_t> der) {
    auto p7 = SignedDataCache::Decode(der);
    if (!p7 || PKCS7_type_is_signed(p7.get()) == 0 || p7->d.sign == nullptr || p7->d.sign->contents == nullptr) {
        return nullptr;
    }
    return p7;
}

// The DER of the SpcIndirectDataContent SEQUENCE, tag and length included.
std::optional<std::span<const std::uint8_t>> IndirectDataDer(const PKCS7* p7) {
    const PKCS7* contents = p7->d.sign->contents;
    if (!detail::IsOid(contents->type, detail::kIndirectDataOid) || contents->d.other == nullptr ||
        contents->d.other->type != V_ASN1_SEQUENCE || contents->d.other->value.sequence == nullptr) {
        return std::nullopt;
    }
    const ASN1_STRING* sequence = contents->d.other->value.sequence;
    return std::span<const std::uint8_t>(sequence->data, static_cast<std::size_t>(sequence->length));
}

// One DER element: its tag and class, its whole encoding, its contents and what follows it.
struct Element {
    int tag = 0;
    int objectClass = 0;
    std::span<const std::uint8_t> whole;
    std::span<const std::uint8_t> contents;
    std::span<const std::uint8_t> rest;
};

std::optional<Element> NextElement(std::span<const std::uint8_t> der) {
    const unsigned char* cursor = der.data();
    long length = 0;
    int tag = 0;
    int objectClass = 0;
    const int flags = ASN1_get_object(&cursor, &length, &tag, &objectClass, static_cast<long>(der.size()));
    if ((flags & 0x80) != 0 || (flags & 0x01) != 0) return std::nullopt;  // error or indefinite length
    const std::size_t header = static_cast<std::size_t>(cursor - der.data());
    if (length < 0 || static_cast<std::size_t>(length) > der.size() - header) return std::nullopt;
    Element element;
    element.tag = tag;
    element.objectClass = objectClass;
    element.whole = der.first(header + static_cast<std::size_t>(length));
    element.contents = der.subspan(header, static_cast<std::size_t>(length));
    element.rest = der.subspan(header + static_cast<std::size_t>(length));
    return element;
}

// The next element when it has this universal tag (or, with `context`, this context-specific one).
std::optional<Element> Expect(std::span<const std::uint8_t> der, int tag, bool context = false) {
    auto element = NextElement(der);
    const int objectClass = context ? V_ASN1_CONTEXT_SPECIFIC : V_ASN1_UNIVERSAL;
    if (!element || element->tag != tag || element->objectClass != objectClass) return std::nullopt;
    return element;
}

template <typename Oid>
bool IsOidDer(const Element& element, const Oid& oid) {
    return std::equal(element.contents.begin(), element.contents.end(), std::begin(oid), std::end(oid));
}

constexpr std::uint8_t kSignedDataOidDer[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};

// The fields of the SignedData a ContentInfo carries, found by walking the DER without decoding it (the decoder
// parses every field and certificate): the version, then the digest algorithms. Nothing when the blob is not in
// the plain definite form; a caller then waits for the decoder.
std::optional<Element> SignedDataDigestAlgorithms(std::span<const std::uint8_t> signedData) {
    const auto info = Expect(signedData, V_ASN1_SEQUENCE);
    const auto type = info ? Expect(info->contents, V_ASN1_OBJECT) : std::nullopt;
    if (!type || !IsOidDer(*type, kSignedDataOidDer)) return std::nullopt;
    const auto content = Expect(type->rest, 0, true);
    const auto fields = content ? Expect(content->contents, V_ASN1_SEQUENCE) : std::nullopt;
    const auto version = fields ? Expect(fields->contents, V_ASN1_INTEGER) : std::nullopt;
    return version ? Expect(version->rest, V_ASN1_SET) : std::nullopt;
}

// The digests signatures name, by the contents of their object identifiers: found without the object table's
// searches, which cost more than the rest of the walk.
struct KnownDigest {
    std::array<std::uint8_t, 9> oid;
    std::size_t oidSize;
    const EVP_MD* (*md)();
};
constexpr KnownDigest kKnownDigests[] = {
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, 9, EVP_sha256},
    {{0x2B, 0x0E, 0x03, 0x02, 0x1A}, 5, EVP_sha1},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, 9, EVP_sha384},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, 9, EVP_sha512},
};

// The digest an AlgorithmIdentifier's DER names; null when unknown.
const EVP_MD* DigestOfAlgorithm(std::span<const std::uint8_t> algorithm) {
    const auto oid = Expect(algorithm, V_ASN1_OBJECT);
    if (!oid) return nullptr;
    for (const auto& known : kKnownDigests) {
        if (IsOidDer(*oid, std::span(known.oid).first(known.oidSize))) return known.md();
    }
    const unsigned char* cursor = oid->whole.data();
    std::unique_ptr<ASN1_OBJECT, ObjectFree> object(d2i_ASN1_OBJECT(nullptr, &cursor, static_cast<long>(oid->whole.size())));
    return object ? EVP_get_digestbyobj(object.get()) : nullptr;
}

// SpcIndirectDataContent: SEQUENCE { SpcAttributeTypeAndOptionalValue, DigestInfo { AlgorithmIdentifier, OCTET
// STRING } }.
std::optional<IndirectData> ParseIndirectData(std::span<const std::uint8_t> der) {
    const auto outer = NextElement(der);
    if (!outer || outer->tag != V_ASN1_SEQUENCE) return std::nullopt;
    const auto attribute = NextElement(outer->contents);
    if (!attribute || attribute->tag != V_ASN1_SEQUENCE) return std::nullopt;
    const auto digestInfo = NextElement(attribute->rest);
    if (!digestInfo || digestInfo->tag != V_ASN1_SEQUENCE) return std::nullopt;
    const auto algorithm = NextElement(digestInfo->contents);
    if (!algorithm || algorithm->tag != V_ASN1_SEQUENCE) return std::nullopt;
    const auto digest = NextElement(algorithm->rest);
    if (!digest || digest->tag != V_ASN1_OCTET_STRING) return std::nullopt;
    const EVP_MD* md = DigestOfAlgorithm(algorithm->contents);
    if (md == nullptr) return std::nullopt;
    IndirectData data;
    data.digestName = EVP_MD_get0_name(md);
    data.digest.assign(digest->contents.begin(), digest->contents.end());
    return data;
}

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Digest states of the content, one per algorithm the SignedData lists, made in one pass over the feed before
// the blob is decoded. Empty when the list cannot be read this way or names an unknown digest; `fed` false when
// the feed failed.
struct EarlyDigests {
    std::vector<DigestContext> contexts;
    bool fed = true;
};

EarlyDigests DigestContentFirst(std::span<const std::uint8_t> signedData, const ContentFeed& content) {
    EarlyDigests early;
    const auto algorithms = SignedDataDigestAlgorithms(signedData);
    if (!algorithms) return early;
    for (auto rest = algorithms->contents; !rest.empty();) {
        const auto algorithm = Expect(rest, V_ASN1_SEQUENCE);
        const EVP_MD* named = algorithm ? DigestOfAlgorithm(algorithm->contents) : nullptr;
        const EVP_MD* md = named != nullptr ? detail::DigestNamed(EVP_MD_get0_name(named)) : nullptr;
        DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        if (md == nullptr || !context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) return {};
        early.contexts.push_back(std::move(context));
        rest = algorithm->rest;
    }
    if (early.contexts.empty()) return early;
    early.fed = content([&](std::span<const std::uint8_t> chunk) {
        for (const auto& context : early.contexts) {
            if (EVP_DigestUpdate(context.get(), chunk.data(), chunk.size()) != 1) return false;
        }
        return true;
    });
    return early;
}

// Whether every digest algorithm the SignedData names is one this library knows. The verifier copies detached
// content from memory before it sets up these digests and loses the copy when one of them is unknown.
bool DigestAlgorithmsKnown(PKCS7* p7) {
    const STACK_OF(X509_ALGOR)* algorithms = p7->d.sign->md_algs;
    for (int i = 0; algorithms != nullptr && i < sk_X509_ALGOR_num(algorithms); ++i) {
        const X509_ALGOR* algorithm = sk_X509_ALGOR_value(algorithms, i);
        if (algorithm == nullptr || EVP_get_digestbyobj(algorithm->algorithm) == nullptr) return false;
    }
    return true;
}

// A digest mismatch anywhere in the error queue makes the failure a bad digest; the queue is emptied.
SignerCheck FailureFromErrorQueue() {
    bool digestFailure = false;
    for (unsigned long error = ERR_get_error(); error != 0; error = ERR_get_error()) {
        digestFailure = digestFailure || ERR_GET_REASON(error) == PKCS7_R_DIGEST_FAILURE;
    }
    return digestFailure ? SignerCheck::BadDigest : SignerCheck::BadSignature;
}

// What a detached SignedData must be before its signature is checked: signed, detached, with a first signer whose
// certificate it carries, in digest algorithms we know. Valid when it is.
SignerCheck DetachedSignedDataShape(PKCS7* p7) {
    if (p7 == nullptr || PKCS7_type_is_signed(p7) == 0 || PKCS7_get_detached(p7) == 0) return SignerCheck::Malformed;
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
    if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) == 0) return SignerCheck::NoSigner;
    if (PKCS7_cert_from_signer_info(p7, sk_PKCS7_SIGNER_INFO_value(signers, 0)) == nullptr) {
        return SignerCheck::NoSigner;
    }
    if (!DigestAlgorithmsKnown(p7)) return SignerCheck::BadSignature;
    return SignerCheck::Valid;
}

}  // namespace

std::optional<IndirectData> ReadIndirectData(std::span<const std::uint8_t> signedData) {
    const auto p7 = Decode(signedData);
    if (!p7) return std::nullopt;
    const auto der = IndirectDataDer(p7.get());
    if (!der) return std::nullopt;
    return ParseIndirectData(*der);
}

std::optional<std::string> IndirectDigestName(std::span<const std::uint8_t> signedData) {
    // ContentInfo { indirect data OID, [0] EXPLICIT SpcIndirectDataContent } after the digest algorithms.
    const auto algorithms = SignedDataDigestAlgorithms(signedData);
    const auto content = algorithms ? Expect(algorithms->rest, V_ASN1_SEQUENCE) : std::nullopt;
    const auto type = content ? Expect(content->contents, V_ASN1_OBJECT) : std::nullopt;
    if (!type || !IsOidDer(*type, detail::kIndirectDataOid)) return std::nullopt;
    const auto value = Expect(type->rest, 0, true);
    const auto indirect = value ? ParseIndirectData(value->contents) : std::nullopt;
    if (!indirect) return std::nullopt;
    return indirect->digestName;
}

std::vector<std::vector<std::uint8_t>> NestedSignatures(std::span<const std::uint8_t> signedData) {
    std::vector<std::vector<std::uint8_t>> nested;
    const auto p7 = Decode(signedData);
    if (!p7) return nested;
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
    if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) == 0) return nested;
    const PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    const STACK_OF(X509_ATTRIBUTE)* attributes = signer->unauth_attr;
    for (int i = 0; attributes != nullptr && i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
        X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
        if (!detail::IsOid(X509_ATTRIBUTE_get0_object(attribute), detail::kNestedSignatureOid)) continue;
        for (int v = 0; v < X509_ATTRIBUTE_count(attribute); ++v) {
            const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, v);
            if (value == nullptr || value->type != V_ASN1_SEQUENCE) continue;
            const ASN1_STRING* sequence = value->value.sequence;
            nested.emplace_back(sequence->data, sequence->data + sequence->length);
        }
    }
    return nested;
}

SignerCheck CheckSigner(std::span<const std::uint8_t> signedData) {
    const auto p7 = Decode(signedData);
    if (!p7) return SignerCheck::Malformed;
    const auto der = IndirectDataDer(p7.get());
    const auto outer = der ? NextElement(*der) : std::nullopt;
    if (!outer) return SignerCheck::Malformed;
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
    if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) == 0) return SignerCheck::NoSigner;
    PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    X509* certificate = PKCS7_cert_from_signer_info(p7.get(), signer);
    if (certificate == nullptr) return SignerCheck::NoSigner;
    // A fetched digest: the legacy handle would be fetched again at every check.
    const EVP_MD* md = detail::DigestOfObject(signer->digest_alg->algorithm);
    if (md == nullptr) return SignerCheck::Malformed;
    // The message digest covers the SpcIndirectDataContent without its own tag and length.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(outer->contents.data(), outer->contents.size(), digest, &length, md, nullptr) != 1) {
        ERR_clear_error();
        return SignerCheck::Malformed;
    }
    return detail::VerifySignerInfo(*signer, certificate, md, std::span(digest, length));
}

SignerCheck CheckDetachedSigner(std::span<const std::uint8_t> signedData, std::span<const std::uint8_t> content) {
    return CheckDetachedSigner(signedData, [content](const ContentSink& sink) { return sink(content); });
}

SignerCheck CheckDetachedSigner(std::span<const std::uint8_t> signedData, const ContentFeed& content) {
    // The content passes first, before anything else touches the memory its pass sweeps through the caches.
    EarlyDigests early = DigestContentFirst(signedData, content);
    const auto p7 = SignedDataCache::Decode(signedData);
    if (const SignerCheck shape = DetachedSignedDataShape(p7.get()); shape != SignerCheck::Valid) return shape;
    ERR_clear_error();
    // Every signer's certificate, found by its issuer and serial number.
    STACK_OF(X509)* certificates = PKCS7_get0_signers(p7.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY);
    if (certificates == nullptr) return FailureFromErrorQueue();
    const std::unique_ptr<STACK_OF(X509), StackFree> ownedCertificates(certificates);
    // A digest of the content for each algorithm the SignedData lists: the early states, and any the early pass
    // could not read from the DER made in one more pass.
    std::vector<DigestContext> listed;
    std::vector<EVP_MD_CTX*> unfed;
    const STACK_OF(X509_ALGOR)* algorithms = p7->d.sign->md_algs;
    for (int i = 0; i < sk_X509_ALGOR_num(algorithms); ++i) {
        const EVP_MD* md = detail::DigestOfObject(sk_X509_ALGOR_value(algorithms, i)->algorithm);
        if (md == nullptr) return SignerCheck::BadSignature;
        const auto same = std::find_if(early.contexts.begin(), early.contexts.end(), [&](const DigestContext& made) {
            return made && EVP_MD_CTX_get_type(made.get()) == EVP_MD_get_type(md);
        });
        if (same != early.contexts.end()) {
            listed.push_back(std::move(*same));
            continue;
        }
        DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) return SignerCheck::Malformed;
        unfed.push_back(context.get());
        listed.push_back(std::move(context));
    }
    bool fed = early.fed;
    if (fed && !unfed.empty()) {
        fed = content([&](std::span<const std::uint8_t> chunk) {
            for (EVP_MD_CTX* context : unfed) {
                if (EVP_DigestUpdate(context, chunk.data(), chunk.size()) != 1) return false;
            }
            return true;
        });
    }
    if (!fed) {
        ERR_clear_error();
        return SignerCheck::Malformed;
    }
    // Each signer's signature over the digest of the algorithm it names, which must be one of those listed.
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(signers); ++i) {
        const PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, i);
        const int named = OBJ_obj2nid(signer->digest_alg->algorithm);
        const auto made = std::find_if(listed.begin(), listed.end(), [&](const DigestContext& context) {
            return EVP_MD_CTX_get_type(context.get()) == named;
        });
        if (made == listed.end()) return SignerCheck::BadSignature;
        DigestContext copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!copy || EVP_MD_CTX_copy_ex(copy.get(), made->get()) != 1 ||
            EVP_DigestFinal_ex(copy.get(), digest, &length) != 1) {
            ERR_clear_error();
            return SignerCheck::Malformed;
        }
        const SignerCheck verdict = detail::VerifySignerInfo(*signer, sk_X509_value(certificates, i),
                                                             EVP_MD_CTX_get0_md(made->get()),
                                                             std::span(digest, length));
        if (verdict != SignerCheck::Valid) return verdict;
    }
    return SignerCheck::Valid;
}

}  // namespace platform::authenticode
