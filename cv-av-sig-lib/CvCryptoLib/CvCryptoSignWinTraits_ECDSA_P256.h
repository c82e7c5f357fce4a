/*
 * Supplies the sizes, blob types and blob magics for ECDSA on P-256 as constants; the hash id is
 * the one value that can change after construction.
 */
#pragma once

#include <cstdint>

namespace CvCryptoLib {

// ECDSA on P-256; the hash of the signed data starts as SHA-256 (id 1).
class CvCryptoSignWinTraits_ECDSA_P256 {
public:
    virtual ~CvCryptoSignWinTraits_ECDSA_P256() = default;
    virtual std::uint32_t AlgorithmId() const noexcept { return 1; }
    virtual const wchar_t* AlgorithmName() const noexcept { return L"ECDSA_P256"; }
    // In bytes: r and s take 32 each.
    virtual std::uint32_t SignatureSize() const noexcept { return 64; }
    // Length of one number: the private key is one, the public key two.
    virtual std::uint32_t KeySize() const noexcept { return 32; }
    virtual std::uint32_t KeyBits() const noexcept { return 256; }
    virtual const wchar_t* PublicBlobType() const noexcept { return L"ECCPUBLICBLOB"; }
    virtual std::uint32_t PublicBlobMagic() const noexcept { return 0x31534345u; }  // "ECS1"
    virtual const wchar_t* PrivateBlobType() const noexcept { return L"ECCPRIVATEBLOB"; }
    virtual std::uint32_t PrivateBlobMagic() const noexcept { return 0x32534345u; }  // "ECS2"
    virtual std::uint32_t GetHashAlgorithm() const noexcept { return hashAlgorithm_; }
    // Stores the id as given, without checking that a hash algorithm has it.
    virtual void SetHashAlgorithm(std::uint32_t id) noexcept { hashAlgorithm_ = id; }

private:
    std::uint32_t hashAlgorithm_ = 1;
};

}  // namespace CvCryptoLib
