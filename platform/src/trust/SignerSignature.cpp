#include "SignerSignature.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>

namespace platform::authenticode::detail {
namespace {

struct OpensslFree { void operator()(unsigned char* bytes) const { OPENSSL_free(bytes); } };

// Verification contexts of the keys this thread checked last, each set up for one digest. A context holds a
// reference to its key, so a key's address cannot stand for another key while its context is kept.
class VerifyContexts {
public:
    VerifyContexts() = default;
    VerifyContexts(const VerifyContexts&) = delete;
    VerifyContexts& operator=(const VerifyContexts&) = delete;
    ~VerifyContexts() {
        for (auto& entry : entries_) EVP_PKEY_CTX_free(entry.context);
    }

    // Null when the key cannot verify with this digest.
    EVP_PKEY_CTX* For(EVP_PKEY* key, const EVP_MD* md) {
        for (const auto& entry : entries_) {
            if (entry.context != nullptr && entry.key == key && entry.digest == EVP_MD_get_type(md)) return entry.context;
        }
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        if (context == nullptr || EVP_PKEY_verify_init(context) != 1 ||
            EVP_PKEY_CTX_set_signature_md(context, md) != 1) {
            EVP_PKEY_CTX_free(context);
            return nullptr;
        }
        Entry& slot = entries_[next_];
        next_ = (next_ + 1) % entries_.size();
        EVP_PKEY_CTX_free(slot.context);
        slot = {key, EVP_MD_get_type(md), context};
        return context;
    }

private:
    struct Entry {
        const EVP_PKEY* key = nullptr;
        int digest = 0;  // by its type: the digest objects are not counted references
        EVP_PKEY_CTX* context = nullptr;
    };
    std::array<Entry, 8> entries_{};
    std::size_t next_ = 0;
};

using Fingerprint = std::array<std::uint8_t, 32>;

// Signatures this process has seen hold, by a SHA-256 of everything their check reads: the signer's whole public key
// (algorithm and parameters too), the digest algorithm, the signed digest and the signature. Checking one again
// cannot give another answer, and the same few (a program's, its time stamp's) are checked over and over: a 3072-bit
// RSA check costs some 30 us, a lookup here about one. Only holding signatures are kept.
class HeldSignatures {
public:
    bool Contains(const Fingerprint& fingerprint) {
        std::scoped_lock lock(lock_);
        return std::find(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(count_), fingerprint) !=
               entries_.begin() + static_cast<std::ptrdiff_t>(count_);
    }
    void Add(const Fingerprint& fingerprint) {
        std::scoped_lock lock(lock_);
        entries_[next_] = fingerprint;
        next_ = (next_ + 1) % entries_.size();
        count_ = std::min(count_ + 1, entries_.size());
    }

private:
    std::mutex lock_;
    std::array<Fingerprint, 64> entries_{};
    std::size_t count_ = 0;
    std::size_t next_ = 0;
};

HeldSignatures& Held() {
    static HeldSignatures held;
    return held;
}

// Each part goes in with its length first, so that no two different checks read as the same bytes.
bool AddPart(EVP_MD_CTX* context, const unsigned char* bytes, std::size_t size) {
    const std::uint64_t length = size;
    return EVP_DigestUpdate(context, &length, sizeof(length)) == 1 &&
           (size == 0 || EVP_DigestUpdate(context, bytes, size) == 1);
}

bool FingerprintOf(X509* certificate, const EVP_MD* md, const ASN1_OCTET_STRING& signature,
                   std::span<const std::uint8_t> digest, Fingerprint& fingerprint) {
    // Fetched once: the legacy handle would be looked up again at every use.
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned char* key = nullptr;
    const int keySize = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &key);
    const std::unique_ptr<unsigned char, OpensslFree> ownedKey(key);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const int digestType = EVP_MD_get_type(md);
    unsigned int length = 0;
    return sha256 != nullptr && keySize > 0 && context && EVP_DigestInit_ex(context.get(), sha256, nullptr) == 1 &&
           AddPart(context.get(), key, static_cast<std::size_t>(keySize)) &&
           AddPart(context.get(), reinterpret_cast<const unsigned char*>(&digestType), sizeof(digestType)) &&
           AddPart(context.get(), digest.data(), digest.size()) &&
           AddPart(context.get(), signature.data, static_cast<std::size_t>(signature.length)) &&
           EVP_DigestFinal_ex(context.get(), fingerprint.data(), &length) == 1 && length == fingerprint.size();
}

bool SignatureHolds(X509* certificate, const EVP_MD* md, const ASN1_OCTET_STRING& signature,
                    std::span<const std::uint8_t> digest) {
    Fingerprint fingerprint{};
    const bool remembered = FingerprintOf(certificate, md, signature, digest, fingerprint);
    if (remembered && Held().Contains(fingerprint)) return true;
    thread_local VerifyContexts contexts;
    EVP_PKEY_CTX* context = contexts.For(X509_get0_pubkey(certificate), md);
    // A context stays as it was set up whatever a verification finds: it is reused after a failed one too.
    const bool holds = context != nullptr &&
                       EVP_PKEY_verify(context, signature.data, static_cast<std::size_t>(signature.length),
                                       digest.data(), digest.size()) == 1;
    if (holds && remembered) Held().Add(fingerprint);
    return holds;
}

SignerCheck Verdict(SignerCheck verdict) {
    ERR_clear_error();
    return verdict;
}

}  // namespace

SignerCheck VerifySignerInfo(const PKCS7_SIGNER_INFO& signer, X509* certificate, const EVP_MD* md,
                             std::span<const std::uint8_t> contentDigest) {
    if (certificate == nullptr || X509_get0_pubkey(certificate) == nullptr || md == nullptr ||
        signer.enc_digest == nullptr) {
        return Verdict(SignerCheck::BadSignature);
    }
    STACK_OF(X509_ATTRIBUTE)* attributes = signer.auth_attr;
    if (attributes == nullptr || sk_X509_ATTRIBUTE_num(attributes) == 0) {
        return Verdict(SignatureHolds(certificate, md, *signer.enc_digest, contentDigest) ? SignerCheck::Valid
                                                                                  : SignerCheck::BadSignature);
    }
    const ASN1_OCTET_STRING* expected = PKCS7_digest_from_attributes(attributes);
    if (expected == nullptr) return Verdict(SignerCheck::BadSignature);
    if (static_cast<std::size_t>(expected->length) != contentDigest.size() ||
        !std::equal(contentDigest.begin(), contentDigest.end(), expected->data)) {
        return Verdict(SignerCheck::BadDigest);
    }
    unsigned char* encoded = nullptr;
    const int size = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(attributes), &encoded,
                                   ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    const std::unique_ptr<unsigned char, OpensslFree> owned(encoded);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (size <= 0 || EVP_Digest(encoded, static_cast<std::size_t>(size), digest, &length, md, nullptr) != 1) {
        return Verdict(SignerCheck::BadSignature);
    }
    return Verdict(SignatureHolds(certificate, md, *signer.enc_digest, std::span(digest, length)) ? SignerCheck::Valid
                                                                                          : SignerCheck::BadSignature);
}

}  // namespace platform::authenticode::detail
