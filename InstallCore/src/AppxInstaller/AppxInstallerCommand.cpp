/*
 * Runs one app-package action from an update script: reads the attributes, expands variables in
 * them, and passes install, update or uninstall to the front object. For install and update the
 * package path is first resolved to a file that exists, and a missing family name is read from
 * that bundle. Failures are reported to the notify sink if there is one, and the sink can ask for
 * an install to be repeated.
 */
#include "InstallCore/src/AppxInstaller/AppxInstallerCommand.h"

#include "InstallCore/src/AppxInstaller/AppxInstaller.h"
#include "InstallCore/src/AppxInstaller/AppxInstallerWrapper.h"
#include "InstallCore/src/AppxInstaller/WinSystemAPI.h"
#include "InstallCore/src/InstallEngine/CommandUtils.h"
#include "InstallCore/src/InstallEngine/InternalCommandFactory.h"
#include "Integration/core_log.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"

#include "platform/text/AsciiText.h"


namespace InstallCore {
namespace {

constexpr const wchar_t* kName = L"INSTALL_APPX";

std::wstring Lowered(std::wstring text) {
    platform::FoldAsciiInPlace(text);
    return text;
}

}  // namespace

// A null system or front gets the default object. A null notify is kept as it is, so each use has
// to check it.
AppxInstallerCommand::AppxInstallerCommand(std::shared_ptr<InstallEngineNotify> notify,
                                           std::shared_ptr<WinSystemAPI> system,
                                           std::shared_ptr<AppxInstallerWrapper> front)
    : notify_(std::move(notify)),
      system_(system ? std::move(system) : std::make_shared<WinSystemAPI>()),
      front_(front ? std::move(front) : std::make_shared<AppxInstallerWrapper>()) {}

std::unique_ptr<XMLUpdater::v3::ICommand> AppxInstallerCommand::Create() {
    return InternalCommandFactory::CreateWithNotify<AppxInstallerCommand, XMLUpdater::v3::ICommand>();
}

bool AppxInstallerCommand::Execute(XMLUpdater::v3::AttributeTable& attributes,
                                   XMLUpdater::v3::CSubstitutionManager* substitutor,
                                   std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender>) {
    using CommandUtils::Attribute;
    if (substitutor == nullptr) {
        CORE_LOG(4, L"invalid substitutor");
        return false;
    }
    std::wstring action = Attribute(attributes, L"Action");
    std::wstring packageUri = Attribute(attributes, L"PackageUri");
    std::wstring familyName = Attribute(attributes, L"PackageFamilyName");
    std::wstring dependencyFolder = Attribute(attributes, L"PackageDependencyUri");
    std::wstring ignoreError = Attribute(attributes, L"IgnoreError");
    std::wstring sysPrep = Attribute(attributes, L"SysPrep");
    // Checked before expansion, so this catches an absent or empty attribute. An action that
    // expands to nothing is refused later, in Dispatch, as a wrong action.
    if (action.empty()) {
        CORE_LOG(4, L"Unable to read input paramters of %ls command", kName);
        return false;
    }
    // The list holds pointers, so the texts are expanded in place. This has to come before the two
    // flags are parsed, because they may be variables too.
    for (std::wstring* value : {&action, &packageUri, &familyName, &dependencyFolder, &ignoreError, &sysPrep}) {
        substitutor->Substitute(*value);
    }
    const bool systemPreparation = CommandUtils::ParseBoolAttribute(sysPrep, false);
    const bool ok = Dispatch(action, packageUri, familyName, dependencyFolder, systemPreparation);
    // IgnoreError turns a failed action into success, but the sink has already been told by then.
    // The early returns above are not covered by it.
    return ok || CommandUtils::ParseBoolAttribute(ignoreError, false);
}

// The action is matched without regard to ASCII case. Only install and update resolve the package;
// uninstall needs no file and uses the family name exactly as given, even when it is empty.
bool AppxInstallerCommand::Dispatch(const std::wstring& action, const std::wstring& packageUri,
                                    const std::wstring& familyName, const std::wstring& dependencyFolder,
                                    bool systemPreparation) {
    if (familyName.empty()) CORE_LOG(6, L"Empty packageFamilyName, continue, will try to get from pacakge uri.");
    const std::wstring lowered = Lowered(action);
    std::wstring resolved;
    std::wstring family = familyName;
    if (lowered == L"install" || lowered == L"update") {
        if (packageUri.empty()) {
            CORE_LOG(4, L"Empty packageUri");
            return false;
        }
        if (!ResolvePackageUri(packageUri, resolved) || resolved.empty()) {
            CORE_LOG(4, L"Failed to resolve %ls.", packageUri.c_str());
            return false;
        }
        // A family name from the script wins and is not compared with the bundle's own; the file
        // is opened only when none was given.
        if (family.empty() && (!ReadFamilyName(resolved, family) || family.empty())) {
            CORE_LOG(4, L"Failed to resolve package family name.");
            return false;
        }
    }
    if (lowered == L"install") {
        // The installer decides whether to try again; a bound keeps a sink that always says yes from looping for
        // ever.
        for (int attempt = 1;; ++attempt) {
            const std::int32_t code = front_->Install(resolved, dependencyFolder, systemPreparation);
            // Without a sink nobody can ask for a retry, so the first result is final.
            if (!notify_) return code == 0;
            if (code == 0) {
                notify_->OnAppxInstalled(family);
                return true;
            }
            // The sink is asked before the bound is checked. With a bound of 3, a sink that keeps
            // saying yes would be asked three times, and the third yes would still end in failure.
            if (!notify_->OnErrorRetry(kErrorSourceAppPackage, code)) return false;
            if (attempt >= kMaxInstallAttempts) {
                CORE_LOG(4, L"Giving up the app-package install after %d attempts", attempt);
                return false;
            }
        }
    }
    if (lowered == L"update") return Report(front_->Update(resolved, dependencyFolder));
    if (lowered == L"uninstall") return Report(front_->Remove(familyName));
    CORE_LOG(4, L"Wrong action: %ls", action.c_str());
    return false;
}

bool AppxInstallerCommand::Report(std::int32_t code) {
    if (code != 0 && notify_) notify_->OnError(kErrorSourceAppPackage, code);
    return code == 0;
}

bool AppxInstallerCommand::ResolvePackageUri(const std::wstring& uri, std::wstring& resolved) {
    CORE_LOG(6, L"uri from cmd: '%ls'.", uri.c_str());
    const std::size_t split = uri.find_last_of(L"/\\");
    if (uri.empty() || split == std::wstring::npos) {
        CORE_LOG(4, L"'%ls' is not a path.", uri.c_str());
        return false;
    }
    FindData found;
    std::uint32_t error = 0;
    if (!system_->FindFirstFileW(uri, found, error)) {
        CORE_LOG(4, L"FindFirstFile failed for path '%ls'.  Error - %lu", uri.c_str(), static_cast<unsigned long>(error));
        return false;
    }
    resolved = uri.substr(0, split + 1) + found.fileName;
    CORE_LOG(6, L"resolved uri: '%ls'.", resolved.c_str());
    return true;
}

bool AppxInstallerCommand::ReadFamilyName(const std::wstring& path, std::wstring& familyName) {
    // A separate installer with default members, used for this one read; it does not share state
    // with front_.
    AppxInstaller installer;
    AppxBundleManifestInfo info;
    const std::int32_t code = installer.GetBundleManifestInfo(path, info);
    if (code != 0) {
        CORE_LOG(4, L"Faild to initialize AppxBundleManifestInfo, error: %ld.", static_cast<long>(code));
        return false;
    }
    familyName = info.FamilyName();
    CORE_LOG(6, L"Package family name from uri: %ls.", familyName.c_str());
    return true;
}

}  // namespace InstallCore
