#pragma once

#include "ZEBSDK/ZEBFile.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Orlix::Internal::v2 {

// Checks the signature: the header copy (signature field zeroed), the rest of the file, the 96-byte signature.
using ZebSignatureCheck = std::function<bool(const std::uint8_t* header, std::uint32_t headerLength,
                                             const std::uint8_t* rest, std::uint32_t restLength,
                                             const std::uint8_t* signature)>;

// The checks production uses: the built-in key.
bool BuiltInZebSignatureCheck(const std::uint8_t* header, std::uint32_t headerLength, const std::uint8_t* rest,
                              std::uint32_t restLength, const std::uint8_t* signature);

// Loads an archive image already in memory; `label` names it in log lines. LoadZEBFile is this over the
// file's bytes with the built-in check; tests and the fuzz target pass their own check.
bool LoadZEBBuffer(const std::uint8_t* data, std::size_t size, const std::wstring& label, ZEBFile& target,
                   const ZebSignatureCheck& check);

}  // namespace Orlix::Internal::v2
