/*
 * Decides what to do with a bundle file by comparing it with the installed bundles of the same
 * name and publisher, then drives the package manager accordingly. Install reads the file's
 * identity first, and from there a bundle is staged, provisioned and added, updated, or only
 * provisioned. System preparation takes a separate path that runs a provisioning command through
 * PowerShell. Results are integer codes with 0 for success, and the public Install and Remove turn
 * the exceptions they catch into kBadArguments. The collaborators are shared members that live as
 * long as the installer.
 */
#include "InstallCore/src/AppxInstaller/AppxInstaller.h"

#include "InstallCore/src/AppxInstaller/AppxBundleInfoProvider.h"
#include "InstallCore/src/AppxInstaller/AppxInstallerExtAPIs.h"
#include "InstallCore/src/AppxInstaller/AutoSideloadingEnabler.h"
#include "InstallCore/src/AppxInstaller/HResultError.h"
#include "InstallCore/src/AppxInstaller/MtaApartment.h"
#include "InstallCore/src/AppxInstaller/PackageManagerWrapper.h"
#include "InstallCore/src/AppxInstaller/PowerShellLauncher.h"
#include "Integration/core_log.h"
#include "XmlUpdater/Engine/FileUtils.h"
#include "platform/core/LastError.h"
#include "platform/identity/Identity.h"
#include "platform/process/ProcessInfo.h"
#include "platform/text/AsciiText.h"
#include "platform/text/TextEncoding.h"

#include <algorithm>
#include <exception>
#include <filesystem>

namespace InstallCore {
namespace {

constexpr std::int32_t kNotEnoughMemory = 14;

// Folds ASCII letters only, which is enough for comparing an extension with ".appx".
std::wstring Lowered(std::wstring text) {
    platform::FoldAsciiInPlace(text);
    return text;
}

// Inside single quotes PowerShell reads two quotes as one literal quote, so C:\it's becomes
// C:\it''s and the quoted text does not end early.
std::wstring DoubledQuotes(const std::wstring& path) {
    std::wstring out;
    for (wchar_t c : path) {
        out.push_back(c);
        if (c == L'\'') out.push_back(L'\'');
    }
    return out;
}

}  // namespace

AppxInstaller::AppxInstaller() : AppxInstaller(nullptr, nullptr, nullptr) {}

// The defaults are made directly, so overriding CreatePackageManager or CreateExtApis does not
// change these members; a virtual call from a constructor would not reach a derived override
// anyway. A test replaces them through the arguments.
AppxInstaller::AppxInstaller(std::shared_ptr<PackageManagerWrapper> packageManager,
                             std::shared_ptr<AppxInstallerExtAPIs> extApis,
                             std::shared_ptr<AppxBundleInfoProvider> bundleReader)
    : packageManager_(packageManager ? std::move(packageManager) : std::make_shared<PackageManagerWrapper>()),
      extApis_(extApis ? std::move(extApis) : std::make_shared<AppxInstallerExtAPIs>()),
      bundleReader_(bundleReader ? std::move(bundleReader) : std::make_shared<AppxBundleInfoProvider>()) {}

// Members go in reverse order; the side-loading switch, last, puts the policy back.
AppxInstaller::~AppxInstaller() {
    bundleReader_.reset();
    extApis_.reset();
    packageManager_.reset();
    powerShell_.reset();
    sideloading_.reset();
}

std::shared_ptr<AutoSideloadingEnabler> AppxInstaller::CreateSideloadingEnabler() {
    return std::make_shared<AutoSideloadingEnabler>();
}
std::shared_ptr<PowerShellLauncher> AppxInstaller::CreatePowerShellLauncher() {
    return std::make_shared<PowerShellLauncher>();
}
std::shared_ptr<PackageManagerWrapper> AppxInstaller::CreatePackageManager() {
    return std::make_shared<PackageManagerWrapper>();
}
std::shared_ptr<AppxInstallerExtAPIs> AppxInstaller::CreateExtApis() { return std::make_shared<AppxInstallerExtAPIs>(); }

bool AppxInstaller::ParsePackageVersion(const std::wstring& text, platform::appx::PackageVersion& version) {
    std::vector<std::wstring> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find(L'.', start);
        // For the last piece dot is npos, and the huge length is cut by substr to the rest of the
        // text.
        pieces.push_back(text.substr(start, dot - start));
        if (dot == std::wstring::npos) break;
        start = dot + 1;
    }
    // Checked before version is written, so a false return leaves the caller's value alone.
    if (pieces.size() < 3) return false;
    std::uint16_t parts[4] = {};
    for (std::size_t i = 0; i < 4 && i < pieces.size(); ++i) {
        parts[i] = static_cast<std::uint16_t>(std::stoi(pieces[i]) & 0xFFFF);
    }
    version = {parts[0], parts[1], parts[2], parts[3]};
    return true;
}

std::wstring AppxInstaller::FormatPackageVersion(const platform::appx::PackageVersion& version) {
    return platform::Utf8ToWide(version.Text());
}

// The dependencies become one comma-separated list of quoted paths, which PowerShell reads as an
// array: a.appx and b.appx give 'a.appx','b.appx'.
std::wstring AppxInstaller::ProvisionCommand(const std::wstring& packagePath,
                                             const std::vector<std::wstring>& dependencies) {
    std::wstring list;
    for (const std::wstring& dependency : dependencies) {
        if (!list.empty()) list += L",";
        list += L"'" + DoubledQuotes(dependency) + L"'";
    }
    return L"Add-AppxProvisionedPackage -Online -PackagePath '" + DoubledQuotes(packagePath) +
           L"' -DependencyPackagePath " + list + L" -SkipLicense";
}

// The two flags set how strict the filter is. CollectDependencyUris passes false for both, so
// "X.APPX" is skipped and a folder named "x.appx" would be listed. DeployIntoImage passes true for
// both, so the first is listed and the second is not. Subfolders are not searched in either case.
std::vector<std::wstring> AppxInstaller::ListDependencyFiles(const std::wstring& folder, bool anyCase,
                                                             bool filesOnly) {
    std::vector<std::wstring> files;
    const std::filesystem::path native = XMLUpdater::v3::ToFileSystemPath(folder);
    // This constructor overload throws when the folder cannot be opened; the exception travels up
    // to the handlers in Install or UpdateExistingPackage.
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(native)) {
        const std::wstring extension = platform::Utf8ToWide(entry.path().extension().string());
        if ((anyCase ? Lowered(extension) : extension) != L".appx") continue;
        if (filesOnly && !entry.is_regular_file()) continue;
        files.push_back(platform::Utf8ToWide(entry.path().string()));
    }
    // Name order: the folder's own order depends on the file system and says nothing about the packages.
    std::sort(files.begin(), files.end());
    return files;
}

// The outer shell of an install: it rejects an empty path and turns exceptions from InstallBody
// into kBadArguments, so a caller cannot tell a thrown failure from a bad path except by the log.
// Codes that InstallBody returns pass through unchanged.
std::int32_t AppxInstaller::Install(const std::wstring& path, const std::wstring& dependencyFolder,
                                    bool systemPreparation) {
    CORE_LOG(6, L"Run Appx install");
    if (path.empty()) {
        CORE_LOG(4, L"Package URI is empty.");
        return kBadArguments;
    }
    try {
        return InstallBody(path, dependencyFolder, systemPreparation);
    } catch (const HResultError& error) {
        // The handlers run from specific to general: filesystem_error derives from std::exception,
        // so placing the general one first would hide it.
        CORE_LOG(4, L"Install error. Exception: %ls", error.Message().c_str());
    } catch (const std::filesystem::filesystem_error& error) {
        CORE_LOG(4, L"File system error. Exception: %hs", error.what());
    } catch (const std::exception& error) {
        CORE_LOG(4, L"Program error. Exception: %hs", error.what());
    }
    CORE_LOG(4, L"Failed to execute appx install, wrong input paramters.");
    return kBadArguments;
}

std::int32_t AppxInstaller::InstallBody(const std::wstring& path, const std::wstring& dependencyFolder,
                                        bool systemPreparation) {
    // A named object, so the apartment lasts until this function returns and covers the package
    // manager calls below. An unnamed temporary would end on this very line.
    const MtaApartment apartment;
    // Leaves before the bundle's identity is read, so the image path makes no version comparison.
    if (systemPreparation) return DeployIntoImage(path, dependencyFolder);

    BundleIdentity identity;
    // Name and publisher are the search key below, so neither may be empty. The family name is
    // checked later, on the paths that provision by it.
    if (!ReadBundleIdentity(path, identity) || identity.Name.empty() || identity.Publisher.empty()) {
        CORE_LOG(4, L"Failed to parse URI: %ls for app info.", path.c_str());
        return kBadArguments;
    }
    const auto installed =
        packageManager_->FindPackages(identity.Name, identity.Publisher, platform::appx::kPackageTypeBundle);
    if (installed.empty()) {
        CORE_LOG(6, L"There is no installed packages of %ls, we will install new one with package famile name %ls",
                 identity.Name.c_str(), identity.FamilyName.c_str());
        if (identity.FamilyName.empty()) {
            CORE_LOG(4, L"Package family name is empty.");
            return kBadArguments;
        }
        if (!dependencyFolder.empty()) CORE_LOG(1, L"Package Dependencies URI: %ls", dependencyFolder.c_str());
        CORE_LOG(1, L"Staging UWP package.");
        CORE_LOG(1, L"Package URI: %ls", path.c_str());
        CORE_LOG(1, L"Family Name: %ls", identity.FamilyName.c_str());
        // Stages and provisions for all users first; the bundle is added for the current user only
        // once both have succeeded. If adding then fails, its code is returned and the
        // provisioning stays in place.
        std::int32_t code = StageAndProvisionPackage(path, identity.FamilyName, dependencyFolder);
        if (code != 0) {
            CORE_LOG(4, L"Failed stage_and_provision_package");
            return code;
        }
        CORE_LOG(1, L"Adding package for curent user. ");
        code = packageManager_->Add(path);
        if (code != 0) {
            CORE_LOG(4, L"Failed AddPackageAsync");
            return code;
        }
        CORE_LOG(6, L"Appx install completed.");
        return 0;
    }
    // Of several installed bundles of one name and publisher, the highest version is the one compared.
    const auto compared = std::max_element(installed.begin(), installed.end(), [](const auto& a, const auto& b) {
        return a.identity.version < b.identity.version;
    });
    // The list is not empty here, so the iterator from max_element can be dereferenced. It points
    // into installed, which must outlive this reference.
    const platform::appx::PackageVersion& installedVersion = compared->identity.version;
    if (installedVersion < identity.Version) {
        CORE_LOG(6, L"For package %ls, found older version. Update to new version: package family name: %ls, version: %ls",
                 identity.Name.c_str(), identity.FamilyName.c_str(), FormatPackageVersion(identity.Version).c_str());
        return UpdateExistingPackage(path, identity, dependencyFolder);
    }
    if (identity.Version < installedVersion) {
        CORE_LOG(6, L"For package %ls higher bundle found, version: %ls. We will provision this version for all users.",
                 identity.Name.c_str(), FormatPackageVersion(installedVersion).c_str());
        // Uses the installed bundle's own family name, since that bundle and not the file is being
        // provisioned.
        return packageManager_->Provision(platform::Utf8ToWide(compared->identity.FamilyName()));
    }
    return ProvisionIfStaged(path, identity);
}

// Shared by the fresh install and the update. The dependency folder is listed first, so a folder
// that cannot be opened throws before anything is staged, and a staging failure returns before
// provisioning.
std::int32_t AppxInstaller::StageAndProvisionPackage(const std::wstring& path, const std::wstring& familyName,
                                                     const std::wstring& dependencyFolder) {
    const std::vector<std::wstring> dependencies = CollectDependencyUris(dependencyFolder);
    CORE_LOG(1, L"Staging package. ");
    // A null pointer means no folder was named. A named folder without matching files still passes
    // a pointer, to an empty list.
    const std::int32_t code = packageManager_->Stage(path, dependencyFolder.empty() ? nullptr : &dependencies);
    if (code != 0) return code;
    CORE_LOG(1, L"Provision package for all users. ");
    return packageManager_->Provision(familyName);
}

// Stages and provisions the newer bundle for all users, then updates it for the current user
// unless the process runs in session 0. It has handlers of its own, so a failure here is logged as
// an update error and does not reach those in Install.
std::int32_t AppxInstaller::UpdateExistingPackage(const std::wstring& path, const BundleIdentity& identity,
                                                  const std::wstring& dependencyFolder) {
    CORE_LOG(6, L"Run Appx update");
    if (path.empty()) {
        CORE_LOG(4, L"Package URI is empty.");
        return kBadArguments;
    }
    if (identity.FamilyName.empty()) {
        CORE_LOG(4, L"Package family name is empty.");
        return kBadArguments;
    }
    try {
        const MtaApartment apartment;
        if (!dependencyFolder.empty()) CORE_LOG(1, L"Package Dependencies URI: %ls", dependencyFolder.c_str());
        CORE_LOG(1, L"Package URI: %ls", path.c_str());
        const std::int32_t code = StageAndProvisionPackage(path, identity.FamilyName, dependencyFolder);
        if (code != 0) {
            CORE_LOG(4, L"Failed stage_and_provisin_package");
            return code;
        }
        // In session 0 the work ends with provisioning, and no update for the current user is
        // tried.
        if (IsLocalSystemContext()) {
            CORE_LOG(6, L"Appx update completed.");
            return 0;
        }
        return UpdateForCurrentUser(path, dependencyFolder, identity);
    } catch (const HResultError& error) {
        CORE_LOG(4, L"Update error. Exception: %ls", error.Message().c_str());
    } catch (const std::filesystem::filesystem_error& error) {
        CORE_LOG(4, L"File system error. Exception: %hs", error.what());
    } catch (const std::exception& error) {
        CORE_LOG(4, L"Program error. Exception: %hs", error.what());
    }
    CORE_LOG(4, L"Failed to execute appx update, wrong input paramters.");
    return kBadArguments;
}

// Runs after StageAndProvisionPackage has succeeded, so what is left is the current user's copy. A
// missing SID is an error here, while a failed update is only logged.
std::int32_t AppxInstaller::UpdateForCurrentUser(const std::wstring& path, const std::wstring& dependencyFolder,
                                                 const BundleIdentity& identity) {
    const std::vector<std::wstring> dependencies = CollectDependencyUris(dependencyFolder);
    CORE_LOG(1, L"Updating package. ");
    std::wstring sid;
    if (GetCurrentUserSid(sid) != 0 || sid.empty()) {
        CORE_LOG(4, L"Failed to get sid for current user.");
        return kFunctionFailed;
    }
    // The full name is that of the bundle in the file, so a match means this user already has this
    // bundle and there is nothing to update.
    if (IsInstalledForUser(identity.FullName, sid)) return 0;
    const std::int32_t code = packageManager_->Update(path, dependencyFolder.empty() ? nullptr : &dependencies);
    // The code is logged and dropped: from here on the result is 0, so success does not prove that
    // the user's copy was updated.
    if (code != 0) {
        CORE_LOG(6, L"UpdatePackageAsync failed for current user, error: %ld. Most likely new bundle already in installed state. This could be timing issue. We will ignore this error.",
                 static_cast<long>(code));
    }
    return 0;
}

// Handles a file whose version equals the highest installed one. If the current user already has
// it, nothing is done; otherwise it is provisioned for all users.
std::int32_t AppxInstaller::ProvisionIfStaged(const std::wstring& path, const BundleIdentity& identity) {
    std::wstring sid;
    const std::wstring version = FormatPackageVersion(identity.Version);
    // Unlike in UpdateForCurrentUser, a missing SID does not stop the work: the code falls through
    // and provisions, as if the bundle were not installed for this user.
    if (GetCurrentUserSid(sid) != 0 || sid.empty()) {
        CORE_LOG(4, L"Failed to get sid for current user.");
    } else if (IsInstalledForUser(identity.FullName, sid)) {
        CORE_LOG(6, L"Bundle %ls for package %ls already installed, No higher installed version found, we will skip UWP update.",
                 version.c_str(), path.c_str());
        return 0;
    }
    CORE_LOG(6, L"Bundle %ls for package %ls is staged, we will provision it for all users.", version.c_str(),
             path.c_str());
    return packageManager_->Provision(identity.FamilyName);
}

// Deprovisions the family, looks up its bundles and removes them, in that order, stopping at the
// first code that is not 0. A failure in a later step does not undo an earlier one, so a family
// may end up deprovisioned but still installed. The early returns also skip the closing log line.
std::int32_t AppxInstaller::Remove(const std::wstring& familyName) {
    CORE_LOG(6, L"Run Appx remove");
    std::int32_t result = 0;
    try {
        const MtaApartment apartment;
        if (familyName.empty()) {
            result = kBadArguments;
        } else {
            std::int32_t code = packageManager_->Deprovision(familyName);
            if (code != 0) {
                CORE_LOG(4, L"Failed DeprovisionPackageForAllUsersAsync. Error: 0x%08X.", static_cast<std::uint32_t>(code));
                return code;
            }
            std::vector<std::wstring> bundles;
            code = packageManager_->FindBundles(familyName, bundles);
            if (code != 0) {
                CORE_LOG(4, L"No bundle packages were found. Error: 0x%08X", static_cast<std::uint32_t>(code));
                return code;
            }
            code = packageManager_->Remove(bundles);
            if (code != 0) {
                CORE_LOG(4, L"Failed RemovePackageAsync. Error: 0x%08X", static_cast<std::uint32_t>(code));
                return code;
            }
        }
    } catch (const HResultError& error) {
        CORE_LOG(4, L"Remove error. Exception: %ls", error.Message().c_str());
        result = kBadArguments;
    } catch (const std::exception& error) {
        CORE_LOG(4, L"Program error. Exception: %hs", error.what());
        result = kBadArguments;
    }
    CORE_LOG(6, L"Appx Remove completed, result: 0x%08X", static_cast<std::uint32_t>(result));
    return result;
}

// Whatever the reader's reason for failing, the caller gets kBadArguments; the detail is only in
// the log. The log lines after a successful read show the values just stored in info.
std::int32_t AppxInstaller::GetBundleManifestInfo(const std::wstring& path, AppxBundleManifestInfo& info) {
    CORE_LOG(6, L"Run Appx get bundle Manifest info.");
    CORE_LOG(1, L"Package URI: %ls", path.c_str());
    if (!bundleReader_->GetBundleInfo(path, info)) {
        CORE_LOG(4, L"Failed to get appx bundle manifest info, uri is: %ls", path.c_str());
        return kBadArguments;
    }
    CORE_LOG(1, L"Package full name: %ls\n", info.FullName().c_str());
    CORE_LOG(1, L"Package name: %ls\n", info.Name().c_str());
    CORE_LOG(1, L"Package family name: %ls\n", info.FamilyName().c_str());
    CORE_LOG(1, L"Publisher: %ls\n", info.Publisher().c_str());
    CORE_LOG(1, L"Package version: %ls\n", info.Version().c_str());
    return 0;
}

// Turns the reader's texts into a BundleIdentity with a version that can be compared. The fields
// are filled one by one, so after a false return the identity may be half set and must not be
// used.
bool AppxInstaller::ReadBundleIdentity(const std::wstring& path, BundleIdentity& identity) {
    if (path.empty()) {
        CORE_LOG(4, L"Package URI is empty.");
        return false;
    }
    // Clears values from an earlier use, so a failed read cannot leave an old identity behind.
    identity = BundleIdentity();
    AppxBundleManifestInfo info;
    if (!bundleReader_->GetBundleInfo(path, info)) {
        CORE_LOG(4, L"Failed to get appx bundle manifest info, uri is: %ls", path.c_str());
        return false;
    }
    identity.Name = info.Name();
    identity.FamilyName = info.FamilyName();
    identity.Publisher = info.Publisher();
    if (!ParsePackageVersion(info.Version(), identity.Version)) {
        CORE_LOG(4, L"Failed to get package version of uri: %ls.", path.c_str());
        return false;
    }
    identity.FullName = info.FullName();
    return true;
}

// Takes session 0 as the sign of a system context and does not look at the account. If the session
// cannot be found the answer is false, and UpdateExistingPackage goes on to the current user's
// update.
bool AppxInstaller::IsLocalSystemContext() {
    std::uint32_t session = 0;
    if (!extApis_->ProcessIdToSessionId(platform::CurrentProcessId(), session)) {
        CORE_LOG(4, L"ProcessIdToSessionId failed. Error:%ld", static_cast<long>(platform::GetLastError()));
        return false;
    }
    if (session == 0) {
        CORE_LOG(1, L"Running in local system context.");
        return true;
    }
    CORE_LOG(1, L"Not running in local system context.");
    return false;
}

bool AppxInstaller::IsInstalledForUser(const std::wstring& fullName, const std::wstring& sid) {
    for (const auto& user : packageManager_->GetInstallState(fullName)) {
        // Both the state and the user must match: a bundle that is only staged for this user, or
        // installed for somebody else, does not count. The SIDs are compared as exact text, in the
        // form GetCurrentUserSid produces.
        if (user.installState == platform::appx::kInstallStateInstalled &&
            platform::Utf8ToWide(user.userSecurityId) == sid) {
            CORE_LOG(1, L"Package (full name): %ls, is installed for user: %ls", fullName.c_str(), sid.c_str());
            return true;
        }
    }
    return false;
}

std::vector<std::wstring> AppxInstaller::CollectDependencyUris(const std::wstring& folder) {
    std::vector<std::wstring> uris;
    // No folder named means no dependencies and no error. DeployIntoImage does not come through
    // here and treats an empty folder as a failure.
    if (folder.empty()) return uris;
    for (std::wstring& file : ListDependencyFiles(folder, false, false)) {
        CORE_LOG(1, L"Added: %ls, as dependency", file.c_str());
        uris.push_back(std::move(file));
    }
    return uris;
}

// Asks for the token user twice, first for the size and then for the data, and converts the SID to
// text. Returns 0 on success and an error code otherwise.
std::int32_t AppxInstaller::GetCurrentUserSid(std::wstring& sid) {
    platform::DWORD needed = 0;
    // With no buffer the expected answer is "insufficient buffer", with the size stored in needed.
    // Any other answer means the size cannot be relied on.
    if (platform::GetProcessTokenUser(nullptr, 0, &needed) != platform::ERROR_INSUFFICIENT_BUFFER) {
        return static_cast<std::int32_t>(platform::GetLastError());
    }
    std::vector<std::uint8_t> buffer;
    try {
        // Turning bad_alloc into a code lets callers treat it like any other missing SID, so
        // ProvisionIfStaged can still provision. Left alone, the exception would end the whole
        // install.
        buffer.resize(needed);
    } catch (const std::bad_alloc&) {
        return kNotEnoughMemory;
    }
    const platform::DWORD status = platform::GetProcessTokenUser(buffer.data(), needed, &needed);
    if (status != platform::ERROR_SUCCESS) return static_cast<std::int32_t>(status);
    if (!platform::ConvertSidToStringSid(buffer.data(), buffer.size(), sid)) {
        return static_cast<std::int32_t>(platform::GetLastError());
    }
    return 0;
}

// Switches side-loading on, builds the command from the package and its dependency files, and runs
// it. A launcher that fails gives kNotReady, while a command that ran and failed gives its own
// exit code.
std::int32_t AppxInstaller::DeployIntoImage(const std::wstring& path, const std::wstring& dependencyFolder) {
    // Kept in a member rather than a local, so the switch outlives this function and is let go by
    // the destructor, after the PowerShell launcher.
    sideloading_ = CreateSideloadingEnabler();
    const platform::LSTATUS enabled = sideloading_->Enable();
    if (enabled != platform::ERROR_SUCCESS) {
        CORE_LOG(4, L"Failed to enable APPX side-loading. Error: %d", static_cast<int>(enabled));
        return static_cast<std::int32_t>(enabled);
    }
    // An empty folder text names no folder: listing it raises, as for any folder that cannot be opened.
    if (dependencyFolder.empty()) {
        throw std::filesystem::filesystem_error("dependency folder is empty",
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    }
    // The folder is listed after side-loading is on; if listing throws, the destructor still
    // releases the switch.
    const std::wstring command = ProvisionCommand(path, ListDependencyFiles(dependencyFolder, true, true));
    powerShell_ = CreatePowerShellLauncher();
    std::uint32_t exitCode = 0;
    std::wstring output;
    if (!powerShell_->Run(command, exitCode, output)) {
        CORE_LOG(4, L"Failed to deploy APPX into OS image. Error: %ls", output.c_str());
        return kNotReady;
    }
    if (exitCode != 0) {
        CORE_LOG(4, L"Deployment of APPX into OS image appears to be unsuccessful. Exit code: %u (0x%X08). Error:\n%ls",
                 exitCode, exitCode, output.c_str());
        return static_cast<std::int32_t>(exitCode);
    }
    return 0;
}

}  // namespace InstallCore
