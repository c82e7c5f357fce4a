#include "SignerSignature.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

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

bool SignatureHolds(EVP_PKEY* key, const EVP_MD* md, const ASN1_OCTET_STRING& signature,
                    std::span<const std::uint8_t> digest) {
    thread_local VerifyContexts contexts;
    EVP_PKEY_CTX* context = contexts.For(key, md);
    // A context stays as it was set up whatever a verification finds: it is reused after a failed one too.
    return context != nullptr && EVP_PKEY_verify(context, signature.data, static_cast<std::size_t>(signature.length),
                                                 digest.data(), digest.size()) == 1;
}

SignerCheck Verdict(SignerCheck verdict) {
    ERR_clear_error();
    return verdict;
}

}  // namespace

SignerCheck VerifySignerInfo(const PKCS7_SIGNER_INFO& signer, EVP_PKEY* key, const EVP_MD* md,
                             std::span<const std::uint8_t> contentDigest) {
    if (key == nullptr || md == nullptr || signer.enc_digest == nullptr) return Verdict(SignerCheck::BadSignature);
    STACK_OF(X509_ATTRIBUTE)* attributes = signer.auth_attr;
    if (attributes == nullptr || sk_X509_ATTRIBUTE_num(attributes) == 0) {
        return Verdict(SignatureHolds(key, md, *signer.enc_digest, contentDigest) ? SignerCheck::Valid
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
    return Verdict(SignatureHolds(key, md, *signer.enc_digest, std::span(digest, length)) ? SignerCheck::Valid
                                                                                          : SignerCheck::BadSignature);
}

}  // namespace platform::authenticode::detail
