#pragma once

#include <shared_mutex>
#include <string>

// The one folder where the trace session writes its .etl files: the expanded ProgramData folder followed by
// "Corvane/qdx/log". Computed once, on first use; nothing here creates the folder.
namespace etw_logging::v1 {

class log_folder_record {
public:
    log_folder_record();
    std::wstring path() const;
    // Computes the path again from the current machine layout (tests give each test its own machine root).
    void recompute();

private:
    mutable std::shared_mutex lock_;
    std::wstring path_;
};

log_folder_record& log_folder() noexcept;

}  // namespace etw_logging::v1
