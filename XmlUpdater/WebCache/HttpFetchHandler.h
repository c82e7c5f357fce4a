#pragma once

#include "XmlUpdater/Download/IFetchHandler.h"
#include "XmlUpdater/WebCache/Cached_object.h"
#include "platform/core/UniqueFd.h"

#include <cstdint>

namespace XMLUpdater::v3 {

// The fetcher's view of a cached object for one fetch: its records and its body file. When it goes without
// having written, the progress callback still hears once (chunk size 0).
class HttpFetchHandler final : public IFetchHandler {
public:
    HttpFetchHandler(Cached_object& object, FetchProgress progress);
    ~HttpFetchHandler() override;
    HttpFetchHandler(const HttpFetchHandler&) = delete;
    HttpFetchHandler& operator=(const HttpFetchHandler&) = delete;

    std::wstring get(const std::wstring& key) override;
    void set(const std::wstring& key, const std::wstring& value) override;
    void flush() override;
    void open(bool truncate) override;
    void write(std::uint32_t count, const std::uint8_t* bytes) override;
    std::uint64_t size() override;
    void reset() override;
    void close() override;

    std::uint64_t offset() const noexcept { return offset_; }

private:
    std::int64_t EntityLength();

    Cached_object& object_;
    FetchProgress progress_;
    platform::UniqueFd file_;
    std::uint64_t offset_ = 0;
    std::uint64_t writes_ = 0;
    std::int64_t total_ = -1;
};

}  // namespace XMLUpdater::v3
