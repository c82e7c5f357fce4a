#include "tools/zebpack/ZebSigner.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>

namespace zebpack {

namespace {

constexpr std::size_t kField = 48;

bool IsP384(EVP_PKEY* key) {
    char group[64] = {};
    std::size_t length = 0;
    return EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &length) == 1 &&
           std::strcmp(group, "secp384r1") == 0;
}

}  // namespace

void ZebSigner::KeyDeleter::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

bool ZebSigner::LoadPrivateKey(const std::filesystem::path& pemFile, std::string& error) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pemFile.c_str(), "r"), &BIO_free);
    if (!bio) {
        error = "cannot open key file " + pemFile.string();
        return false;
    }
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) {
        error = "no private key in " + pemFile.string();
        return false;
    }
    key_.reset(key);
    if (!IsP384(key)) {
        key_.reset();
        error = "the key is not an ECDSA P-384 key";
        return false;
    }
    return true;
}

bool ZebSigner::Generate(std::string& error) {
    EVP_PKEY* key = EVP_EC_gen("secp384r1");
    if (key == nullptr) {
        error = "key generation failed";
        return false;
    }
    key_.reset(key);
    return true;
}

bool ZebSigner::Sign(const std::vector<std::uint8_t>& message, std::array<std::uint8_t, 96>& signature,
                     std::string& error) const {
    if (!key_) {
        error = "no signing key";
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::size_t derLength = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha384(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &derLength, message.data(), message.size()) != 1) {
        error = "signing failed";
        return false;
    }
    std::vector<unsigned char> der(derLength);
    if (EVP_DigestSign(context.get(), der.data(), &derLength, message.data(), message.size()) != 1) {
        error = "signing failed";
        return false;
    }
    const unsigned char* cursor = der.data();
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &cursor, derLength),
                                                               &ECDSA_SIG_free);
    if (!sig) {
        error = "signature has an unexpected form";
        return false;
    }
    if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), signature.data(), kField) != static_cast<int>(kField) ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), signature.data() + kField, kField) != static_cast<int>(kField)) {
        error = "signature has an unexpected size";
        return false;
    }
    return true;
}

std::array<std::uint8_t, 104> ZebSigner::PublicKeyBlob() const {
    std::array<std::uint8_t, 104> blob{};
    const std::uint8_t head[8] = {'E', 'C', 'S', '3', 48, 0, 0, 0};
    std::memcpy(blob.data(), head, sizeof(head));
    unsigned char point[1 + 2 * kField] = {};
    std::size_t length = 0;
    if (key_ && EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point),
                                                &length) == 1 &&
        length == sizeof(point)) {
        std::memcpy(blob.data() + 8, point + 1, 2 * kField);
    }
    return blob;
}

}  // namespace zebpack
