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

// Told the bytes read so far while the file is read (tests change the file there).
using ZebReadProgress = std::function<void(std::uint64_t bytesRead)>;

// Loads the archive at `path` with the given check: its bytes are read once into this process, checked, then
// decoded from that copy. LoadZEBFile is this with the built-in check.
bool LoadZEBPath(const std::wstring& path, ZEBFile& target, const ZebSignatureCheck& check,
                 const ZebReadProgress& progress = {});

}  // namespace Orlix::Internal::v2
