#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Corvane::Script {

// The build's script-signing public key (X || Y of a P-256 point), the one key scripts are checked with.
const std::array<std::uint8_t, 64>& BuiltInScriptVerificationKey() noexcept;

// True when the text's trailer holds a valid signature of the built-in key over the bytes before it; the signed
// length is then written to `dataLength`. The text is the Windows-1252 form of the script.
bool VerifyScriptSignature(const char* text, std::size_t length, std::size_t* dataLength) noexcept;

}  // namespace Corvane::Script
