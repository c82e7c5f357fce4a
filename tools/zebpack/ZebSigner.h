#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace zebpack {

// Signs archive images with an ECDSA P-384 private key: SHA-384, then r || s, 48 bytes each, big-endian.
class ZebSigner {
public:
    // Reads a PEM private key of curve P-384; false with `error` otherwise.
    bool LoadPrivateKey(const std::filesystem::path& pemFile, std::string& error);
    // A fresh key pair (tests).
    bool Generate(std::string& error);

    bool Sign(const std::vector<std::uint8_t>& message, std::array<std::uint8_t, 96>& signature,
              std::string& error) const;
    // The public half as the verifier's ECCPUBLICBLOB.
    std::array<std::uint8_t, 104> PublicKeyBlob() const;

private:
    struct KeyDeleter {
        void operator()(EVP_PKEY* key) const noexcept;
    };
    std::unique_ptr<EVP_PKEY, KeyDeleter> key_;
};

}  // namespace zebpack
