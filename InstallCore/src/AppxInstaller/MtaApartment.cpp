/*
 * Ties COM initialisation of the calling thread to a scope.
 */
#include "InstallCore/src/AppxInstaller/MtaApartment.h"

#include "InstallCore/src/AppxInstaller/HResultError.h"
#include "platform/native/ComApartment.h"

namespace InstallCore {

MtaApartment::MtaApartment() {
    const platform::HRESULT result = platform::CoInitializeEx(nullptr, platform::COINIT_MULTITHREADED);
    // S_FALSE, for a thread already joined, passes and still needs its CoUninitialize; after a
    // throw the destructor does not run.
    if (result < 0) throw HResultError(result, L"Cannot change thread mode after it is set.");
}

MtaApartment::~MtaApartment() { platform::CoUninitialize(); }

}  // namespace InstallCore
