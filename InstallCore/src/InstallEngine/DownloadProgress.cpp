/*
 * Reports script downloads as one rising percentage. start fixes the base and the share of a
 * download, progress adds the finished part of that share to the base and notifies, and end only
 * logs. The last reported percent links the downloads: with shares of 40 and 60, the first runs
 * from 0 to 40, and the second starts at 40 and stands at 70 when half done.
 */
#include "InstallCore/src/InstallEngine/DownloadProgress.h"

#include "Integration/core_log.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/Updater.h"

#include <algorithm>
#include <cwctype>

namespace InstallCore {
namespace {

constexpr std::int32_t kFullPercent = 100;

// The leading decimal number of `text` (blanks and a sign allowed before it) within 0..100; 0 when there is none.
std::int32_t LeadingPercent(const std::wstring& text) {
    std::size_t at = 0;
    while (at < text.size() && std::iswspace(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == L'+' || text[at] == L'-')) negative = text[at++] == L'-';
    std::int64_t value = 0;
    for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
        // Capping at 101 on each digit keeps a long number from overflowing and still marks it as
        // too large: "250" goes 2, 25, 101 and is returned as 100.
        value = std::min<std::int64_t>(value * 10 + (text[at] - L'0'), kFullPercent + 1);
    }
    if (negative) return 0;
    return static_cast<std::int32_t>(std::min<std::int64_t>(value, kFullPercent));
}

}  // namespace

DownloadProgress::DownloadProgress(std::shared_ptr<InstallEngineNotify> notify, XMLUpdater::v3::CUpdater* updater)
    : notify_(std::move(notify)), updater_(updater) {}

void DownloadProgress::start(const std::wstring& downloadId, const std::wstring& extra) {
    CORE_LOG(6, L"Download start: ID=%ls, extra=%ls", downloadId.c_str(), extra.c_str());
    // A negative value means that nothing has been reported yet, so the first band starts at 0.
    base_ = lastReported_ < 0 ? 0 : lastReported_;
    std::wstring expanded = extra;
    if (updater_ != nullptr) {
        if (const auto& substitutor = updater_->GetSubstitutionManager()) substitutor->Substitute(expanded);
    }
    // Text without a leading number gives a share of 0: the percentage then stays at the base
    // throughout this download.
    share_ = LeadingPercent(expanded);
}

void DownloadProgress::progress(const std::wstring& downloadId, const std::wstring& extra, std::uint64_t totalBytes,
                                std::uint64_t bytesSoFar, std::uint64_t) {
    CORE_LOG(1, L"Downloading: ID=%ls, extra=%ls, total_size=%u, total_read=%u", downloadId.c_str(), extra.c_str(),
             static_cast<unsigned>(totalBytes), static_cast<unsigned>(bytesSoFar));
    // With an unknown total there is nothing to divide by, so no percentage is reported.
    if (totalBytes == 0) return;
    // The product fits in 64 bits: the share is at most 100.
    const std::uint64_t band = static_cast<std::uint64_t>(share_) * bytesSoFar / totalBytes;
    const std::int32_t percent =
        static_cast<std::int32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(base_) + band, kFullPercent));
    // Chunks that leave the whole percent unchanged are not passed on, which spares the listener
    // repeated calls.
    if (notify_ && percent != lastReported_) {
        notify_->OnProgress(kStageDownload, percent);
        lastReported_ = percent;
    }
}

void DownloadProgress::end(const std::wstring& downloadId, int code, std::uint32_t systemError) {
    CORE_LOG(6, L"Download end: ID=%ls, status=%d, last_error=%d", downloadId.c_str(), code,
             static_cast<int>(systemError));
}

}  // namespace InstallCore
