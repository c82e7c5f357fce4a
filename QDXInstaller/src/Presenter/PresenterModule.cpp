#include "QDXInstaller/src/Presenter/PresenterModule.h"

#include "InstallCore/include/WebView/RunWebViewApp.h"
#include "InstallCore/src/Utility/Security/FileLocker.h"
#include "Integration/core_log.h"
#include "platform/DescriptorModule.h"
#include "platform/TextEncoding.h"

namespace Presenter {

std::int32_t PresenterModule::Run(const std::filesystem::path& library, InstallCore::IWebViewAppController* controller,
                                  std::int32_t showCommand) {
    const std::wstring path = platform::Utf8ToWide(library.string());
    platform::ModuleHandle module = nullptr;
    if (library.is_absolute()) {
        std::unique_ptr<InstallCore::FileLocker> locker = InstallCore::FileLocker::LockAndValidate(path);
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
    // checker reads their statics as leaks and cannot name their frames.
    static_cast<void>(module);
#endif
    return result;
}

}  // namespace Presenter
