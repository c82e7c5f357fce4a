/*
 * Finds, loads and starts the test hook library that the registry configures, and registers that
 * loader with the engine. The settings are read once and serve twice: they name the library and
 * are then handed to it as its start arguments. A hook is returned only after its Initialize
 * succeeded; otherwise the result is null and the library is unloaded again.
 */
#include "XmlUpdater/TestHook/RegistryTestHook.h"

#include "XmlUpdater/Engine/Hound.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/TestHook/HoundRegConfig.h"
#include "XmlUpdater/TestHook/InternalBase.h"
#include "platform/core/LastError.h"
#include "platform/core/Win32Error.h"
#include "platform/loading/LibraryLoading.h"
#include "platform/text/TextEncoding.h"

#include <exception>

namespace XMLUpdater::v3 {
namespace {
constexpr const wchar_t* kFunction = L"XMLUpdater::v3::InternalImpl::GetInstance";
}  // namespace

std::unique_ptr<CInternalInterface> LoadRegistryTestHook() {
    const std::map<std::wstring, std::wstring> arguments = CHoundRegConfig::GetArgsMap();
    const auto path = arguments.find(kHoundPathValue);
    // Having no path value is the normal state without a hook, so nothing is logged. The name is
    // compared exactly, including case.
    if (path == arguments.end()) return nullptr;
    // Only an absolute path is loaded: a bare name must not be looked up anywhere.
    if (path->second.empty() || (path->second.front() != L'/' && path->second.front() != L'\\')) {
        XMLUPDATER_LOG(1, L"Hound", kFunction, L"Failed to load library %s. Error 0x%08X", path->second.c_str(),
                       static_cast<unsigned>(platform::ERROR_INVALID_PARAMETER));
        return nullptr;
    }
    platform::ModuleHandle module = platform::LoadLibraryExW(path->second.c_str(), 0);
    if (module == nullptr) {
        XMLUPDATER_LOG(1, L"Hound", kFunction, L"Failed to load library %s. Error 0x%08X", path->second.c_str(),
                       static_cast<unsigned>(platform::GetLastError()));
        return nullptr;
    }
    auto dispatcher = reinterpret_cast<HookDispatcher>(platform::GetProcAddress(module, "Dispatcher"));
    auto controller = reinterpret_cast<HookController>(platform::GetProcAddress(module, "Controller"));
    if (dispatcher == nullptr || controller == nullptr) {
        // No object owns the module yet, so it has to be released by hand.
        platform::FreeLibrary(module);
        return nullptr;
    }
    // Optional: without this export the answers are copied but not handed back.
    auto release = reinterpret_cast<HookRelease>(platform::GetProcAddress(module, "Release"));
    std::unique_ptr<CInternalInterface> hook;
    // If creation throws, no InternalBase destructor runs, so each handler frees the module
    // itself. Once the object exists it is the owner, and another FreeLibrary would be one too
    // many.
    try {
        hook = std::make_unique<InternalBase>(module, dispatcher, controller, release);
    } catch (const std::exception& error) {
        platform::FreeLibrary(module);
        XMLUPDATER_LOG(1, L"Hound", kFunction, L"Failed to create internal object. Error %S", error.what());
        return nullptr;
    } catch (...) {
        platform::FreeLibrary(module);
        XMLUPDATER_LOG(1, L"Hound", kFunction, L"Failed to create internal object. Unknown Error");
        return nullptr;
    }
    // Returning null here destroys the hook, and its destructor unloads the library.
    if (!hook->Initialize(platform::WideToUtf8(CHoundRegConfig::ArgumentsText(arguments)))) return nullptr;
    return hook;
}

void EnableRegistryTestHook() {
    // Only stores the function; the registry is not read and no library is loaded at this point.
    Hound::SetLoader(&LoadRegistryTestHook);
}

}  // namespace XMLUpdater::v3
