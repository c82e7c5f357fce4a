/*
 * Signs and verifies hashed messages with ECDSA keys through the CNG call table, and converts
 * between raw key bytes and CNG key blobs. Initialize comes first, since it sets the traits that
 * give the sizes, magics and blob types, opens the provider, drops old keys and starts the hash.
 * Keys are then imported, HashData collects the message, and Sign or Verify takes the digest from
 * the hash object, which ends that message. GenerateKeyPair stands apart: it hands raw keys to the
 * caller and leaves the imported ones alone.
 */
#include "cv-av-sig-lib/CvCryptoLib/CCvCryptoSignWin.h"

#include "cv-av-sig-lib/CvCryptoLib/CWinError.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace CvCryptoLib {
namespace {

// IsPublicBlobMagic treats the odd-numbered magics as public blobs and the even-numbered ones as
// private blobs, which decides the blob layout.
constexpr std::uint32_t kMagicEcs1 = 0x31534345u;
constexpr std::uint32_t kMagicEcs2 = 0x32534345u;
constexpr std::uint32_t kMagicEcs3 = 0x33534345u;
constexpr std::uint32_t kMagicEcs4 = 0x34534345u;
constexpr std::uint32_t kMagicEcs5 = 0x35534345u;
constexpr std::uint32_t kMagicEcs6 = 0x36534345u;

std::uint32_t Translate(platform::BCryptStatus status) noexcept { return CWinError(status).Result(); }

// Key material does not outlive its buffer.
void Wipe(std::uint8_t* bytes, std::size_t size) noexcept {
    // Writes through a volatile pointer cannot be dropped as dead stores, which the compiler could
    // do with a plain memset on a buffer about to be freed.
    volatile std::uint8_t* p = bytes;
    for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}
void Wipe(std::vector<std::uint8_t>& bytes) noexcept { Wipe(bytes.data(), bytes.size()); }

}  // namespace

// A null hash is accepted here, but Initialize, HashData, Sign and Verify then return kCvNotReady.
// A null table is replaced by a default one for this object only; the hash object keeps its own.
CCvCryptoSignWin::CCvCryptoSignWin(std::unique_ptr<CCvCryptoHashWin> hash, std::shared_ptr<platform::BCryptAPI> api)
    : hash_(std::move(hash)), api_(std::move(api)) {
    if (!api_) api_ = std::make_shared<platform::BCryptAPI>();
}

CCvCryptoSignWin::~CCvCryptoSignWin() {
    hash_.reset();
    traits_.reset();
    DestroyKeys();
    if (algorithm_ != nullptr) api_->CloseAlgorithmProvider(algorithm_, 0);
}

// The handles are nulled after release, so Initialize and the destructor can both call this
// without destroying a key twice.
void CCvCryptoSignWin::DestroyKeys() noexcept {
    if (publicKey_ != nullptr) api_->DestroyKey(publicKey_);
    if (privateKey_ != nullptr) api_->DestroyKey(privateKey_);
    publicKey_ = nullptr;
    privateKey_ = nullptr;
}

std::uint32_t CCvCryptoSignWin::Initialize() noexcept {
    try {
        traits_ = std::make_unique<CvCryptoSignWinTraits_ECDSA_P256>();
    } catch (const std::bad_alloc&) {
        return kCvNoMemory;
    }
    if (algorithm_ != nullptr) api_->CloseAlgorithmProvider(algorithm_, 0);
    algorithm_ = nullptr;
    const std::uint32_t opened =
        Translate(api_->OpenAlgorithmProvider(&algorithm_, traits_->AlgorithmName(), nullptr, 0));
    if (opened != kCvSuccess) {
        algorithm_ = nullptr;
        return opened;
    }
    DestroyKeys();
    // By now the traits and the provider are in place, so keys can still be generated or imported
    // without a hash object, although this call reports kCvNotReady.
    if (!hash_) return kCvNotReady;
    const std::uint32_t hashId = traits_->GetHashAlgorithm();
    if (hashId == 0) return kCvInvalidArgument;
    return hash_->Initialize(hashId);
}

std::uint32_t CCvCryptoSignWin::AlgorithmId() const noexcept { return traits_ ? traits_->AlgorithmId() : 0; }

const wchar_t* CCvCryptoSignWin::AlgorithmName() const noexcept {
    return traits_ ? traits_->AlgorithmName() : L"";
}

std::uint32_t CCvCryptoSignWin::ImportKey(const std::uint8_t* key, std::uint32_t length, bool isPublic) noexcept {
    // BuildKeyBlob copies as many bytes as the traits dictate and never sees the length, so this
    // check is what keeps it from reading past the caller's buffer. It also ensures that traits_
    // is set before it is used below.
    const std::uint32_t checked = CheckKeyBuffer(key, length, isPublic);
    if (checked != kCvSuccess) return checked;
    std::vector<std::uint8_t> blob;
    const std::uint32_t built =
        BuildKeyBlob(isPublic ? traits_->PublicBlobMagic() : traits_->PrivateBlobMagic(), key, blob);
    if (built != kCvSuccess) return built;
    platform::BCRYPT_KEY_HANDLE imported = nullptr;
    const std::uint32_t result =
        ImportKeyPair(isPublic ? traits_->PublicBlobType() : traits_->PrivateBlobType(), blob, &imported);
    // The blob holds a copy of the key, so it is wiped before the result is looked at, on success
    // and failure alike.
    Wipe(blob);
    platform::BCRYPT_KEY_HANDLE& slot = isPublic ? publicKey_ : privateKey_;
    // The old key goes even if the import failed, and the slot is then null: Sign or Verify
    // reports kCvNotReady instead of working with the previous key. A failure before this point
    // keeps the old key.
    if (slot != nullptr) api_->DestroyKey(slot);
    slot = result == kCvSuccess ? imported : nullptr;
    return result;
}

std::uint32_t CCvCryptoSignWin::ImportPublicKey(const std::uint8_t* key, std::uint32_t length) noexcept {
    // A buffer of the wrong size leaves the key and the hashed data as they were.
    const std::uint32_t checked = CheckKeyBuffer(key, length, true);
    if (checked != kCvSuccess) return checked;
    const std::uint32_t result = ImportKey(key, length, true);
    // A new key starts a new message.
    if (hash_ && traits_) hash_->Initialize(traits_->GetHashAlgorithm());
    return result;
}

// Unlike ImportPublicKey, this does not restart the hash, so data hashed before the import still
// belongs to the next message.
std::uint32_t CCvCryptoSignWin::ImportPrivateKey(const std::uint8_t* key, std::uint32_t length) noexcept {
    return ImportKey(key, length, false);
}

std::uint32_t CCvCryptoSignWin::HashData(const std::uint8_t* data, std::uint32_t length) noexcept {
    if (!traits_ || !hash_) return kCvNotReady;
    // Stricter than the hash's own Update, which takes a null input of length 0. An empty message
    // therefore never marks the hash as used, and Sign or Verify after it returns kCvNotReady.
    if (data == nullptr || length == 0) return kCvInvalidArgument;
    return hash_->Update(data, length);
}

std::uint32_t CCvCryptoSignWin::GetSignatureSize(std::uint32_t* size) const noexcept {
    if (!traits_) return kCvNotReady;
    if (size == nullptr) return kCvInvalidArgument;
    *size = traits_->SignatureSize();
    return kCvSuccess;
}

std::uint32_t CCvCryptoSignWin::GetPublicKeySize(std::uint32_t* size) const noexcept { return GetKeySize(size, true); }

std::uint32_t CCvCryptoSignWin::GetPrivateKeySize(std::uint32_t* size) const noexcept {
    return GetKeySize(size, false);
}

std::uint32_t CCvCryptoSignWin::Sign(std::uint8_t* output, std::uint32_t length) noexcept {
    if (!traits_ || privateKey_ == nullptr || !hash_) return kCvNotReady;
    // The length must match exactly, and it is checked before GetDigest so that a wrong buffer
    // does not cost the caller the hashed data.
    if (output == nullptr || length != traits_->SignatureSize()) return kCvInvalidArgument;
    std::uint32_t digestSize = 0;
    if (hash_->GetDigestSize(&digestSize) != kCvSuccess) return kCvNotReady;
    std::vector<std::uint8_t> digest(digestSize);
    // This ends the message even if signing fails afterwards. Another signature needs the data
    // passed to HashData again.
    const std::uint32_t finished = hash_->GetDigest(digest.data());
    if (finished != kCvSuccess) return finished;
    std::uint32_t written = 0;
    const std::uint32_t result =
        Translate(api_->SignHash(privateKey_, nullptr, digest.data(), digestSize, output, length, &written, 0));
    Wipe(digest);
    return result;
}

// Follows the same steps as Sign, with the public key. There is no separate yes or no: the outcome
// is the translated provider status. The digest is used up here too, so checking a second
// signature over the same data means hashing it again.
std::uint32_t CCvCryptoSignWin::Verify(const std::uint8_t* signature, std::uint32_t length) noexcept {
    if (!traits_ || publicKey_ == nullptr || !hash_) return kCvNotReady;
    if (signature == nullptr || length != traits_->SignatureSize()) return kCvInvalidArgument;
    std::uint32_t digestSize = 0;
    if (hash_->GetDigestSize(&digestSize) != kCvSuccess) return kCvNotReady;
    std::vector<std::uint8_t> digest(digestSize);
    const std::uint32_t finished = hash_->GetDigest(digest.data());
    if (finished != kCvSuccess) return finished;
    const std::uint32_t result =
        Translate(api_->VerifySignature(publicKey_, nullptr, digest.data(), digestSize, signature, length, 0));
    Wipe(digest);
    return result;
}

std::uint32_t CCvCryptoSignWin::GenerateKeyPair(std::uint8_t* publicKey, std::uint32_t publicLength,
                                                std::uint8_t* privateKey, std::uint32_t privateLength) noexcept {
    if (algorithm_ == nullptr) return kCvNotReady;
    // Both output buffers are checked before a key is made, because the copies below trust their
    // lengths to equal the extracted sizes.
    std::uint32_t checked = CheckKeyBuffer(publicKey, publicLength, true);
    if (checked == kCvSuccess) checked = CheckKeyBuffer(privateKey, privateLength, false);
    if (checked != kCvSuccess) return checked;
    platform::BCRYPT_KEY_HANDLE key = nullptr;
    std::uint32_t result = Translate(api_->GenerateKeyPair(algorithm_, &key, traits_->KeyBits(), 0));
    // CNG does not let a generated key be used or exported until it is finalized.
    if (result == kCvSuccess) result = Translate(api_->FinalizeKeyPair(key, 0));
    std::vector<std::uint8_t> publicBlob;
    std::vector<std::uint8_t> privateBlob;
    // With a null key, BuildKeyBlob only allocates a zeroed buffer of the right size; the export
    // fills in the header and the key.
    if (result == kCvSuccess) result = BuildKeyBlob(traits_->PublicBlobMagic(), nullptr, publicBlob);
    if (result == kCvSuccess) result = BuildKeyBlob(traits_->PrivateBlobMagic(), nullptr, privateBlob);
    std::uint32_t written = 0;
    if (result == kCvSuccess)
        result = Translate(api_->ExportKey(key, nullptr, traits_->PublicBlobType(), publicBlob.data(),
                                           static_cast<std::uint32_t>(publicBlob.size()), &written, 0));
    if (result == kCvSuccess)
        result = Translate(api_->ExportKey(key, nullptr, traits_->PrivateBlobType(), privateBlob.data(),
                                           static_cast<std::uint32_t>(privateBlob.size()), &written, 0));
    std::vector<std::uint8_t> raw;
    if (result == kCvSuccess) result = ExtractKeyFromBlob(publicBlob, raw);
    // A later failure leaves publicKey already written, so the two buffers form a pair only when
    // the call returns kCvSuccess.
    if (result == kCvSuccess) std::memcpy(publicKey, raw.data(), publicLength);
    // raw is reused for the private key, and the cleanup from here on runs whatever the result.
    // Wiping an empty vector does nothing.
    Wipe(raw);
    if (result == kCvSuccess) result = ExtractKeyFromBlob(privateBlob, raw);
    if (result == kCvSuccess) std::memcpy(privateKey, raw.data(), privateLength);
    Wipe(raw);
    Wipe(publicBlob);
    Wipe(privateBlob);
    if (key != nullptr) api_->DestroyKey(key);
    return result;
}

std::uint32_t CCvCryptoSignWin::CheckKeyBuffer(const std::uint8_t* key, std::uint32_t length,
                                               bool isPublic) const noexcept {
    if (!traits_) return kCvNotReady;
    std::uint32_t expected = 0;
    GetKeySize(&expected, isPublic);
    if (key == nullptr || length == 0 || length != expected) return kCvInvalidArgument;
    return kCvSuccess;
}

std::uint32_t CCvCryptoSignWin::GetKeySize(std::uint32_t* size, bool isPublic) const noexcept {
    if (!traits_) return kCvNotReady;
    if (size == nullptr) return kCvInvalidArgument;
    *size = isPublic ? 2 * traits_->KeySize() : traits_->KeySize();
    return kCvSuccess;
}

std::uint32_t CCvCryptoSignWin::IsPublicBlobMagic(std::uint32_t magic, bool* isPublic) const noexcept {
    if (isPublic == nullptr) return kCvInvalidArgument;
    switch (magic) {
        case kMagicEcs1:
        case kMagicEcs3:
        case kMagicEcs5: *isPublic = true; return kCvSuccess;
        case kMagicEcs2:
        case kMagicEcs4:
        case kMagicEcs6: *isPublic = false; return kCvSuccess;
        default: return kCvInvalidArgument;
    }
}

std::uint32_t CCvCryptoSignWin::BuildKeyBlob(std::uint32_t magic, const std::uint8_t* key,
                                             std::vector<std::uint8_t>& blob) const noexcept {
    if (!traits_) return kCvNotReady;
    bool isPublic = false;
    const std::uint32_t kind = IsPublicBlobMagic(magic, &isPublic);
    if (kind != kCvSuccess) return kind;
    const std::uint32_t keySize = traits_->KeySize();
    try {
        // The layout is a 4-byte magic, a 4-byte key size, the two public coordinates and, for a
        // private blob, the private number. With a KeySize of 32 the blob is 8 + 64 = 72 bytes if
        // public and 8 + 96 = 104 if private.
        blob.assign(8 + (isPublic ? 2 : 3) * keySize, 0);
    } catch (const std::bad_alloc&) {
        return kCvNoMemory;
    }
    if (key != nullptr) {
        std::memcpy(blob.data(), &magic, 4);
        std::memcpy(blob.data() + 4, &keySize, 4);
        if (isPublic) {
            std::memcpy(blob.data() + 8, key, 2 * keySize);
        } else {
            // The caller supplies only the private number, so the coordinates before it stay zero.
            // With a KeySize of 32 it is written at offset 72.
            std::memcpy(blob.data() + 8 + 2 * keySize, key, keySize);
        }
    }
    return kCvSuccess;
}

std::uint32_t CCvCryptoSignWin::ExtractKeyFromBlob(const std::vector<std::uint8_t>& blob,
                                                   std::vector<std::uint8_t>& key) const noexcept {
    if (blob.size() < 8) return kCvInvalidArgument;
    if (!traits_) return kCvNotReady;
    std::uint32_t magic = 0;
    std::memcpy(&magic, blob.data(), 4);
    bool isPublic = false;
    const std::uint32_t kind = IsPublicBlobMagic(magic, &isPublic);
    if (kind != kCvSuccess) return kind;
    const std::uint32_t keySize = traits_->KeySize();
    // Mirrors BuildKeyBlob, with the size taken from the traits and not from the blob's header.
    // With a KeySize of 32, a public key is bytes 8 to 71 and a private key bytes 72 to 103.
    const std::size_t offset = isPublic ? 8 : 8 + 2 * keySize;
    const std::size_t size = isPublic ? 2 * keySize : keySize;
    // Without this check a short blob would make the iterators below run past its end.
    if (blob.size() < offset + size) return kCvInvalidArgument;
    try {
        key.assign(blob.begin() + static_cast<std::ptrdiff_t>(offset),
                   blob.begin() + static_cast<std::ptrdiff_t>(offset + size));
    } catch (const std::bad_alloc&) {
        return kCvNoMemory;
    }
    return kCvSuccess;
}

std::uint32_t CCvCryptoSignWin::ImportKeyPair(const wchar_t* blobType, const std::vector<std::uint8_t>& blob,
                                              platform::BCRYPT_KEY_HANDLE* key) noexcept {
    return Translate(api_->ImportKeyPair(algorithm_, nullptr, blobType, key, blob.data(),
                                         static_cast<std::uint32_t>(blob.size()), 0));
}

}  // namespace CvCryptoLib
