#pragma once
// A package (or bundle) file read through libzip from a descriptor the caller checked: entries by name, local
// and central headers checked against each other, every entry a regular file under a plain relative name.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace platform::appx {

// The entry name as a path: percent escapes decoded, '/' separated parts that are neither empty, "." nor "..",
// no leading '/', no '\', ':' or control characters. Nothing for any other name.
std::optional<std::string> DecodeEntryName(std::string_view raw);

class AppxPackageFile {
public:
    ~AppxPackageFile();
    AppxPackageFile(const AppxPackageFile&) = delete;
    AppxPackageFile& operator=(const AppxPackageFile&) = delete;

    // Opens a duplicate of `descriptor` (the caller keeps its own). Nothing, with `why`, when the file is not a
    // consistent zip, or an entry is not a regular file with a plain name, or two entries share a name.
    static std::unique_ptr<AppxPackageFile> Open(int descriptor, std::string& why);

    std::size_t EntryCount() const noexcept { return entries_.size(); }
    // Decoded entry names in index order.
    const std::string& Name(std::size_t index) const { return entries_[index].name; }
    std::uint64_t Size(std::size_t index) const { return entries_[index].size; }
    std::optional<std::size_t> Find(std::string_view name) const;

    // The whole content of an entry of at most `maxSize` bytes.
    std::optional<std::vector<std::uint8_t>> ReadWhole(std::size_t index, std::size_t maxSize);

    // Hands the uncompressed content to `sink` in pieces of at most `pieceSize` bytes, each piece full but the
    // last. False when the entry cannot be read whole (its CRC included) or the sink answers false.
    bool Stream(std::size_t index, std::size_t pieceSize,
                const std::function<bool(std::span<const std::uint8_t>)>& sink);

private:
    struct Entry {
        std::string name;
        std::uint64_t size = 0;
    };
    explicit AppxPackageFile(zip* archive) : archive_(archive) {}

    zip* archive_;
    std::vector<Entry> entries_;
};

}  // namespace platform::appx
