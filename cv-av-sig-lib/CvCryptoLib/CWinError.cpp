/*
 * Maps a CNG status to one of the library's own result codes by exact match, with no look at
 * severity bits.
 */
#include "cv-av-sig-lib/CvCryptoLib/CWinError.h"

#include "platform/crypto/BCryptAPI.h"

namespace CvCryptoLib {

// Several library codes share numbers with NTSTATUS values, so callers must compare a result with
// the kCv constants and not with raw statuses.
std::uint32_t CWinError::Result() const noexcept {
    switch (status_) {
        case platform::kBCryptSuccess: return kCvSuccess;
        case platform::kBCryptUnsuccessful: return kCvFailure;
        case platform::kBCryptNotImplemented: return kCvNotImplemented;
        case platform::kBCryptInvalidHandle: return kCvInvalidHandle;
        case platform::kBCryptInvalidParameter: return kCvInvalidArgument;
        case platform::kBCryptNoMemory: return kCvNoMemory;
        case platform::kBCryptBufferTooSmall: return kCvBufferTooSmall;
        case platform::kBCryptDataError: return kCvDataError;
        case platform::kBCryptNotSupported: return kCvNotSupported;
        case platform::kBCryptInvalidBufferSize: return kCvInvalidBufferSize;
        case platform::kBCryptNotFound: return kCvNotFound;
        case platform::kBCryptHmacNotSupported: return kCvHmacNotSupported;
        case platform::kBCryptAuthTagMismatch: return kCvAuthTagMismatch;
        // Other non-error statuses end here too: 0x00000103 gives kCvNotReady, so status 0 alone
        // counts as success.
        default: return kCvNotReady;
    }
}

}  // namespace CvCryptoLib
