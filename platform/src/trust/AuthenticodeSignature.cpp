#include "platform/trust/AuthenticodeSignature.h"
#include "platform/trust/SignedDataCache.h"


#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <memory>

namespace platform::authenticode {
namespace {

constexpr char kIndirectDataOid[] = "1.3.6.1.4.1.311.2.1.4";
constexpr char kNestedSignatureOid[] = "1.3.6.1.4.1.311.2.4.1";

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

bool IsObject(const ASN1_OBJECT* object, const char* oid) {
    std::unique_ptr<ASN1_OBJECT, ObjectFree> wanted(OBJ_txt2obj(oid, 1));
    return object != nullptr && wanted && OBJ_cmp(object, wanted.get()) == 0;
}

// The DER of the SpcIndirectDataContent SEQUENCE, tag and length included.
std::optional<std::span<const std::uint8_t>> IndirectDataDer(const PKCS7* p7) {
    const PKCS7* contents = p7->d.sign->contents;
    if (!IsObject(contents->type, kIndirectDataOid) || contents->d.other == nullptr ||
        contents->d.other->type != V_ASN1_SEQUENCE || contents->d.other->value.sequence == nullptr) {
        return std::nullopt;
    }
    const ASN1_STRING* sequence = contents->d.other->value.sequence;
    return std::span<const std::uint8_t>(sequence->data, static_cast<std::size_t>(sequence->length));
}

// One DER element: its tag, where its contents start and how long they are.
struct Element {
    int tag = 0;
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
    element.contents = der.subspan(header, static_cast<std::size_t>(length));
    element.rest = der.subspan(header + static_cast<std::size_t>(length));
    return element;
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
    // SEQUENCE { SpcAttributeTypeAndOptionalValue, DigestInfo { AlgorithmIdentifier { OID, ... }, OCTET STRING } }
    const auto outer = NextElement(*der);
    if (!outer || outer->tag != V_ASN1_SEQUENCE) return std::nullopt;
    const auto attribute = NextElement(outer->contents);
    if (!attribute || attribute->tag != V_ASN1_SEQUENCE) return std::nullopt;
    const auto digestInfo = NextElement(attribute->rest);
    if (!digestInfo || digestInfo->tag != V_ASN1_SEQUENCE) return std::nullopt;
    const auto algorithm = NextElement(digestInfo->contents);
    if (!algorithm || algorithm->tag != V_ASN1_SEQUENCE) return std::nullopt;
    const auto digest = NextElement(algorithm->rest);
    if (!digest || digest->tag != V_ASN1_OCTET_STRING) return std::nullopt;

    // The algorithm's object identifier, decoded with its own header.
    const std::size_t oidSize = algorithm->contents.size();
    const unsigned char* oidCursor = algorithm->contents.data();
    std::unique_ptr<ASN1_OBJECT, ObjectFree> oid(d2i_ASN1_OBJECT(nullptr, &oidCursor, static_cast<long>(oidSize)));
    if (!oid) return std::nullopt;
    const EVP_MD* md = EVP_get_digestbyobj(oid.get());
    if (md == nullptr) return std::nullopt;
    IndirectData data;
    data.digestName = EVP_MD_get0_name(md);
    data.digest.assign(digest->contents.begin(), digest->contents.end());
    return data;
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
        if (!IsObject(X509_ATTRIBUTE_get0_object(attribute), kNestedSignatureOid)) continue;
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
    const EVP_MD* md = EVP_get_digestbyobj(signer->digest_alg->algorithm);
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
    const bool fed = content([&](std::span<const std::uint8_t> chunk) {
        return chunk.empty() || BIO_write(digests.get(), chunk.data(), static_cast<int>(chunk.size())) ==
                                    static_cast<int>(chunk.size());
    });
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
