#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace scriptsign {

// Signs instruction scripts with an ECDSA P-256 key: the signature (r || s over the SHA-256 of the script, as 128
// lower-case hex digits) is appended as a trailing comment, "\r\n<!--" <hex> "-->".
class ScriptSigner {
public:
    ScriptSigner();
    ~ScriptSigner();
    ScriptSigner(ScriptSigner&&) noexcept;
    ScriptSigner& operator=(ScriptSigner&&) noexcept;

    // Reads a PEM private key of curve P-256; false with `error` otherwise.
    bool LoadPrivateKey(const std::filesystem::path& pemFile, std::string& error);
    // A fresh key pair (tests).
    bool Generate(std::string& error);
    // Writes the private key as PEM (mode 0600).
    bool SavePrivateKey(const std::filesystem::path& pemFile, std::string& error) const;

    // The 128 hex digits of the signature over `content`; empty on failure.
    std::string SignatureHex(std::string_view content, std::string& error) const;
    // `content` followed by its signature comment; empty on failure.
    std::string Sign(std::string_view content, std::string& error) const;

    // The public half: X || Y, 32 bytes each, big-endian.
    std::array<std::uint8_t, 64> PublicPoint() const;

private:
    struct KeyDeleter {
        void operator()(EVP_PKEY* key) const noexcept;
    };
    std::unique_ptr<EVP_PKEY, KeyDeleter> key_;
};

}  // namespace scriptsign
