#include "platform/trust/AuthenticodeSignature.h"
#include "platform/trust/SignedDataCache.h"
#include "ImageBytes.h"
#include "ObjectIds.h"


#include <openssl/asn1.h>
#include <openssl/bio.h>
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

struct Pkcs7Free { void operator()(PKCS7* p7) const { PKCS7_free(p7); } };
struct BioFree { void operator()(BIO* bio) const { BIO_free_all(bio); } };
struct ObjectFree { void operator()(ASN1_OBJECT* object) const { ASN1_OBJECT_free(object); } };
// Frees the stack only: its certificates belong to the SignedData.
struct StackFree { void operator()(STACK_OF(X509)* stack) const { sk_X509_free(stack); } };
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;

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
    // A fetched digest: the legacy handle would be fetched again by the digest filter at every check.
    const EVP_MD* md = detail::DigestOfObject(signer->digest_alg->algorithm);
    if (md == nullptr) return SignerCheck::Malformed;

    // The message digest covers the SpcIndirectDataContent without its own tag and length.
    std::unique_ptr<BIO, BioFree> chain(BIO_new(BIO_f_md()));
    if (!chain || BIO_set_md(chain.get(), md) != 1) return SignerCheck::Malformed;
    BIO* content = BIO_new_mem_buf(outer->contents.data(), static_cast<int>(outer->contents.size()));
    if (content == nullptr) return SignerCheck::Malformed;
    BIO_push(chain.get(), content);
    unsigned char buffer[4096];
    while (BIO_read(chain.get(), buffer, sizeof buffer) > 0) {
    }
    ERR_clear_error();
    if (PKCS7_signatureVerify(chain.get(), p7.get(), signer, certificate) == 1) return SignerCheck::Valid;
    return FailureFromErrorQueue();
}

SignerCheck CheckDetachedSigner(std::span<const std::uint8_t> signedData, std::span<const std::uint8_t> content) {
    const unsigned char* cursor = signedData.data();
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &cursor, static_cast<long>(signedData.size())));
    if (const SignerCheck shape = DetachedSignedDataShape(p7.get()); shape != SignerCheck::Valid) return shape;
    std::unique_ptr<BIO, BioFree> data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (!data) return SignerCheck::Malformed;
    ERR_clear_error();
    // The chain is judged by the caller; here only the signature over the content.
    if (PKCS7_verify(p7.get(), nullptr, nullptr, data.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) == 1) {
        return SignerCheck::Valid;
    }
    return FailureFromErrorQueue();
}

SignerCheck CheckDetachedSigner(std::span<const std::uint8_t> signedData, const ContentFeed& content) {
    // The content passes first, before anything else touches the memory its pass sweeps through the caches.
    const EarlyDigests early = DigestContentFirst(signedData, content);
    const auto p7 = SignedDataCache::Decode(signedData);
    if (const SignerCheck shape = DetachedSignedDataShape(p7.get()); shape != SignerCheck::Valid) return shape;
    ERR_clear_error();
    // The steps of the whole-content verification without its copy of the content: every signer's certificate,
    // a digest of each named algorithm over the content, then each signer's signature over its attributes.
    STACK_OF(X509)* certificates = PKCS7_get0_signers(p7.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY);
    if (certificates == nullptr) return FailureFromErrorQueue();
    const std::unique_ptr<STACK_OF(X509), StackFree> ownedCertificates(certificates);
    std::unique_ptr<BIO, BioFree> sink(BIO_new(BIO_s_null()));
    if (!sink) return SignerCheck::Malformed;
    std::unique_ptr<BIO, BioFree> digests(PKCS7_dataInit(p7.get(), sink.get()));
    if (!digests) return FailureFromErrorQueue();
    (void)sink.release();  // now the end of the digests' chain
    // The chain's digest contexts take the early states; any it has beyond them are fed the content directly.
    std::vector<EVP_MD_CTX*> unfed;
    for (BIO* link = BIO_find_type(digests.get(), BIO_TYPE_MD); link != nullptr;
         link = BIO_find_type(BIO_next(link), BIO_TYPE_MD)) {
        EVP_MD_CTX* context = nullptr;
        if (BIO_get_md_ctx(link, &context) <= 0 || context == nullptr) return SignerCheck::Malformed;
        const auto same = std::find_if(early.contexts.begin(), early.contexts.end(), [&](const DigestContext& made) {
            return EVP_MD_CTX_get_type(made.get()) == EVP_MD_CTX_get_type(context);
        });
        if (same == early.contexts.end() || EVP_MD_CTX_copy_ex(context, same->get()) != 1) unfed.push_back(context);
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
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(signers); ++i) {
        if (PKCS7_signatureVerify(digests.get(), p7.get(), sk_PKCS7_SIGNER_INFO_value(signers, i),
                                  sk_X509_value(certificates, i)) <= 0) {
            return FailureFromErrorQueue();
        }
    }
    return SignerCheck::Valid;
}

}  // namespace platform::authenticode
