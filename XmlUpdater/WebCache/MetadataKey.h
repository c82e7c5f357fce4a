#pragma once

#include <array>
#include <cstdint>

namespace XMLUpdater::v3 {

// The AES-128 key and initialisation vector of the cache metadata files. They come from the machine settings
// HKLM "SOFTWARE\Corvane\XMLUpdater" "WebCacheMetadataKey" and "WebCacheMetadataIV" (REG_BINARY, 16 bytes each,
// writable by root only); a missing or malformed value keeps the built-in default, so files written before the
// setting existed stay readable.
struct MetadataKey {
    static constexpr std::size_t kLength = 16;
    std::array<std::uint8_t, kLength> key{};
    std::array<std::uint8_t, kLength> iv{};

    static MetadataKey BuiltIn();
    static MetadataKey FromMachineSettings();
};

inline constexpr const wchar_t* kMetadataKeyValue = L"WebCacheMetadataKey";
inline constexpr const wchar_t* kMetadataIvValue = L"WebCacheMetadataIV";

}  // namespace XMLUpdater::v3
