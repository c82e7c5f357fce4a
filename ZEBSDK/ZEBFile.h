#pragma once

#include "platform/core/LargeBuffer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Orlix::Internal::v2 {

// A name inside an archive: UTF-16LE text in the data block (not aligned), length in UTF-16 code units.
struct ZEBNameKey {
    const std::uint8_t* text = nullptr;
    std::uint16_t length = 0;

    char16_t At(std::size_t index) const noexcept {
        return static_cast<char16_t>(text[2 * index] | (text[2 * index + 1] << 8));
    }
    std::wstring ToWide() const;
};

// Folds ASCII A-Z only, whatever the locale: "Ärger" and "ärger" stay two names.
constexpr char16_t FoldZebUnit(char16_t unit) noexcept {
    return (unit >= u'A' && unit <= u'Z') ? static_cast<char16_t>(unit + (u'a' - u'A')) : unit;
}

struct ZEBNameHash {
    std::size_t operator()(const ZEBNameKey& key) const noexcept;
};
struct ZEBNameEqual {
    bool operator()(const ZEBNameKey& left, const ZEBNameKey& right) const noexcept;
};

struct ZEBStringValue {
    const std::uint8_t* text = nullptr;  // UTF-16LE
    std::uint32_t length = 0;            // code units
};
struct ZEBFileValue {
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;  // bytes
};

using ZEBStringMap = std::unordered_map<ZEBNameKey, ZEBStringValue, ZEBNameHash, ZEBNameEqual>;
using ZEBFileMap = std::unordered_map<ZEBNameKey, ZEBFileValue, ZEBNameHash, ZEBNameEqual>;

// The in-memory archive. Every entry points into memory the archive owns, so entries stay valid while the
// archive lives (a move carries the buffers with it). No lock: loaded on one thread, read afterwards.
class ZEBFile {
public:
    ZEBFile() = default;
    ZEBFile(ZEBFile&& other) noexcept;
    ZEBFile& operator=(ZEBFile&& other) noexcept;
    ZEBFile(const ZEBFile&) = delete;
    ZEBFile& operator=(const ZEBFile&) = delete;
    virtual ~ZEBFile();

    // Copies the value into `value`; false when missing or the archive has no strings.
    virtual bool GetString(const std::wstring& name, std::wstring& value) const;
    // The entry's bytes inside the archive (no copy); false when missing or the archive has no files.
    virtual bool GetFile(const std::wstring& name, const std::uint8_t*& data, std::uint32_t& size) const;

    ZEBStringMap::const_iterator StringsBegin() const { return StringsBeginImpl(); }
    ZEBFileMap::const_iterator FilesBegin() const { return FilesBeginImpl(); }
    virtual ZEBStringMap::const_iterator StringsBeginImpl() const;
    virtual ZEBFileMap::const_iterator FilesBeginImpl() const;
    ZEBStringMap::const_iterator StringsEnd() const { return StringsEndImpl(); }
    ZEBFileMap::const_iterator FilesEnd() const { return FilesEndImpl(); }
    virtual ZEBStringMap::const_iterator StringsEndImpl() const;
    virtual ZEBFileMap::const_iterator FilesEndImpl() const;

    virtual std::uint16_t GetVersion() const;
    virtual std::uint32_t GetDataSize() const;
    virtual std::size_t GetStringCount() const;
    virtual std::size_t GetFileCount() const;
    virtual const std::uint8_t* GetData() const;

    virtual void MoveAssign(ZEBFile& other) noexcept;
    virtual void Reset() noexcept;
    virtual void Swap(ZEBFile& other) noexcept;
    virtual void Close() noexcept;

private:
    friend class ZEBFileBuilder;

    ZEBStringMap strings_;
    ZEBFileMap files_;
    // The memory the data block lies in: for a compressed archive the whole unpacked content, whose record
    // tables precede the block, so that it is decoded once and never copied.
    platform::LargeBuffer storage_;
    const std::uint8_t* data_ = nullptr;
    std::uint32_t dataSize_ = 0;
    std::uint16_t version_ = 0;
    // Decoded BCJ2 entries live in buffers of their own, never over the data block.
    std::vector<std::unique_ptr<std::uint8_t[]>> decoded_;
};

// Loads the archive at `path` (signature checked with the built-in key). On success only, moves it into
// `target` and returns true; on any failure logs why, returns false and leaves `target` as it was.
bool LoadZEBFile(std::wstring path, ZEBFile& target);

}  // namespace Orlix::Internal::v2
