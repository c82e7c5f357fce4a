#pragma once

#include "core_tech/outcome.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

// Digests, HMACs and AES behind a small numeric algorithm id:
// 0 AES (CBC, block padding), 1 SHA1, 2 SHA256, 3 MD5, 4 HMAC-SHA256, 5 HMAC-SHA1, 6 MD5, 7 SHA1, 8 SHA256.
// The HMAC ids carry no secret, so they compute the HMAC with an empty key.
namespace core_tech::v1::crypto {

inline constexpr std::uint32_t algorithm_aes = 0;
inline constexpr std::uint32_t algorithm_count = 9;

// NT status codes the crypto layer reports (ntstatus category).
inline constexpr std::int32_t status_not_found = static_cast<std::int32_t>(0xC0000225u);
inline constexpr std::int32_t status_invalid_parameter = static_cast<std::int32_t>(0xC000000Du);
inline constexpr std::int32_t status_not_supported = static_cast<std::int32_t>(0xC00000BBu);
inline constexpr std::int32_t status_unsuccessful = static_cast<std::int32_t>(0xC0000001u);
inline constexpr std::int32_t status_invalid_buffer_size = static_cast<std::int32_t>(0xC0000206u);

// Where a digest goes: its size must equal the algorithm's digest length.
struct hash_output {
    std::byte* data = nullptr;
    std::size_t size = 0;
};

// A stream of bytes to digest.
class hash_source {
public:
    virtual ~hash_source() = default;
    virtual outcome<std::uint32_t> size() = 0;
    // 0 bytes read means the end of the data.
    virtual outcome<std::uint32_t> read(void* buffer, std::uint32_t count) = 0;
};

// Digest length of an algorithm id (0 for AES and unknown ids).
std::size_t digest_length(std::uint32_t algorithm) noexcept;

// Results go to *output and *error (error 0: success).
void hash_buffer(const std::uint32_t* algorithm, const hash_output* output, std::error_code* error, const void* data,
                 std::size_t length) noexcept;
// Digests everything the source yields, reading until a read returns 0.
void hash_file(hash_source& source, const std::uint32_t* algorithm, const hash_output* output,
               std::error_code* error) noexcept;

outcome<std::string> encrypt(std::uint32_t algorithm, const void* key, std::size_t key_length, const void* iv,
                             std::size_t iv_length, const void* input, std::size_t input_length);
outcome<std::string> decrypt(std::uint32_t algorithm, const void* key, std::size_t key_length, const void* iv,
                             std::size_t iv_length, const void* input, std::size_t input_length);

}  // namespace core_tech::v1::crypto

namespace core_tech::v1 {
// 32 lower-case hex digits, two per byte, in byte order.
std::wstring to_hex_128(const std::byte (&bytes)[16]);
}  // namespace core_tech::v1
