#include "QDXInstaller/src/Installer/SecureDllSearch.h"

#include "platform/loading/LibraryLoading.h"

namespace Installer {
namespace {

// Constant-initialised, so it is valid before any dynamic initialiser runs.
bool g_secureDllLoading = false;

// Before the default-priority static objects: none of them may load a library from an unrestricted search.
__attribute__((constructor(110))) void RunEnableSecureDllSearch() {
    EnableSecureDllSearch();
}

}  // namespace

bool EnableSecureDllSearch() noexcept {
    g_secureDllLoading = platform::EnableSecureLibrarySearch();
    return g_secureDllLoading;
}

bool IsSecureDllLoadingEnabled() noexcept {
    return g_secureDllLoading;
}

}  // namespace Installer
