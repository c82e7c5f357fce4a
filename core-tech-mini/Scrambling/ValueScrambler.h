#pragma once

#include "platform/core/Win32Error.h"

#include <cstddef>
#include <cstdint>

namespace CoreTech_mini {

inline constexpr std::uint32_t kScrambleMagic = 0x47525643;  // "CVRG"
inline constexpr std::size_t kRegistryRecordHeaderSize = 32;
inline constexpr std::size_t kIniHeaderSize = 36;
inline constexpr platform::LSTATUS kErrorEncryptionFailed = 6000;
inline constexpr platform::LSTATUS kErrorDecryptionFailed = 6001;

// Fills record with the 32-byte header (magic, version 1, n, type, MD5) and the n scrambled bytes.
platform::LSTATUS ScrambleRegistryValue(const std::uint8_t* payload, platform::DWORD length, platform::DWORD type,
                                        std::uint8_t* record, platform::DWORD recordSize);
// Checks and unscrambles a record. Zeroes the record's digest field while checking it.
platform::LSTATUS UnscrambleRegistryValue(std::uint8_t* record, platform::DWORD recordLength, platform::DWORD* type,
                                          std::uint8_t* payload, platform::DWORD* payloadSize);
// Scrambles length bytes into out and fills the 36-byte header.
platform::LSTATUS ScrambleIniValue(const std::uint8_t* plain, platform::DWORD length, platform::DWORD type,
                                   std::uint8_t* out, platform::DWORD capacity, std::uint8_t* header);
// Checks the header against the scrambled bytes and unscrambles them. Zeroes the header's digest field.
platform::LSTATUS UnscrambleIniValue(const std::uint8_t* scrambled, platform::DWORD length, std::uint8_t* out,
                                     platform::DWORD capacity, std::uint8_t* header);
// RFC 1321 MD5; -1 for a null input, zero length or null output, else 0.
int ComputeMd5(const std::uint8_t* data, std::size_t length, std::uint8_t* digest);

}  // namespace CoreTech_mini
