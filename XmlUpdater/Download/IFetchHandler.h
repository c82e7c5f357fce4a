#pragma once

#include <cstdint>
#include <string>

namespace XMLUpdater::v3 {

// Where the resumable fetcher keeps what it learns: the recorded response values and the body file. Every
// operation may throw.
class IFetchHandler {
public:
    virtual ~IFetchHandler() = default;
    // The recorded text of `key`; empty when there is none.
    virtual std::wstring get(const std::wstring& key) = 0;
    virtual void set(const std::wstring& key, const std::wstring& value) = 0;
    // Saves the recorded values when they changed.
    virtual void flush() = 0;
    // Opens the body file for writing: emptied when `truncate`, appended to otherwise.
    virtual void open(bool truncate) = 0;
    virtual void write(std::uint32_t count, const std::uint8_t* bytes) = 0;
    // The size of the body on disk (0 when there is none).
    virtual std::uint64_t size() = 0;
    virtual void reset() = 0;
    virtual void close() = 0;
};

}  // namespace XMLUpdater::v3
