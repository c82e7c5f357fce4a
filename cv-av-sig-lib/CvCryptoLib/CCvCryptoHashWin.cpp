/*
 * Computes SHA-2 digests through a table of CNG calls and turns each CNG status into a library
 * code. Initialize picks the traits, opens the provider and creates the first hash; Update feeds
 * that hash, and Final writes the digest and replaces the hash with a new one. The flag used_
 * links these steps: a successful Update sets it, Reset clears it, and Final refuses to run
 * without it.
 */
#include "cv-av-sig-lib/CvCryptoLib/CCvCryptoHashWin.h"

#include "Integration/core_log.h"
#include "cv-av-sig-lib/CvCryptoLib/CWinError.h"

#include <new>

namespace CvCryptoLib {
namespace {

// Relies on Initialize having refused 0 and anything above 3, so only id 3 reaches the default
// case. Running out of memory becomes a null pointer because the callers are noexcept.
std::unique_ptr<CvCryptoHashWinTraits> MakeTraits(std::uint32_t id) noexcept {
    try {
        switch (id) {
            case 1: return std::make_unique<CvCryptoHashWinTraits_sha256>();
            case 2: return std::make_unique<CvCryptoHashWinTraits_sha384>();
            default: return std::make_unique<CvCryptoHashWinTraits_sha512>();
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::uint32_t Translate(platform::BCryptStatus status) noexcept { return CWinError(status).Result(); }

}  // namespace

CCvCryptoHashWin::CCvCryptoHashWin(std::shared_ptr<platform::BCryptAPI> api) : api_(std::move(api)) {
    if (!api_) api_ = std::make_shared<platform::BCryptAPI>();
}

CCvCryptoHashWin::~CCvCryptoHashWin() {
    // The hash was created on the provider, so it is destroyed before the provider is closed;
    // Initialize keeps the same order.
    traits_.reset();
    DestroyHash();
    CloseProvider();
}

void CCvCryptoHashWin::DestroyHash() noexcept {
    if (hash_ != nullptr) api_->DestroyHash(hash_);
    hash_ = nullptr;
}

void CCvCryptoHashWin::CloseProvider() noexcept {
    if (algorithm_ != nullptr) api_->CloseAlgorithmProvider(algorithm_, 0);
    algorithm_ = nullptr;
}

std::uint32_t CCvCryptoHashWin::AlgorithmId() const noexcept { return traits_ ? traits_->AlgorithmId() : 0; }

const wchar_t* CCvCryptoHashWin::AlgorithmName() const noexcept {
    return traits_ ? traits_->AlgorithmName() : L"";
}

std::uint32_t CCvCryptoHashWin::Initialize(std::uint32_t algorithmId) noexcept {
    // Both refusals come before any member changes, so a bad id leaves a working object as it was.
    if (algorithmId == 0) return kCvInvalidArgument;
    if (algorithmId > 3) return kCvNotSupported;
    traits_ = MakeTraits(algorithmId);
    if (!traits_) {
        CORE_LOG(4, L"Failed to create hash traits.");
        return kCvNoMemory;
    }
    DestroyHash();
    CloseProvider();
    const std::uint32_t opened =
        Translate(api_->OpenAlgorithmProvider(&algorithm_, traits_->AlgorithmName(), nullptr, 0));
    if (opened != kCvSuccess) {
        algorithm_ = nullptr;
        return opened;
    }
    used_ = false;
    return CreateHash(nullptr, 0);
}

std::uint32_t CCvCryptoHashWin::GetDigestSize(std::uint32_t* size) const noexcept {
    if (!traits_) return kCvNoMemory;
    if (size == nullptr) return kCvInvalidArgument;
    *size = traits_->DigestSize();
    return kCvSuccess;
}

std::uint32_t CCvCryptoHashWin::GetHashBlockLength(std::uint32_t* length) const noexcept {
    if (algorithm_ == nullptr) return kCvNotReady;
    if (length == nullptr) return kCvInvalidArgument;
    // The property is read into a local, so the caller's length stays untouched when the query
    // fails.
    std::uint32_t value = 0;
    std::uint32_t written = 0;
    const std::uint32_t result =
        Translate(api_->GetProperty(algorithm_, platform::kBCryptHashBlockLength,
                                    reinterpret_cast<std::uint8_t*>(&value), sizeof(value), &written, 0));
    if (result == kCvSuccess) *length = value;
    return result;
}

std::uint32_t CCvCryptoHashWin::Hash(const std::uint8_t* input, std::uint32_t length, std::uint8_t* output) noexcept {
    if (algorithm_ == nullptr || hash_ == nullptr) return kCvNotReady;
    // A null pointer and a zero length must come together: (null, 0) is the empty message, while
    // (null, 5) and (pointer, 0) are refused.
    if ((input == nullptr && length != 0) || (input != nullptr && length == 0) || output == nullptr)
        return kCvInvalidArgument;
    if (used_ && !Reset()) return kCvNoMemory;
    const std::uint32_t updated = Update(input, length);
    if (updated != kCvSuccess) return updated;
    return Final(output);
}

std::uint32_t CCvCryptoHashWin::Update(const std::uint8_t* input, std::uint32_t length) noexcept {
    if (algorithm_ == nullptr || hash_ == nullptr) return kCvNotReady;
    if ((input != nullptr && length == 0) || (input == nullptr && length != 0)) return kCvInvalidArgument;
    const std::uint32_t result = Translate(api_->HashData(hash_, input, length, 0));
    // Set only on success, and also for the empty message, which lets Final return the digest of
    // no data.
    if (result == kCvSuccess) used_ = true;
    return result;
}

std::uint32_t CCvCryptoHashWin::Final(std::uint8_t* output) noexcept {
    if (!used_) return kCvNotReady;
    if (output == nullptr || !traits_) return kCvInvalidArgument;
    const std::uint32_t result = Translate(api_->FinishHash(hash_, output, traits_->DigestSize(), 0));
    // A finished CNG hash takes no more data, so a new one is made. The digest's own result is
    // returned even if this fails; hash_ is then null and the next Update reports kCvNotReady.
    Reset();
    return result;
}

bool CCvCryptoHashWin::Reset() noexcept {
    DestroyHash();
    used_ = false;
    // No secret is passed, so a key given earlier to CreateHash does not carry over to the next
    // hash.
    return CreateHash(nullptr, 0) == kCvSuccess;
}

std::uint32_t CCvCryptoHashWin::CreateHash(const std::uint8_t* secret, std::uint32_t secretLength) noexcept {
    if (algorithm_ == nullptr) return kCvNotReady;
    DestroyHash();
    const std::uint32_t result =
        Translate(api_->CreateHash(algorithm_, &hash_, nullptr, 0, secret, secretLength, 0));
    if (result != kCvSuccess) hash_ = nullptr;
    return result;
}

// Ends the running hash, as Final does: after one Update, a first call succeeds and a second
// returns kCvNotReady.
std::uint32_t CCvCryptoHashWin::GetDigest(std::uint8_t* output) noexcept {
    if (!traits_) return kCvNotReady;
    return Final(output);
}

}  // namespace CvCryptoLib
