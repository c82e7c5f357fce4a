/*
 * Carries out the store's operations: staging, registering for a user, provisioning, updating,
 * removing and searching. Operations that touch package folders create a Deployer, which opens the
 * apps folder when first needed, verifies each package file, deploys its folder and only then
 * writes its registry record. A bundle is unpacked into a temporary folder and its suitable
 * packages are verified and deployed one by one before the bundle itself. Staging makes a package
 * present on the machine, while registration only adds per-user entries, so it must come second.
 * The work is done synchronously, and Finished turns the resulting code and text into an operation
 * that has already ended.
 */
#include "platform/appx/PackageStore.h"

#include "PackageFolders.h"
#include "PackageRegistry.h"
#include "platform/appx/AppxPackageDigest.h"
#include "platform/files/NoFollowFiles.h"
#include "platform/identity/Identity.h"
#include "platform/process/VerifiedLaunch.h"
#include "platform/time/RandomBytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace platform::appx {
namespace {

constexpr std::int32_t kHResultFromWin32 = static_cast<std::int32_t>(0x80070000);

// Sets the failure bit and the Win32 facility around the low 16 bits of the code:
// ERROR_ACCESS_DENIED, which is 5, becomes 0x80070005. Success stays 0, which callers test for.
std::int32_t HResultFromWin32(LSTATUS status) {
    return status == ERROR_SUCCESS ? 0 : (kHResultFromWin32 | (static_cast<std::int32_t>(status) & 0xFFFF));
}

GUID NewActivityId() {
    GUID id;
    int error = 0;
    GenerateRandomBytes(&id, sizeof(id), error);
    // Marks the random value as a version 4 GUID. The top four bits of Data3 become 4 (0xABCD
    // becomes 0x4BCD), and the top two bits of Data4[0] become binary 10 (0xFF becomes 0xBF).
    id.Data3 = static_cast<std::uint16_t>((id.Data3 & 0x0FFF) | 0x4000);
    id.Data4[0] = static_cast<std::uint8_t>((id.Data4[0] & 0x3F) | 0x80);
    return id;
}

// The status follows from the code alone: 0 is Completed, anything else is Error. The same code
// goes into both the operation and its result, and each call gets a new activity id.
DeploymentOperation Finished(std::int32_t code, std::string text, bool registered = false) {
    DeploymentOperation operation;
    operation.status = code == 0 ? DeploymentStatus::Completed : DeploymentStatus::Error;
    operation.errorCode = code;
    operation.result.extendedErrorCode = code;
    operation.result.errorText = std::move(text);
    operation.result.activityId = NewActivityId();
    operation.result.isRegistered = registered;
    return operation;
}

std::string FamilyOf(const PackageRecord& record) { return record.identity.FamilyName(); }

// The order of the tests decides. A bundle matches only the bundle flag, even if it is also marked
// as a framework, and a framework matches only its own flag. A package with a resource id is found
// by a search for resource packages and by one for main packages.
bool HasType(const PackageRecord& record, std::uint32_t types) {
    if (record.isBundle) return (types & kPackageTypeBundle) != 0;
    if (record.isFramework) return (types & kPackageTypeFramework) != 0;
    if (!record.identity.resourceId.empty()) return (types & (kPackageTypeResource | kPackageTypeMain)) != 0;
    return (types & kPackageTypeMain) != 0;
}

}  // namespace

// Builds a SID from the Unix user id in the S-1-22-1 form that Samba uses for Unix users: id 1000
// gives "S-1-22-1-1000".
std::string CurrentUserSid() { return "S-1-22-1-" + std::to_string(CurrentUserId()); }

// One operation's deployment work: the apps folder it holds open and the records it reads and writes.
class PackageStore::Deployer {
public:
    // Keeps a reference to the options, so a Deployer must not outlive the store that made it. The
    // store's methods create it as a local variable.
    explicit Deployer(const Options& options) : options_(options) {}

    // Opens, checks and deploys one package or bundle; its full name in `fullName`.
    std::int32_t StageOne(const std::filesystem::path& path, bool asFramework,
                          const std::vector<std::string>& dependencies, std::string& fullName, std::string& text) {
        // The deployment steps below use apps_ without checking it, so it has to be open before
        // any of them runs.
        if (!OpenApps(text)) return kErrorInstallFailed;
        std::error_code error;
        // Verification works on this descriptor and not on the path, so a file put at the path
        // later is not the one that was checked. The descriptor stays open until the deployment
        // returns.
        const UniqueFd file = OpenFileToCheck(path, false, error);
        if (!file) {
            text = "cannot open " + path.string() + ": " + error.message();
            return kErrorCannotOpen;
        }
        VerifyResult verified = VerifyPackage(file.Get(), options_.signerTrust, Now());
        if (verified.code != 0) {
            text = path.filename().string() + ": " + verified.text;
            return verified.code;
        }
        // An optional hook that runs between verification and deployment, with the descriptor of
        // the verified file.
        if (options_.afterVerify) options_.afterVerify(file.Get());
        VerifiedPackage& package = *verified.package;
        // Filled in before the deployment, so it may be set even when this returns an error. Stage
        // clears the name it hands out in that case.
        fullName = package.Identity().FullName();
        // A bundle does not use `asFramework`; its record is marked as a bundle instead.
        return package.bundle ? DeployBundle(package, dependencies, text)
                              : DeployPackage(package, asFramework, dependencies, text);
    }

    // Dependencies go first because CheckDependencies looks for them in the registry when the main
    // package is deployed. The first failure stops the work, and dependencies staged by then stay
    // in the store.
    std::int32_t StageWithDependencies(const std::filesystem::path& path,
                                       const std::vector<std::filesystem::path>& dependencyPaths,
                                       std::string& fullName, std::string& text) {
        std::vector<std::string> dependencies;
        for (const auto& dependencyPath : dependencyPaths) {
            std::string dependency;
            // Recorded as a framework whatever its own manifest says, and with no dependency names
            // of its own. What its manifest requires must therefore be in the store already or
            // come earlier in the list.
            const std::int32_t code = StageOne(dependencyPath, true, {}, dependency, text);
            if (code != 0) return code;
            dependencies.push_back(dependency);
        }
        return StageOne(path, false, dependencies, fullName, text);
    }

    // The package must be staged, since its record names the inner packages and dependencies that
    // are registered along with it. If one entry fails, those written before it remain; calling
    // again writes the same entries once more.
    std::int32_t RegisterForUser(const std::string& fullName, std::string& text) {
        const auto record = registry_.Read(fullName);
        if (!record) {
            text = fullName + " is not staged";
            return kErrorNotFound;
        }
        std::vector<std::string> names = {fullName};
        names.insert(names.end(), record->packages.begin(), record->packages.end());
        names.insert(names.end(), record->dependencies.begin(), record->dependencies.end());
        for (const std::string& name : names) {
            const LSTATUS status = registry_.SetUserState(options_.userSid, name, kInstallStateInstalled);
            if (status != ERROR_SUCCESS) {
                text = "cannot register " + name + " for " + options_.userSid;
                return HResultFromWin32(status);
            }
        }
        return 0;
    }

    // Dependencies keep their entries, unlike in RegisterForUser, because other packages of the
    // same user may list them too. A package without a record is not an error.
    std::int32_t UnregisterForUser(const std::string& fullName) {
        const auto record = registry_.Read(fullName);
        if (!record) return 0;
        registry_.DeleteUserState(options_.userSid, fullName);
        for (const std::string& name : record->packages) registry_.DeleteUserState(options_.userSid, name);
        return 0;
    }

    std::int32_t RemoveEverywhere(const std::string& fullName, std::string& text) {
        const auto record = registry_.Read(fullName);
        if (!record) {
            text = fullName + " is not in the store";
            return kErrorNotFound;
        }
        // Opened before anything is deleted, so a failure here leaves records and folders as they
        // were.
        if (!OpenApps(text)) return kErrorInstallFailed;
        // Read once before the deletions, so the sharing test below sees the store as it was at
        // the start.
        const std::vector<PackageRecord> all = registry_.All();
        std::vector<std::string> doomed = {fullName};
        for (const std::string& inner : record->packages) {
            // An inner package goes only if no other record lists it. If versions 1 and 2 of a
            // bundle both list the same resource package, removing version 1 keeps that package.
            // Dependencies are not considered here and stay.
            const bool shared = std::any_of(all.begin(), all.end(), [&](const PackageRecord& other) {
                return other.identity.FullName() != fullName &&
                       std::find(other.packages.begin(), other.packages.end(), inner) != other.packages.end();
            });
            if (!shared) doomed.push_back(inner);
        }
        // For each name the user entries go first, then the record, then the folder. If the folder
        // cannot be removed, the package already counts as absent, and a later deployment under
        // that name replaces what is left.
        for (const std::string& name : doomed) {
            for (const std::string& sid : registry_.UserSids()) registry_.DeleteUserState(sid, name);
            const LSTATUS status = registry_.Delete(name);
            if (status != ERROR_SUCCESS) {
                text = "cannot remove the record of " + name;
                return HResultFromWin32(status);
            }
            int error = 0;
            if (!RemoveTreeAt(apps_.Get(), name, error)) {
                text = "cannot remove the folder of " + name;
                return kErrorInstallFailed;
            }
        }
        const std::string family = record->identity.FamilyName();
        // The family may be provisioned with another version, and that entry has to stay. With no
        // entry the optional is empty and does not equal the name.
        if (registry_.Provisioned(family) == fullName) registry_.DeleteProvisioned(family);
        return 0;
    }

    const PackageRegistry& Registry() const { return registry_; }

private:
    // The clock in the options, when set, replaces the system time against which packages are
    // verified.
    std::time_t Now() const { return options_.clock ? options_.clock() : std::time(nullptr); }

    // Does nothing once the folder is open, so methods may call it freely and share one descriptor
    // for the whole operation.
    bool OpenApps(std::string& text) {
        if (apps_) return true;
        std::error_code error;
        apps_ = PackageFolders::OpenAppsFolder(error);
        if (!apps_) text = "cannot open the apps folder " + PackageFolders::AppsPath().string() + ": " + error.message();
        return static_cast<bool>(apps_);
    }

    // Needs both the record and a real folder. If either is missing the package is deployed again,
    // which repairs a folder without a record as well as a record without a folder.
    bool AlreadyDeployed(const std::string& fullName) {
        if (!registry_.Read(fullName)) return false;
        const UniqueFd folder(::openat(apps_.Get(), fullName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return static_cast<bool>(folder);
    }

    std::int32_t CheckDependencies(const PackageManifest& manifest, std::string& text) {
        const std::vector<PackageRecord> all = registry_.All();
        for (const PackageDependency& dependency : manifest.dependencies) {
            const bool met = std::any_of(all.begin(), all.end(), [&](const PackageRecord& record) {
                return !record.isBundle && record.identity.name == dependency.name &&
                       SameDistinguishedName(record.identity.publisher, dependency.publisher) &&
                       record.identity.version >= dependency.minVersion;
            });
            if (!met) {
                text = "dependency " + dependency.name + " " + dependency.minVersion.Text() + " or later is not present";
                return kErrorDependencyMissing;
            }
        }
        return 0;
    }

    // Needs a package that has a manifest: StageOne sends bundles elsewhere, and DeployInner tests
    // for the manifest first. A full name that is already deployed succeeds without touching its
    // folder or its record.
    std::int32_t DeployPackage(VerifiedPackage& package, bool asFramework, const std::vector<std::string>& dependencies,
                               std::string& text) {
        const std::string fullName = package.Identity().FullName();
        if (AlreadyDeployed(fullName)) return 0;
        if (const std::int32_t code = CheckDependencies(*package.manifest, text); code != 0) return code;
        // Replacing is allowed because AlreadyDeployed has just found that the record or the
        // folder is missing, so a folder still there is a leftover.
        if (const std::int32_t code = PackageFolders::Deploy(package, apps_.Get(), fullName, true, text); code != 0) {
            text = fullName + ": " + text;
            return code;
        }
        PackageRecord record;
        record.identity = package.Identity();
        record.isFramework = asFramework || package.manifest->isFramework;
        record.folder = (PackageFolders::AppsPath() / fullName).string();
        record.dependencies = dependencies;
        // Recorded last, when the folder is in place. If the work stops between the two steps, the
        // folder has no record and the next deployment replaces it.
        return Record(record, text);
    }

    // The inner packages are deployed before the bundle's own folder and record, so a bundle is
    // not recorded with packages that failed. Inner packages that succeeded before a failure stay
    // deployed under their own records.
    std::int32_t DeployBundle(VerifiedPackage& bundle, const std::vector<std::string>& dependencies,
                              std::string& text) {
        const std::string fullName = bundle.Identity().FullName();
        if (AlreadyDeployed(fullName)) return 0;
        std::string stagingName;
        const UniqueFd staging = PackageFolders::MakeStagingFolder(apps_.Get(), ".bundle-", stagingName, text);
        if (!staging) return kErrorInstallFailed;
        std::vector<std::string> deployed;
        std::int32_t code = 0;
        std::size_t number = 0;
        for (const BundledPackage& inner : bundle.bundle->packages) {
            // Skipped packages do not use up a number: if the second of three is for another
            // architecture, the other two become package-0.appx and package-1.appx. Names made
            // from a counter cannot collide or bring in folders from the bundle's own file names.
            if (inner.architecture != "neutral" && inner.architecture != MachineArchitecture()) continue;
            code = DeployInner(bundle, inner, staging.Get(), "package-" + std::to_string(number++) + ".appx",
                               dependencies, deployed, text);
            if (code != 0) break;
        }
        // Before the test of `code`, so that the unpacked files go after success and failure
        // alike. The removal has its own error variable and does not disturb the result.
        int removeError = 0;
        RemoveTreeAt(apps_.Get(), stagingName, removeError);
        if (code != 0) return code;
        // Also reached when the bundle lists no packages at all. Without this test a bundle with
        // nothing usable on this machine would be recorded as staged.
        if (deployed.empty()) {
            text = fullName + " carries no package for " + std::string(MachineArchitecture());
            return kErrorWrongArchitecture;
        }
        // The inner packages have folders of their own, so the bundle's folder gets only its
        // manifest and the block map that Deploy adds.
        const auto onlyManifest = [](const std::string& entry) { return entry == kBundleManifestEntry; };
        if (const std::int32_t deployedCode = PackageFolders::Deploy(bundle, apps_.Get(), fullName, true, text, onlyManifest);
            deployedCode != 0) {
            text = fullName + ": " + text;
            return deployedCode;
        }
        PackageRecord record;
        record.identity = bundle.Identity();
        record.isBundle = true;
        record.folder = (PackageFolders::AppsPath() / fullName).string();
        record.dependencies = dependencies;
        record.packages = deployed;
        return Record(record, text);
    }

    // A bundle's package: extracted into the staging folder against the bundle's block map, then checked on its
    // own (signature, signer, block map) through the descriptor of the file just written.
    std::int32_t DeployInner(VerifiedPackage& bundle, const BundledPackage& inner, int stagingFd,
                             const std::string& fileName, const std::vector<std::string>& dependencies,
                             std::vector<std::string>& deployed, std::string& text) {
        const auto index = bundle.file->Find(*DecodeEntryName(inner.fileName));
        // An entry that the bundle's manifest names but its file does not contain is reported as a
        // file that cannot be opened.
        const std::int32_t extracted =
            index ? PackageFolders::ExtractEntry(bundle, *index, stagingFd, fileName, text) : kErrorCannotOpen;
        if (extracted != 0) {
            text = inner.fileName + ": " + text;
            return extracted;
        }
        const UniqueFd file(::openat(stagingFd, fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file) {
            text = "cannot open the extracted " + inner.fileName;
            return kErrorInstallFailed;
        }
        VerifyResult verified = VerifyPackage(file.Get(), options_.signerTrust, Now());
        if (verified.code != 0) {
            text = inner.fileName + ": " + verified.text;
            return verified.code;
        }
        VerifiedPackage& package = *verified.package;
        const PackageIdentity& id = package.Identity();
        // A valid signature alone does not show that this is the package the bundle announced, so
        // version and architecture must equal the manifest entry and the publisher must be the
        // bundle's. A file without a package manifest is refused here too, before DeployPackage
        // uses it.
        if (!package.manifest || id.version != inner.version || id.architecture != inner.architecture ||
            !SameDistinguishedName(id.publisher, bundle.Identity().publisher)) {
            text = inner.fileName + " does not match its entry in the bundle manifest";
            return kErrorCannotOpen;
        }
        const std::int32_t code = DeployPackage(package, false, dependencies, text);
        // Includes packages that were deployed earlier, for which DeployPackage returns 0 at once.
        // A package shared by two bundles is thus listed in both records, which is what
        // RemoveEverywhere checks before it deletes one.
        if (code == 0) deployed.push_back(id.FullName());
        return code;
    }

    // If the record cannot be written, the folder just deployed is removed again, so that no
    // package folder is left without a record. Inner packages of a bundle have their own records
    // and are not undone.
    std::int32_t Record(const PackageRecord& record, std::string& text) {
        const LSTATUS status = registry_.Write(record);
        if (status != ERROR_SUCCESS) {
            text = "cannot record " + record.identity.FullName();
            int removeError = 0;
            RemoveTreeAt(apps_.Get(), record.identity.FullName(), removeError);
            return HResultFromWin32(status);
        }
        return 0;
    }

    const Options& options_;
    PackageRegistry registry_;
    UniqueFd apps_;
};

PackageStore::PackageStore(Options options) : options_(std::move(options)) {
    // Filled in once here, so registration and the result texts can use userSid without checking
    // for an empty value.
    if (options_.userSid.empty()) options_.userSid = CurrentUserSid();
}

// Puts the package on the machine without registering it for a user. The name handed back is empty
// on failure, even if the package's identity was already known by then.
DeploymentOperation PackageStore::Stage(const std::filesystem::path& package,
                                        const std::vector<std::filesystem::path>& dependencies,
                                        std::string* stagedFullName) {
    Deployer deployer(options_);
    std::string fullName;
    std::string text;
    const std::int32_t code = deployer.StageWithDependencies(package, dependencies, fullName, text);
    if (stagedFullName != nullptr) *stagedFullName = code == 0 ? fullName : std::string();
    return Finished(code, code == 0 ? "staged " + fullName : text);
}

DeploymentOperation PackageStore::Provision(const std::string& familyName) {
    if (!IsValidFamilyName(familyName)) return Finished(kErrorNotFound, "not a package family name: " + familyName);
    std::vector<PackageRecord> found = FindPackagesByFamily(familyName, kPackageTypeBundle);
    if (found.empty()) found = FindPackagesByFamily(familyName, kPackageTypeMain);
    if (found.empty()) return Finished(kErrorNotFound, "no staged package of " + familyName);
    const auto highest = std::max_element(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.identity.version < b.identity.version;
    });
    PackageRegistry registry;
    const LSTATUS status = registry.SetProvisioned(familyName, highest->identity.FullName());
    return Finished(HResultFromWin32(status), "provisioned " + highest->identity.FullName());
}

DeploymentOperation PackageStore::Add(const std::filesystem::path& package) {
    Deployer deployer(options_);
    std::string fullName;
    std::string text;
    // No dependency files are passed, so whatever the package's manifest requires must already be
    // in the store; otherwise this ends with kErrorDependencyMissing.
    std::int32_t code = deployer.StageWithDependencies(package, {}, fullName, text);
    if (code == 0) code = deployer.RegisterForUser(fullName, text);
    return Finished(code, code == 0 ? "added " + fullName + " for " + options_.userSid : text, code == 0);
}

// The new version is registered before the older ones are unregistered, so a failure up to that
// point leaves the user's existing entries in place.
DeploymentOperation PackageStore::Update(const std::filesystem::path& package,
                                         const std::vector<std::filesystem::path>& dependencies) {
    Deployer deployer(options_);
    std::string fullName;
    std::string text;
    std::int32_t code = deployer.StageWithDependencies(package, dependencies, fullName, text);
    if (code == 0) code = deployer.RegisterForUser(fullName, text);
    if (code != 0) return Finished(code, text);
    const auto record = deployer.Registry().Read(fullName);
    for (const PackageRecord& older : FindPackagesByFamily(record->identity.FamilyName(), kPackageTypeBundle)) {
        // Only strictly lower versions lose their entry, so the bundle just registered and any
        // newer one keep theirs. The older bundles stay staged, as other users may still have
        // them.
        if (older.identity.version < record->identity.version) deployer.UnregisterForUser(older.identity.FullName());
    }
    return Finished(0, "updated to " + fullName + " for " + options_.userSid, true);
}

// Acts for all users of the machine and not just the one in the options.
DeploymentOperation PackageStore::Remove(const std::string& fullName) {
    Deployer deployer(options_);
    std::string text;
    const std::int32_t code = deployer.RemoveEverywhere(fullName, text);
    return Finished(code, code == 0 ? "removed " + fullName : text);
}

// Clears only the family's provisioning entry. Staged packages and user registrations stay.
DeploymentOperation PackageStore::Deprovision(const std::string& familyName) {
    if (!IsValidFamilyName(familyName)) return Finished(kErrorNotFound, "not a package family name: " + familyName);
    PackageRegistry registry;
    return Finished(HResultFromWin32(registry.DeleteProvisioned(familyName)), "deprovisioned " + familyName);
}

// An empty name or publisher matches every record. The name must be equal exactly, while
// publishers are compared as distinguished names and not as plain text.
std::vector<PackageRecord> PackageStore::FindPackages(const std::string& name, const std::string& publisher,
                                                      std::uint32_t types) const {
    std::vector<PackageRecord> found;
    // The list is a temporary that lives as long as the loop, so its matching records can be moved
    // out instead of copied.
    for (PackageRecord& record : PackageRegistry().All()) {
        if (!name.empty() && record.identity.name != name) continue;
        if (!publisher.empty() && !SameDistinguishedName(record.identity.publisher, publisher)) continue;
        if (HasType(record, types)) found.push_back(std::move(record));
    }
    return found;
}

// Compares the family name computed from the stored identity, not the FamilyName value in the
// registry.
std::vector<PackageRecord> PackageStore::FindPackagesByFamily(const std::string& familyName,
                                                              std::uint32_t types) const {
    std::vector<PackageRecord> found;
    for (PackageRecord& record : PackageRegistry().All()) {
        if (FamilyOf(record) == familyName && HasType(record, types)) found.push_back(std::move(record));
    }
    return found;
}

std::vector<PackageUserInformation> PackageStore::FindUsers(const std::string& fullName) const {
    std::vector<PackageUserInformation> users;
    for (auto& [sid, state] : PackageRegistry().Users(fullName)) users.push_back({sid, state});
    return users;
}

// Returns the entry as stored, without checking that the package it names still has a record.
std::optional<std::string> PackageStore::ProvisionedFullName(const std::string& familyName) const {
    return PackageRegistry().Provisioned(familyName);
}

}  // namespace platform::appx
