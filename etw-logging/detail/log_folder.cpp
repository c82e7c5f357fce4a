#include "etw-logging/detail/log_folder.h"

#include <filesystem>
#include <mutex>

#include "core_tech/path_helpers.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/text/TextEncoding.h"

namespace etw_logging::v1 {
namespace {

std::wstring compute_path() {
    constexpr wchar_t program_data[] = L"%PROGRAMDATA%";
    auto expanded = core_tech::v1::expand_environment_strings(nullptr, program_data, std::size(program_data) - 1);
    // Without the variable the machine layout still knows where ProgramData lies.
    std::filesystem::path base = expanded && !expanded.value().empty()
                                     ? std::filesystem::path(platform::WideToUtf8(expanded.value()))
                                     : platform::MachinePath(platform::MachinePlace::ProgramData);
    return platform::Utf8ToWide((base / "Corvane" / "qdx" / "log").native());
}

}  // namespace

log_folder_record::log_folder_record() : path_(compute_path()) {}

std::wstring log_folder_record::path() const {
    std::shared_lock lock(lock_);
    return path_;
}

void log_folder_record::recompute() {
    std::wstring fresh = compute_path();
    std::unique_lock lock(lock_);
    path_ = std::move(fresh);
}

log_folder_record& log_folder() noexcept {
    static log_folder_record folder;
    return folder;
}

}  // namespace etw_logging::v1
