#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace scriptsign {

// Signs scripts with an ECDSA P-256 key (r || s over the SHA-256 of the signed bytes, as 128 hex digits):
// - instruction scripts: the bytes as they stand, lower-case digits in a trailing comment "\r\n<!--" <hex> "-->";
// - JavaScript: the Windows-1252 form of the UTF-8 text (the bytes the script host checks), upper-case digits in a
//   trailing line "\r\n//" <HEX> "++" appended to the UTF-8 text; a text with a character outside Windows-1252
//   cannot be signed.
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
    // The UTF-8 `script` followed by its signature line; empty on failure.
    std::string SignJavaScript(std::string_view script, std::string& error) const;

    // The public half: X || Y, 32 bytes each, big-endian.
    std::array<std::uint8_t, 64> PublicPoint() const;

private:
    struct KeyDeleter {
        void operator()(EVP_PKEY* key) const noexcept;
    };
    std::unique_ptr<EVP_PKEY, KeyDeleter> key_;
};

}  // namespace scriptsign
