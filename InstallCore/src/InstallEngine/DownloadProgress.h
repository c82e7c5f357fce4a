#pragma once

#include "InstallCore/include/InstallEngine/InstallEngineNotify.h"
#include "XmlUpdater/Engine/ProgressManager.h"

#include <cstdint>
#include <memory>

namespace XMLUpdater::v3 {
class CUpdater;
}

namespace InstallCore {

// Turns the byte counts of script downloads into download-stage percentages: each download covers a band from
// the percent reached so far, as wide as the share its extra text names. One per engine, so the percent reached
// carries over from script to script.
class DownloadProgress : public XMLUpdater::v3::progress_manager {
public:
    // `updater` (may be null) gives the substitution manager of the current run; it outlives this object.
    DownloadProgress(std::shared_ptr<InstallEngineNotify> notify, XMLUpdater::v3::CUpdater* updater);

    void start(const std::wstring& downloadId, const std::wstring& extra) override;
    void progress(const std::wstring& downloadId, const std::wstring& extra, std::uint64_t totalBytes,
                  std::uint64_t bytesSoFar, std::uint64_t chunkBytes) override;
    void end(const std::wstring& downloadId, int code, std::uint32_t systemError) override;

private:
    std::shared_ptr<InstallEngineNotify> notify_;
    XMLUpdater::v3::CUpdater* updater_;
    std::int32_t lastReported_ = -1;
    std::int32_t base_ = 0;
    std::int32_t share_ = 100;
};

}  // namespace InstallCore
