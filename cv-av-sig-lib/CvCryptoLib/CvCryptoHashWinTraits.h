/*
 * Describes each hash algorithm by an id, the name CNG knows it by and a digest size, behind one
 * abstract base, so that code holding a base pointer needs no switch on the id. The objects have
 * no state and answer with constants.
 */
#pragma once

#include <cstdint>

// The hash algorithms the hash class selects by id: 1 SHA-256, 2 SHA-384, 3 SHA-512.
namespace CvCryptoLib {

class CvCryptoHashWinTraits {
public:
    virtual ~CvCryptoHashWinTraits() = default;
    virtual std::uint32_t AlgorithmId() const noexcept = 0;
    // Points to a string literal in the three classes below, so the caller must not free it.
    virtual const wchar_t* AlgorithmName() const noexcept = 0;
    // In bytes, so SHA-384 gives 384 / 8 = 48.
    virtual std::uint32_t DigestSize() const noexcept = 0;
};

class CvCryptoHashWinTraits_sha256 final : public CvCryptoHashWinTraits {
public:
    std::uint32_t AlgorithmId() const noexcept override { return 1; }
    const wchar_t* AlgorithmName() const noexcept override { return L"SHA256"; }
    std::uint32_t DigestSize() const noexcept override { return 32; }
};

class CvCryptoHashWinTraits_sha384 final : public CvCryptoHashWinTraits {
public:
    std::uint32_t AlgorithmId() const noexcept override { return 2; }
    const wchar_t* AlgorithmName() const noexcept override { return L"SHA384"; }
    std::uint32_t DigestSize() const noexcept override { return 48; }
};

class CvCryptoHashWinTraits_sha512 final : public CvCryptoHashWinTraits {
public:
    std::uint32_t AlgorithmId() const noexcept override { return 3; }
    const wchar_t* AlgorithmName() const noexcept override { return L"SHA512"; }
    std::uint32_t DigestSize() const noexcept override { return 64; }
};

}  // namespace CvCryptoLib
