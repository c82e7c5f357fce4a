#include "core-tech-mini/Scrambling/ValueScrambler.h"

#include "core-tech-mini/Scrambling/ScrambleKeys.h"
#include "core-tech-mini/Scrambling/ValueKeystream.h"

#include <openssl/evp.h>

#include <cstring>

namespace CoreTech_mini {
namespace {

using namespace platform;

void PutLe32(std::uint8_t* at, std::uint32_t value) noexcept {
    for (int k = 0; k < 4; ++k) at[k] = static_cast<std::uint8_t>(value >> (8 * k));
}

std::uint32_t GetLe32(const std::uint8_t* at) noexcept {
    return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

}  // namespace

int ComputeMd5(const std::uint8_t* data, std::size_t length, std::uint8_t* digest) {
    if (data == nullptr || length == 0 || digest == nullptr) return -1;
    unsigned int size = 0;
    return EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr) == 1 && size == 16 ? 0 : -1;
}

LSTATUS ScrambleRegistryValue(const std::uint8_t* payload, DWORD length, DWORD type, std::uint8_t* record,
                              DWORD recordSize) {
    if (static_cast<std::uint64_t>(recordSize) < static_cast<std::uint64_t>(length) + kRegistryRecordHeaderSize)
        return ERROR_INSUFFICIENT_BUFFER;
    if (payload == nullptr || record == nullptr || length == 0) return kErrorEncryptionFailed;
    ValueKeystream stream(LoadScrambleKeys().registry);
    stream.Scramble(payload, record + kRegistryRecordHeaderSize, length);
    PutLe32(record, kScrambleMagic);
    PutLe32(record + 4, 1);
    PutLe32(record + 8, length);
    PutLe32(record + 12, type);
    std::memset(record + 16, 0, 16);
    std::uint8_t digest[16];
    if (ComputeMd5(record, length + kRegistryRecordHeaderSize, digest) != 0) return kErrorEncryptionFailed;
    std::memcpy(record + 16, digest, 16);
    return ERROR_SUCCESS;
}

LSTATUS UnscrambleRegistryValue(std::uint8_t* record, DWORD recordLength, DWORD* type, std::uint8_t* payload,
                                DWORD* payloadSize) {
    if (record == nullptr || recordLength < kRegistryRecordHeaderSize) return ERROR_INVALID_DATA;
    std::uint8_t saved[16];
    std::uint8_t digest[16];
    std::memcpy(saved, record + 16, 16);
    std::memset(record + 16, 0, 16);
    if (ComputeMd5(record, recordLength, digest) != 0 || std::memcmp(saved, digest, 16) != 0)
        return ERROR_INVALID_DATA;
    const DWORD length = GetLe32(record + 8);
    if (static_cast<std::uint64_t>(length) + kRegistryRecordHeaderSize != recordLength ||
        GetLe32(record) != kScrambleMagic)
        return ERROR_INVALID_DATA;
    if (type != nullptr) *type = GetLe32(record + 12);
    if (payloadSize == nullptr) return ERROR_SUCCESS;
    const DWORD capacity = *payloadSize;
    *payloadSize = length;
    if (payload == nullptr) return ERROR_SUCCESS;
    if (capacity < length) return ERROR_MORE_DATA;
    if (length == 0) return kErrorDecryptionFailed;
    ValueKeystream stream(LoadScrambleKeys().registry);
    stream.Unscramble(record + kRegistryRecordHeaderSize, payload, length);
    return ERROR_SUCCESS;
}

LSTATUS ScrambleIniValue(const std::uint8_t* plain, DWORD length, DWORD type, std::uint8_t* out, DWORD capacity,
                         std::uint8_t* header) {
    if (capacity < length) return ERROR_INVALID_PARAMETER;
    if (plain == nullptr || out == nullptr || header == nullptr || length == 0) return kErrorEncryptionFailed;
    ValueKeystream stream(LoadScrambleKeys().ini);
    stream.Scramble(plain, out, length);
    PutLe32(header, kScrambleMagic);
    PutLe32(header + 4, 1);
    PutLe32(header + 8, length);
    PutLe32(header + 12, type);
    PutLe32(header + 16, 1);
    if (ComputeMd5(out, length, header + 20) != 0) return kErrorEncryptionFailed;
    return ERROR_SUCCESS;
}

LSTATUS UnscrambleIniValue(const std::uint8_t* scrambled, DWORD length, std::uint8_t* out, DWORD capacity,
                           std::uint8_t* header) {
    if (scrambled == nullptr || length == 0 || header == nullptr) return ERROR_INVALID_DATA;
    std::uint8_t saved[16];
    std::uint8_t digest[16];
    std::memcpy(saved, header + 20, 16);
    std::memset(header + 20, 0, 16);
    if (ComputeMd5(scrambled, length, digest) != 0 || std::memcmp(saved, digest, 16) != 0) return ERROR_INVALID_DATA;
    if (GetLe32(header + 8) != length || GetLe32(header) != kScrambleMagic) return ERROR_INVALID_DATA;
    if (out == nullptr) return ERROR_SUCCESS;
    if (capacity < length) return ERROR_MORE_DATA;
    ValueKeystream stream(LoadScrambleKeys().ini);
    stream.Unscramble(scrambled, out, length);
    return ERROR_SUCCESS;
}

}  // namespace CoreTech_mini
