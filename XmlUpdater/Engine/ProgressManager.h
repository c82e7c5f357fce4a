#pragma once

#include <cstdint>
#include <string>

namespace XMLUpdater::v3 {

// The host's download progress sink; the download id and extra text are what the script gave the download.
class progress_manager {
public:
    virtual ~progress_manager() = default;
    virtual void start(const std::wstring& downloadId, const std::wstring& extra) = 0;
    virtual void progress(const std::wstring& downloadId, const std::wstring& extra, std::uint64_t totalBytes,
                          std::uint64_t bytesSoFar, std::uint64_t chunkBytes) = 0;
    virtual void end(const std::wstring& downloadId, int code, std::uint32_t systemError) = 0;
};

// The extended sink that cache-aware downloads report their end to.
class progress_manager_ex : public progress_manager {
public:
    using progress_manager::end;
    virtual void end(const std::wstring& downloadId, int code, std::uint32_t systemError,
                     const std::wstring& extra) = 0;
};

}  // namespace XMLUpdater::v3
