#include "InstallCore/src/NamedPipeIPC/ExecuteSafely.h"

#include "Integration/core_log.h"

#include <exception>

namespace InstallCore {

bool ExecuteSafely(const std::function<bool()>& body) {
    try {
        return body();
    } catch (const std::exception& exception) {
        CORE_LOG(4, L"Exception caught during function safe execution: %hs", exception.what());
    } catch (...) {
        CORE_LOG(4, L"Non STD exception caught during function safe execution");
    }
    return false;
}

}  // namespace InstallCore
