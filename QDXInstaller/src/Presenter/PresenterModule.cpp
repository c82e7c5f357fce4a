#include "QDXInstaller/src/Presenter/PresenterModule.h"

#include "InstallCore/include/WebView/RunWebViewApp.h"
#include "InstallCore/src/Utility/Security/FileLocker.h"
#include "Integration/core_log.h"
#include "platform/loading/DescriptorModule.h"
#include "platform/text/TextEncoding.h"

#include <memory>
#include <vector>

namespace Presenter {

std::int32_t PresenterModule::Run(const std::filesystem::path& library, InstallCore::IWebViewAppController* controller,
                                  std::int32_t showCommand) {
    const std::wstring path = platform::Utf8ToWide(library.string());
    platform::ModuleHandle module = nullptr;
    std::unique_ptr<InstallCore::FileLocker> locker;
    if (library.is_absolute()) {
        locker = InstallCore::FileLocker::LockAndValidate(path);
        if (locker) {
            platform::DWORD error = 0;
            module = platform::LoadLibraryFromDescriptor(locker->Get(), error);
            if (module == nullptr) CORE_LOG(4, L"Failed to load %ls. Error: %lu", path.c_str(), error);
        }
    }
    if (module == nullptr) {
        CORE_LOG(4, L"WebViewApp module is missing: %ls", path.c_str());
        return kNotLoaded;
    }
    std::int32_t result = kNoEntry;
    const auto entry = reinterpret_cast<InstallCore::RunWebViewAppFunction>(
        platform::GetProcAddress(module, InstallCore::kRunWebViewAppExport));
    if (entry != nullptr) {
        result = entry(controller, showCommand);
        CORE_LOG(6, L"WebViewApp session returned with result: %d", static_cast<int>(result));
    } else {
        CORE_LOG(4, L"Failed to run WebViewApp session");
    }
#if !defined(__SANITIZE_ADDRESS__)
    platform::FreeLibrary(module);
#else
    // Sanitizer builds keep the presenter (and the toolkit it brought) mapped until exit: once unloaded, the leak
    // checker reads their statics as leaks and cannot name their frames. Its descriptor stays open too, so that its
    // number (the name the module is known by) is not given to the next presenter loaded.
    static std::vector<std::unique_ptr<InstallCore::FileLocker>> kept;
    kept.push_back(std::move(locker));
#endif
    return result;
}

}  // namespace Presenter
