#pragma once

#include <cstdint>
#include "platform/core/UniqueFd.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace QdxDemo {

struct StoredSetting {
    std::uint32_t kind = 0;  // 1: 64-bit number, 2: UTF-16 text
    std::vector<std::uint8_t> bytes;
    bool operator==(const StoredSetting&) const = default;
};

// The product's settings, kept in one root-only file of the product's data folder and rewritten whole on every
// change. The folder is reached through its descriptor only.
class DemoSettingsStore {
public:
    static constexpr const char* kFileName = "settings.dat";
    static constexpr std::size_t kMaxFileBytes = 16u * 1024u * 1024u;

    // Takes the open data folder; reads what the file holds (a missing file is an empty store). A file that is not
    // a store of ours fails with invalid_argument and is left untouched.
    static std::unique_ptr<DemoSettingsStore> Open(platform::UniqueFd folder, std::error_code& error);

    std::optional<StoredSetting> Get(const std::wstring& name) const;
    // Writes the file before it answers; on failure the store and the file are unchanged.
    bool Set(const std::wstring& name, StoredSetting value, std::error_code& error);
    // false with no_such_file_or_directory when the setting does not exist.
    bool Remove(const std::wstring& name, std::error_code& error);
    std::map<std::wstring, StoredSetting> All() const;

    static std::vector<std::uint8_t> Encode(const std::map<std::wstring, StoredSetting>& settings);
    static bool Decode(const std::vector<std::uint8_t>& content, std::map<std::wstring, StoredSetting>& settings);

private:
    explicit DemoSettingsStore(platform::UniqueFd folder) : folder_(std::move(folder)) {}
    bool Save(const std::map<std::wstring, StoredSetting>& settings, std::error_code& error) const;

    platform::UniqueFd folder_;
    mutable std::mutex mutex_;
    std::map<std::wstring, StoredSetting> settings_;
};

}  // namespace QdxDemo
