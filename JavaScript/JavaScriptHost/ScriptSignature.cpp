/*
 * Checks a script's trailing signature against the public key built into the program. The text is
 * split into signed bytes and trailer, the signature line's form is checked, the key is imported,
 * the signed bytes are hashed, and only then is the signature verified. A step that fails ends the
 * check with false.
 */
#include "JavaScript/JavaScriptHost/ScriptSignature.h"

#include "Integration/core_log.h"
#include "ScriptSigning/ScriptBuiltInKey.h"
#include "cv-av-sig-lib/CvCryptoLib/CCvCryptoSignWin.h"
#include "cv-av-sig-lib/CvCryptoLib/CWinError.h"
#include "cv-av-sig-lib/CvCryptoLib/SignatureTrailer.h"

#include <algorithm>
#include <memory>
#include <new>

namespace Corvane::Script {

// The array is filled once, on the first call, and later calls return the same object; C++ makes
// that first initialisation thread-safe.
const std::array<std::uint8_t, 64>& BuiltInScriptVerificationKey() noexcept {
    static const std::array<std::uint8_t, 64> key = [] {
        std::array<std::uint8_t, 64> point{};
        std::copy(std::begin(ScriptSigning::generated::kScriptPublicKeyPoint),
                  std::end(ScriptSigning::generated::kScriptPublicKeyPoint), point.begin());
        return point;
    }();
    return key;
}

bool VerifyScriptSignature(const char* text, std::size_t length, std::size_t* dataLength) noexcept {
    if (text == nullptr) return false;
    // The function is noexcept, so an escaping std::bad_alloc would end the process; it is turned
    // into a failed check instead.
    try {
        CvCryptoLib::CCvCryptoSignWin signer(std::make_unique<CvCryptoLib::CCvCryptoHashWin>());
        if (signer.Initialize() != CvCryptoLib::kCvSuccess) {
            CORE_LOG(4, L"Unable to initalize signature algorithm");
            return false;
        }
        // Starts at zero, so a size that is never filled in fails the comparison below.
        std::uint32_t signatureSize = 0;
        signer.GetSignatureSize(&signatureSize);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text);
        const auto trailer = CvCryptoLib::SplitSignatureTrailer(bytes, length);
        if (!trailer || signatureSize != CvCryptoLib::kSignatureByteCount) {
            CORE_LOG(4, L"Failed to parse the signature info buffer");
            return false;
        }
        // The engines run the text with its signature line: anything but the exact comment would run as code.
        if (!CvCryptoLib::IsExactSignatureLine(bytes, *trailer)) {
            CORE_LOG(4, L"The signature line is not in its exact form");
            return false;
        }
        const auto& key = BuiltInScriptVerificationKey();
        if (signer.ImportPublicKey(key.data(), static_cast<std::uint32_t>(key.size())) != CvCryptoLib::kCvSuccess) {
            CORE_LOG(4, L"Failed to set the public key");
            return false;
        }
        // HashData takes a 32-bit length. Without the range test a signed length of 4294967297
        // would be cut to 1, and only the first byte would be hashed.
        if (trailer->signedLength > UINT32_MAX ||
            signer.HashData(bytes, static_cast<std::uint32_t>(trailer->signedLength)) != CvCryptoLib::kCvSuccess) {
            CORE_LOG(4, L"Failed to add data buffer");
            return false;
        }
        std::uint8_t signature[CvCryptoLib::kSignatureByteCount] = {};
        CvCryptoLib::ReadSignatureDigits(text + trailer->digitsOffset, CvCryptoLib::kSignatureByteCount, signature);
        if (signer.Verify(signature, sizeof(signature)) != CvCryptoLib::kCvSuccess) {
            CORE_LOG(6, L"Signature Verification failed");
            return false;
        }
        // Written only on success; after a failure the caller's variable keeps its old value.
        if (dataLength != nullptr) *dataLength = trailer->signedLength;
        return true;
    } catch (const std::bad_alloc&) {
        CORE_LOG(4, L"Unable to initalize signature algorithm");
        return false;
    }
}

}  // namespace Corvane::Script
