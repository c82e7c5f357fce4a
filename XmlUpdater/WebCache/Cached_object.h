#pragma once

#include "XmlUpdater/WebCache/MetadataKey.h"
#include "XmlUpdater/WebCache/RecordSet.h"
#include "platform/core/UniqueFd.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace XMLUpdater::v3 {

// The progress of a cached download: (entity length or -1, bytes before this chunk, chunk size).
using FetchProgress = std::function<void(std::int64_t total, std::uint64_t offset, std::uint32_t chunk)>;

// One cached download: the body file and its ".skvs" metadata file in a folder, opened through the folder's
// descriptor only. Made by WebCache::open; when it goes, changed records are saved.
class Cached_object {
public:
    // Only the web cache makes cached objects.
    class Key {
        friend class WebCache;
        Key() = default;
    };

    Cached_object(Key, platform::UniqueFd folder, std::wstring folderText, const std::wstring& name, std::wstring host,
                  std::uint16_t port, std::string target, const MetadataKey& material);
    ~Cached_object();
    Cached_object(const Cached_object&) = delete;
    Cached_object& operator=(const Cached_object&) = delete;

    // Brings the body up to date through the resumable fetcher; throws what the fetcher throws.
    void fetch(FetchProgress progress, const std::atomic<bool>& stop);

    SKVS_DAD::RecordSet& Records() noexcept { return records_; }
    int FolderFd() const noexcept { return folder_.Get(); }
    const std::string& BodyName() const noexcept { return bodyName_; }
    const std::string& MetadataName() const noexcept { return metadataName_; }
    // "<folder>/<name>"
    const std::wstring& BodyPath() const noexcept { return bodyPath_; }
    // Writes the records (whole, atomically) when they changed.
    void SaveRecords();
    // Deletes the body and the metadata file (records still held are saved again when the object goes).
    void EraseFiles() noexcept;

private:
    void LoadRecords();

    platform::UniqueFd folder_;
    std::wstring folderText_;
    std::string bodyName_;
    std::string metadataName_;
    std::wstring bodyPath_;
    std::wstring host_;
    std::uint16_t port_ = 0;
    std::string target_;
    SKVS_DAD::RecordSet records_;
    const MetadataKey& material_;
};

}  // namespace XMLUpdater::v3
