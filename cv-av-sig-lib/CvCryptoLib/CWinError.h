#pragma once

#include <cstdint>

// The library's result codes and the translation of a CNG status into one of them.
namespace CvCryptoLib {

inline constexpr std::uint32_t kCvSuccess = 0;
inline constexpr std::uint32_t kCvNotSupported = 0x80000001u;
inline constexpr std::uint32_t kCvFailure = 0x80000002u;
inline constexpr std::uint32_t kCvHmacNotSupported = 0x80000003u;
inline constexpr std::uint32_t kCvBufferTooSmall = 0x80000004u;
inline constexpr std::uint32_t kCvNotImplemented = 0x80000005u;
inline constexpr std::uint32_t kCvInvalidBufferSize = 0x80000006u;
inline constexpr std::uint32_t kCvAuthTagMismatch = 0x80000007u;
inline constexpr std::uint32_t kCvDataError = 0x80000008u;
inline constexpr std::uint32_t kCvInvalidHandle = 0x80000009u;
inline constexpr std::uint32_t kCvInvalidArgument = 0x8000000Au;
inline constexpr std::uint32_t kCvNoMemory = 0x8000000Bu;
inline constexpr std::uint32_t kCvNotFound = 0x8000000Cu;
inline constexpr std::uint32_t kCvNotReady = 0x8000000Du;  // also every status without a code of its own

class CWinError {
public:
    explicit CWinError(std::int32_t status) noexcept : status_(status) {}
    std::int32_t Status() const noexcept { return status_; }
    std::uint32_t Result() const noexcept;

private:
    std::int32_t status_;
};

}  // namespace CvCryptoLib
