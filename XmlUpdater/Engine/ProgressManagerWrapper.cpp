/*
 * Stores the host's sink and, through a runtime cast, a second pointer to the same object, so that
 * end reports carrying extra text reach only a sink that implements the extended interface.
 */
#include "XmlUpdater/Engine/ProgressManagerWrapper.h"

#include "XmlUpdater/Engine/XmlUpdaterLog.h"

namespace XMLUpdater::v3 {

void progress_manager_wrapper::initialize(std::shared_ptr<progress_manager> sink) {
    // Returns before either pointer is touched, so an earlier sink stays in use.
    if (!sink) return;
    sink_ = std::move(sink);
    extended_ = std::dynamic_pointer_cast<progress_manager_ex>(sink_);
    if (!extended_) {
        XMLUPDATER_LOG(3, L"progress_manager_wrapper", L"XMLUpdater::v3::progress_manager_wrapper::initialize",
                       L"No progress_manager_ex instance.Progress information on DownloadEx will not be reported.");
    }
}

void progress_manager_wrapper::end(const std::wstring& downloadId, int code, std::uint32_t systemError,
                                   const std::wstring& extra) {
    if (extended_ && !downloadId.empty()) extended_->end(downloadId, code, systemError, extra);
}

}  // namespace XMLUpdater::v3
