/*
 * Holds a loaded archive as two hash maps, strings and files, whose keys and values are raw
 * pointers into buffers the same object owns. A lookup turns the wide name into a temporary
 * UTF-16LE key and finds the entry with ASCII case ignored. Moving, resetting and closing all come
 * down to Swap, which exchanges the maps together with the memory they point into.
 */
#include "ZEBSDK/ZEBFile.h"

#include "platform/text/TextEncoding.h"

#include <utility>

namespace Orlix::Internal::v2 {

namespace {

// A lookup name as UTF-16LE bytes; false when its byte length does not fit the format's 16 bits.
bool ToLookupKey(const std::wstring& name, std::vector<std::uint8_t>& bytes, ZEBNameKey& key) {
    // The key only borrows these bytes, so the caller keeps the vector alive and unchanged for as
    // long as it uses the key.
    bytes = platform::WideToUtf16LeBytes(name);
    if (bytes.size() > 0xFFFF) return false;
    key.text = bytes.data();
    key.length = static_cast<std::uint16_t>(bytes.size() / 2);
    return true;
}

}  // namespace

std::wstring ZEBNameKey::ToWide() const {
    return platform::Utf16LeBytesToWide(text, std::size_t{length} * 2);
}

// FNV-1 over folded code units instead of bytes. It must fold exactly as ZEBNameEqual does: if
// "Logo" and "logo" hashed differently, equal names would be missed.
std::size_t ZEBNameHash::operator()(const ZEBNameKey& key) const noexcept {
    std::uint32_t hash = 0x811C9DC5u;
    for (std::size_t i = 0; i < key.length; ++i) {
        hash *= 0x01000193u;
        hash ^= FoldZebUnit(key.At(i));
    }
    return hash;
}

bool ZEBNameEqual::operator()(const ZEBNameKey& left, const ZEBNameKey& right) const noexcept {
    if (left.length != right.length) return false;
    for (std::size_t i = 0; i < left.length; ++i) {
        if (FoldZebUnit(left.At(i)) != FoldZebUnit(right.At(i))) return false;
    }
    return true;
}

ZEBFile::ZEBFile(ZEBFile&& other) noexcept { Swap(other); }

ZEBFile& ZEBFile::operator=(ZEBFile&& other) noexcept {
    MoveAssign(other);
    return *this;
}

ZEBFile::~ZEBFile() = default;

bool ZEBFile::GetString(const std::wstring& name, std::wstring& value) const {
    if (strings_.empty()) return false;
    std::vector<std::uint8_t> bytes;
    ZEBNameKey key;
    if (!ToLookupKey(name, bytes, key)) return false;
    const auto found = strings_.find(key);
    if (found == strings_.end()) return false;
    value = platform::Utf16LeBytesToWide(found->second.text, std::size_t{found->second.length} * 2);
    return true;
}

bool ZEBFile::GetFile(const std::wstring& name, const std::uint8_t*& data, std::uint32_t& size) const {
    if (files_.empty()) return false;
    std::vector<std::uint8_t> bytes;
    ZEBNameKey key;
    if (!ToLookupKey(name, bytes, key)) return false;
    const auto found = files_.find(key);
    if (found == files_.end()) return false;
    data = found->second.data;
    size = found->second.size;
    return true;
}

ZEBStringMap::const_iterator ZEBFile::StringsBeginImpl() const { return strings_.begin(); }
ZEBFileMap::const_iterator ZEBFile::FilesBeginImpl() const { return files_.begin(); }
ZEBStringMap::const_iterator ZEBFile::StringsEndImpl() const { return strings_.end(); }
ZEBFileMap::const_iterator ZEBFile::FilesEndImpl() const { return files_.end(); }

std::uint16_t ZEBFile::GetVersion() const { return version_; }
std::uint32_t ZEBFile::GetDataSize() const { return dataSize_; }
std::size_t ZEBFile::GetStringCount() const { return strings_.size(); }
std::size_t ZEBFile::GetFileCount() const { return files_.size(); }
const std::uint8_t* ZEBFile::GetData() const { return data_; }

// The old content of this object ends up in the temporary and is freed with it, while `other` is
// left empty. Without the self check, assigning to itself would be needless shuffling.
void ZEBFile::MoveAssign(ZEBFile& other) noexcept {
    if (&other == this) return;
    ZEBFile temporary;
    temporary.Swap(other);
    Swap(temporary);
}

void ZEBFile::Reset() noexcept {
    ZEBFile empty;
    Swap(empty);
}

// The maps must change hands together with storage_ and decoded_, since their entries point there;
// left apart, they would dangle once the other object dies.
void ZEBFile::Swap(ZEBFile& other) noexcept {
    strings_.swap(other.strings_);
    files_.swap(other.files_);
    storage_.Swap(other.storage_);
    std::swap(data_, other.data_);
    std::swap(dataSize_, other.dataSize_);
    std::swap(version_, other.version_);
    decoded_.swap(other.decoded_);
}

void ZEBFile::Close() noexcept { Reset(); }

}  // namespace Orlix::Internal::v2
