#include "QDXInstaller/src/Flows/ResultCodes.h"

#include "InstallCore/src/Utility/Registry/CRegKey.h"
#include "Integration/core_log.h"

#include <utility>

namespace Installer {

std::wstring GetResultName(std::int32_t code) {
    switch (code) {
        case 0: return L"success";
        case 1: return L"success_reboot_required";
        case 2: return L"cancelled";
        case 100: return L"error_setup_general_failure";
        case 101: return L"error_setup_extraction_failed";
        case 102: return L"error_setup_installer_launch_failed";
        case 200: return L"error_presenter_general_failure";
        case 201: return L"error_presenter_unavailable";
        case 202: return L"error_presenter_launch_failed";
        case 203: return L"error_presenter_os_version_not_met";
        case 204: return L"error_presenter_webview_not_found";
        case 205: return L"error_presenter_webview_creation_failed";
        case 206: return L"error_presenter_webview_process_terminated";
        case 300: return L"error_installer_general_failure";
        case 301: return L"error_installer_already_running";
        case 302: return L"error_installer_resource_loading_failed";
        case 303: return L"error_installer_controller_unavailable";
        case 304: return L"error_installer_cache_directory_creation_failed";
        case 400: return L"error_flow_general_failure";
        case 401: return L"error_flow_unavailable";
        case 500: return L"error_preinstallation_failure";
        case 501: return L"error_preinstallation_os_check_failed";
        case 502: return L"error_preinstallation_os_not_supported";
        case 503: return L"error_preinstallation_os_bitness_not_supported";
        case 504: return L"error_preinstallation_os_version_not_met";
        case 505: return L"error_preinstallation_overinstalling";
        case 506: return L"error_preinstallation_incompatible_internal_product_detected";
        case 507: return L"error_preinstallation_incompatible_3rd_party_product_detected";
        case 600: return L"error_installation_failure";
        case 601: return L"error_installation_sideloading_disabled";
        case 602: return L"error_installation_product_query_failed";
        case 603: return L"error_installation_product_download_failed";
        case 604: return L"error_installation_product_extraction_failed";
        case 605: return L"error_installation_product_install_failed";
        case 606: return L"error_installation_service_startup_failed";
        case 607: return L"error_installation_appx_deployment_failed";
        case 700: return L"error_overinstallation_failure";
        case 702: return L"error_overinstallation_setting_storage_failed";
        case -1: return L"error_internal";
        default: return std::wstring();
    }
}

std::int32_t MapPresenterExitCode(std::int32_t uiHostExitCode) {
    switch (uiHostExitCode) {
        case 0: return kResultSuccess;
        case 2: return kResultPresenterUnavailable;
        case 3: return kResultPresenterLaunchFailed;
        case 4: return kResultPresenterWebViewNotFound;
        case 5: return kResultPresenterWebViewCreationFailed;
        case 6: return kResultPresenterWebViewProcessTerminated;
        default: return kResultPresenterGeneralFailure;
    }
}

bool WriteOemInstallResult(std::int32_t code) {
    return WriteOemInstallResult(code, nullptr);
}

bool WriteOemInstallResult(std::int32_t code, std::shared_ptr<InstallCore::internal::CRegKeyImpl> registry) {
    CORE_LOG(6, L"Write installation result to OEM registry key: [HKLM\\%ls]\"%ls\"=dword:%d", kOemResultKeyPath,
             kOemResultValueName, static_cast<int>(code));

    InstallCore::CRegKey key(std::move(registry));
    platform::LSTATUS status = key.Create(platform::HKEY_LOCAL_MACHINE, kOemResultKeyPath, nullptr, 0,
                                          platform::KEY_ALL_ACCESS | platform::KEY_WOW64_64KEY, nullptr, nullptr);
    if (status != platform::ERROR_SUCCESS) {
        CORE_LOG(6, L"Unable to open OEM registry key: 'HKLM\\%ls'. Error: %d", kOemResultKeyPath,
                 static_cast<int>(status));
        return false;
    }
    // -1 is stored as FFFFFFFF: the value holds the code's 32 bits.
    status = key.SetDWORDValue(kOemResultValueName, static_cast<platform::DWORD>(code));
    if (status != platform::ERROR_SUCCESS) {
        CORE_LOG(6, L"Unable to write installation result to OEM registry. Error: %d", static_cast<int>(status));
        return false;
    }
    return true;
}

}  // namespace Installer
