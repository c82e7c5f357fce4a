#pragma once

#include "XmlUpdater/Engine/ProgressManager.h"

#include <cstdint>
#include <memory>
#include <string>

namespace XMLUpdater::v3 {

// Holds the host's download progress sink and, when the sink is also the extended kind, that view of it.
class progress_manager_wrapper {
public:
    // An empty sink changes nothing.
    void initialize(std::shared_ptr<progress_manager> sink);

    // Forwards to the extended view when there is one and the download has an id.
    void end(const std::wstring& downloadId, int code, std::uint32_t systemError, const std::wstring& extra);

    const std::shared_ptr<progress_manager>& sink() const { return sink_; }
    const std::shared_ptr<progress_manager_ex>& extended() const { return extended_; }

private:
    std::shared_ptr<progress_manager> sink_;
    std::shared_ptr<progress_manager_ex> extended_;
};

}  // namespace XMLUpdater::v3
