#pragma once

#include "InstallCore/src/UpdateCheck/IComm.h"
#include "InstallCore/src/UpdateCheck/ISettings.h"
#include "InstallCore/src/UpdateCheck/UpdateCheckResult.h"
#include "InstallCore/src/UpdateCheck/UpdateParameters.h"

#include <memory>
#include <string>
#include <vector>

namespace InstallCore {

class OSInfo;

// Asks the update-check service which release to install and where its instruction scripts are, and keeps the
// release data that is saved under the product's settings key ("<key>\Update", HKLM 64-bit view) once the
// installation succeeded. Request operations answer an UpdateCheckResult. Request parameters, instruction URLs
// and component versions accumulate over the object's life. Keep the slot order.
class UpdateCheck {
public:
    UpdateCheck();
    // Other transports and stores (tests, other products).
    UpdateCheck(std::shared_ptr<IComm> comm, std::shared_ptr<ISettings> settings);
    virtual ~UpdateCheck();
    UpdateCheck(const UpdateCheck&) = delete;
    UpdateCheck& operator=(const UpdateCheck&) = delete;

    // `key` is the product's key under HKEY_LOCAL_MACHINE; the fresh-install parameters (apps, langid, affid) are
    // saved only when `storeFreshInstallParameters`. Always true.
    virtual bool Init(const std::wstring& key, bool storeFreshInstallParameters);
    virtual int SendUpdateRequest(const std::wstring& affid, const std::wstring& langid, const std::wstring& priority);
    virtual int SendUpdateRequest(bool omitReleaseVersion, const std::wstring& priority);
    // `parameters` must hold apps, langid, affid and installer; the request carries exactly them.
    virtual int SendFreshInstallRequest(const UpdateParameters& parameters);
    // Saves the release settings; a failed save is tried once more.
    virtual bool SaveInstallSettings();
    virtual bool SaveOfflineInstallSettings(const UpdateParameters& parameters);
    virtual bool SaveSwitchSkuSettings(const UpdateParameters& parameters);
    virtual const std::vector<std::wstring>& GetInstructionUrls();
    virtual void GetReleaseNames(std::wstring& releaseName, std::wstring& partnerReleaseName);
    virtual const UpdateParameters& GetComponentVersions();

private:
    int SendRequest(const std::wstring& requestType, const UpdateParameters& parameters);
    bool SaveSettings();
    bool OpenSettings();
    std::wstring StoredValue(const wchar_t* name);

    bool storeFreshInstallParameters_ = false;
    std::shared_ptr<IComm> comm_;
    std::shared_ptr<ISettings> settings_;
    std::wstring settingsKey_;
    UpdateParameters requestParameters_;
    UpdateParameters componentVersions_;
    std::vector<std::wstring> instructionUrls_;
};

}  // namespace InstallCore
