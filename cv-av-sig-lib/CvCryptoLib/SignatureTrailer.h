#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// The signature trailer of signed scripts: the signed bytes, an opener, 128 hexadecimal digits (r || s of an ECDSA
// P-256 signature) and a closer. A text ending "-->" has a 6-byte opener and that 3-byte closer; any other text a
// 4-byte opener and a 2-byte closer, whose bytes are not examined.
namespace CvCryptoLib {

inline constexpr std::size_t kSignatureDigitCount = 128;
inline constexpr std::size_t kSignatureByteCount = 64;

struct SignatureTrailer {
    std::size_t signedLength;  // the bytes the signature covers, from the start
    std::size_t openerLength;
    std::size_t digitsOffset;
    std::size_t closerLength;
};

// Nothing when the text is too short for its layout.
std::optional<SignatureTrailer> SplitSignatureTrailer(const std::uint8_t* text, std::size_t length) noexcept;

// The signature line exactly as the signer writes it: "\r\n//", the 128 digits, "++"; or "\r\n<!--", the digits,
// "-->"; every digit hexadecimal, in either case. Hosts that run a script with its signature line need this form,
// so that the line is a comment and nothing else.
bool IsExactSignatureLine(const std::uint8_t* text, const SignatureTrailer& trailer) noexcept;

// Reads `pairs` pairs of characters, each pair on its own as a base-16 number that stops at the first character
// that is not a hexadecimal digit (a pair starting with a blank, a sign or any other non-digit gives 0).
void ReadSignatureDigits(const char* digits, std::size_t pairs, std::uint8_t* output) noexcept;

}  // namespace CvCryptoLib
