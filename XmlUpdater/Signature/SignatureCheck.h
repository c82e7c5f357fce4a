#pragma once

#include <cstddef>
#include <cstdint>

// The signature of an instruction script: 128 hex digits (r || s of an ECDSA P-256 signature over the SHA-256 of
// everything in front of it) near the end of the buffer. When the buffer ends "-->" the signature is preceded by
// 6 bytes and followed by 3 ("\r\n<!--" sig "-->"), otherwise preceded by 4 and followed by 2.
namespace XMLUpdater::v3::NSignatureCheck {

inline constexpr std::size_t kSignatureHexLength = 128;
inline constexpr std::size_t kSignatureLength = 64;

// True when the buffer carries a valid signature of the script-signing key (ScriptSigningKey.h). Whenever the
// layout fits, `signedLength` is set to the length of the signed content before any cryptographic step; it is
// untouched for an absent or too short buffer.
bool ForceVerifySignature(const std::uint8_t* buffer, std::size_t length, std::size_t* signedLength) noexcept;

// Reads 64 pairs of characters of `text` (128 characters) into `output` (64 bytes), each pair on its own as a
// base-16 number up to its first non-digit (a pair that starts with a blank, a sign or another non-digit gives 0).
// False only when either pointer is null.
bool HexStringToBinary(const char* text, std::uint8_t* output) noexcept;

}  // namespace XMLUpdater::v3::NSignatureCheck
