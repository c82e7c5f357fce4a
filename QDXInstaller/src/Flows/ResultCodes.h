#pragma once

#include "InstallCore/src/Utility/Registry/CRegKeyImpl.h"

#include <cstdint>
#include <memory>
#include <string>

// Installer result codes: the exit code of `install`, the codes recorded during a flow, the codes derived from
// the UI host's exit code, and the result names telemetry sends with them.
namespace Installer {

inline constexpr std::int32_t kResultSuccess = 0;
inline constexpr std::int32_t kResultSuccessRebootRequired = 1;
inline constexpr std::int32_t kResultCancelled = 2;
inline constexpr std::int32_t kResultSetupGeneralFailure = 100;
inline constexpr std::int32_t kResultSetupExtractionFailed = 101;
inline constexpr std::int32_t kResultSetupInstallerLaunchFailed = 102;
inline constexpr std::int32_t kResultPresenterGeneralFailure = 200;
inline constexpr std::int32_t kResultPresenterUnavailable = 201;
inline constexpr std::int32_t kResultPresenterLaunchFailed = 202;
inline constexpr std::int32_t kResultPresenterOsVersionNotMet = 203;
inline constexpr std::int32_t kResultPresenterWebViewNotFound = 204;
inline constexpr std::int32_t kResultPresenterWebViewCreationFailed = 205;
inline constexpr std::int32_t kResultPresenterWebViewProcessTerminated = 206;
inline constexpr std::int32_t kResultInstallerGeneralFailure = 300;
inline constexpr std::int32_t kResultInstallerAlreadyRunning = 301;
inline constexpr std::int32_t kResultInstallerResourceLoadingFailed = 302;
inline constexpr std::int32_t kResultInstallerControllerUnavailable = 303;
inline constexpr std::int32_t kResultInstallerCacheDirectoryCreationFailed = 304;
inline constexpr std::int32_t kResultFlowGeneralFailure = 400;
inline constexpr std::int32_t kResultFlowUnavailable = 401;
inline constexpr std::int32_t kResultPreinstallationFailure = 500;
inline constexpr std::int32_t kResultPreinstallationOsCheckFailed = 501;
inline constexpr std::int32_t kResultPreinstallationOsNotSupported = 502;
inline constexpr std::int32_t kResultPreinstallationOsBitnessNotSupported = 503;
inline constexpr std::int32_t kResultPreinstallationOsVersionNotMet = 504;
inline constexpr std::int32_t kResultPreinstallationOverinstalling = 505;
inline constexpr std::int32_t kResultPreinstallationIncompatibleInternalProduct = 506;
inline constexpr std::int32_t kResultPreinstallationIncompatibleThirdPartyProduct = 507;
inline constexpr std::int32_t kResultPreinstallationArmKernelTooOld = 508;  // has no name
inline constexpr std::int32_t kResultInstallationFailure = 600;
inline constexpr std::int32_t kResultInstallationSideloadingDisabled = 601;
inline constexpr std::int32_t kResultInstallationProductQueryFailed = 602;
inline constexpr std::int32_t kResultInstallationProductDownloadFailed = 603;
inline constexpr std::int32_t kResultInstallationProductExtractionFailed = 604;
inline constexpr std::int32_t kResultInstallationProductInstallFailed = 605;
inline constexpr std::int32_t kResultInstallationServiceStartupFailed = 606;
inline constexpr std::int32_t kResultInstallationAppxDeploymentFailed = 607;
inline constexpr std::int32_t kResultOverinstallationFailure = 700;
inline constexpr std::int32_t kResultOverinstallationSettingStorageFailed = 702;
inline constexpr std::int32_t kResultInternalError = -1;

// Where factory installations find the final result: HKLM, 64-bit view, REG_DWORD.
inline constexpr wchar_t kOemResultKeyPath[] = L"Software\\Corvane\\QDX\\OEM";
inline constexpr wchar_t kOemResultValueName[] = L"InstallStatus";

// The name of a result code, or an empty text for a code without one.
std::wstring GetResultName(std::int32_t code);

// The installer result for an exit code of the UI host.
std::int32_t MapPresenterExitCode(std::int32_t uiHostExitCode);

// Stores the code as the OEM result value; true when it was written. Failures are logged.
bool WriteOemInstallResult(std::int32_t code);

// The same over a given registry implementation (tests use it to reach the write failure).
bool WriteOemInstallResult(std::int32_t code, std::shared_ptr<InstallCore::internal::CRegKeyImpl> registry);

}  // namespace Installer
