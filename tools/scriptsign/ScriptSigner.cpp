#include "tools/scriptsign/ScriptSigner.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/text/Windows1252.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

namespace scriptsign {

namespace {

constexpr char kPrefix[] = "\r\n<!--";
constexpr char kSuffix[] = "-->";
constexpr char kScriptOpener[] = "\r\n//";
constexpr char kScriptCloser[] = "++";

std::string OpenSslError(const char* what) {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    return std::string(what) + ": " + text;
}

bool IsP256(EVP_PKEY* key) {
    char group[64] = {};
    size_t length = 0;
    return EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &length) == 1 &&
           std::string(group, length) == "prime256v1";
}

struct BioDeleter {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
struct SigDeleter {
    void operator()(ECDSA_SIG* signature) const noexcept { ECDSA_SIG_free(signature); }
};

}  // namespace

void ScriptSigner::KeyDeleter::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

ScriptSigner::ScriptSigner() = default;
ScriptSigner::~ScriptSigner() = default;
ScriptSigner::ScriptSigner(ScriptSigner&&) noexcept = default;
ScriptSigner& ScriptSigner::operator=(ScriptSigner&&) noexcept = default;

bool ScriptSigner::LoadPrivateKey(const std::filesystem::path& pemFile, std::string& error) {
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_file(pemFile.c_str(), "rb"));
    if (!bio) {
        error = "cannot open " + pemFile.string();
        return false;
    }
    std::unique_ptr<EVP_PKEY, KeyDeleter> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        error = OpenSslError("cannot read the private key");
        return false;
    }
    if (!IsP256(key.get())) {
        error = "the key is not an ECDSA P-256 key";
        return false;
    }
    key_ = std::move(key);
    return true;
}

bool ScriptSigner::Generate(std::string& error) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) {
        error = OpenSslError("cannot generate a key");
        return false;
    }
    key_.reset(key);
    return true;
}

bool ScriptSigner::SavePrivateKey(const std::filesystem::path& pemFile, std::string& error) const {
    if (!key_) {
        error = "no key";
        return false;
    }
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        error = OpenSslError("cannot write the private key");
        return false;
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    std::ofstream out(pemFile, std::ios::binary | std::ios::trunc);
    out.write(data, size);
    out.close();
    if (!out) {
        error = "cannot write " + pemFile.string();
        return false;
    }
    std::error_code ignored;
    std::filesystem::permissions(pemFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 ignored);
    return true;
}

std::string ScriptSigner::SignatureHex(std::string_view content, std::string& error) const {
    if (!key_) {
        error = "no key";
        return {};
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> context(EVP_MD_CTX_new());
    unsigned char der[128] = {};
    size_t derLength = sizeof(der);
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), der, &derLength, reinterpret_cast<const unsigned char*>(content.data()),
                       content.size()) != 1) {
        error = OpenSslError("cannot sign");
        return {};
    }
    const unsigned char* cursor = der;
    std::unique_ptr<ECDSA_SIG, SigDeleter> signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derLength)));
    if (!signature) {
        error = OpenSslError("cannot decode the signature");
        return {};
    }
    unsigned char raw[64] = {};
    if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), raw, 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), raw + 32, 32) != 32) {
        error = "signature value out of range";
        return {};
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(128);
    for (unsigned char byte : raw) {
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0x0f]);
    }
    return hex;
}

std::string ScriptSigner::Sign(std::string_view content, std::string& error) const {
    const std::string hex = SignatureHex(content, error);
    if (hex.empty()) return {};
    std::string out;
    out.reserve(content.size() + sizeof(kPrefix) + hex.size() + sizeof(kSuffix));
    out.append(content).append(kPrefix).append(hex).append(kSuffix);
    return out;
}

std::string ScriptSigner::SignJavaScript(std::string_view script, std::string& error) const {
    const std::optional<std::string> signedBytes = platform::Utf8ToWindows1252Strict(script);
    if (!signedBytes) {
        error = "the script has a character outside Windows-1252 (or a byte-order mark, or bytes that are not UTF-8)";
        return {};
    }
    std::string hex = SignatureHex(*signedBytes, error);
    if (hex.empty()) return {};
    for (char& digit : hex) digit = static_cast<char>(std::toupper(static_cast<unsigned char>(digit)));
    std::string out;
    out.reserve(script.size() + sizeof(kScriptOpener) + hex.size() + sizeof(kScriptCloser));
    out.append(script).append(kScriptOpener).append(hex).append(kScriptCloser);
    return out;
}

std::array<std::uint8_t, 64> ScriptSigner::PublicPoint() const {
    std::array<std::uint8_t, 64> point{};
    if (!key_) return point;
    unsigned char encoded[65] = {};
    size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof(encoded), &length) ==
            1 &&
        length == 65 && encoded[0] == 0x04) {
        std::copy(encoded + 1, encoded + 65, point.begin());
    }
    return point;
}

}  // namespace scriptsign
