#include "InstallCore/src/Utility/Process/CurrentProcess.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "Integration/core_log.h"
#include "platform/ProcessInfo.h"
#include "platform/TextEncoding.h"

bool get_process_module_name(std::wstring& path) {
    path.clear();
    std::error_code error;
    const std::filesystem::path module = platform::CurrentExecutablePath(error);
    if (error) {
        CORE_LOG(4, L"get_process_module_name failure. Error - 0x%08X", static_cast<unsigned>(error.value()));
    } else {
        path = platform::Utf8ToWide(module.native());
    }
    CORE_LOG(1, L"get_process_module_name got process module name: %ls", path.c_str());
    return !path.empty();
}

void get_process_file_name(std::wstring& name) {
    try {
        std::wstring module;
        if (!get_process_module_name(module)) return;
        const std::size_t slash = module.find_last_of(L'/');
        std::wstring file = slash == std::wstring::npos ? module : module.substr(slash + 1);
        if (!file.empty()) name = std::move(file);
    } catch (const std::exception& e) {
        CORE_LOG(1, L"Failed to get executable name. Exception: %hs", e.what());
    }
}
