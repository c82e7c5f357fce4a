/*
 * Turns calls with wide strings into package store operations and their results into one integer
 * code plus a log line. Operations that change packages run on the shared store_ and go through
 * Report, which has WaitForDeployment reduce the finished operation to a code and text, then logs
 * it under the wording for its kind. FindBundles also reads from store_, while FindPackages and
 * GetInstallState each build a new store from the same options. A code of 0 means success; a
 * cancelled operation leaves as an exception instead.
 */
#include "InstallCore/src/AppxInstaller/PackageManagerWrapper.h"

#include "InstallCore/src/AppxInstaller/HResultError.h"
#include "InstallCore/src/Utility/Security/FileValidator.h"
#include "Integration/core_log.h"
#include "XmlUpdater/Engine/FileUtils.h"
#include "platform/text/TextEncoding.h"

#include <cwchar>

namespace InstallCore {
namespace {

constexpr std::int32_t kNotSupported = 50;
constexpr std::int32_t kPackageNotFound = 15601;
// The cast makes this a negative number, -2147023661, as a failed HRESULT must be; the two codes
// above are plain positive ones.
constexpr std::int32_t kOperationAborted = static_cast<std::int32_t>(0x800704D3);

std::filesystem::path PathOf(const std::wstring& uri) { return XMLUpdater::v3::ToFileSystemPath(uri); }

// A null list and an empty one give the same result, no paths; otherwise the order is kept.
std::vector<std::filesystem::path> PathsOf(const PackageManagerWrapper::DependencyUris* uris) {
    std::vector<std::filesystem::path> paths;
    if (uris != nullptr) {
        for (const std::wstring& uri : *uris) paths.push_back(PathOf(uri));
    }
    return paths;
}

std::string Narrow(const std::wstring& text) { return platform::WideToUtf8(text); }

}  // namespace

PackageManagerWrapper::PackageManagerWrapper() : PackageManagerWrapper(StoreOptions()) {}

// options_ must stay declared before store_: members are initialised in declaration order, and the
// store is built from options_ after the parameter has been moved away.
PackageManagerWrapper::PackageManagerWrapper(platform::appx::PackageStore::Options options)
    : options_(std::move(options)), store_(std::make_shared<platform::appx::PackageStore>(options_)) {}

platform::appx::PackageStore::Options PackageManagerWrapper::StoreOptions() {
    platform::appx::PackageStore::Options options;
    // The check is given an open descriptor, not a path, so the verdict is about the file the
    // store has opened.
    options.signerTrust = [](int descriptor) { return FileValidator::Validate(descriptor, L"app package"); };
    return options;
}

// Uses the same options as store_, so the signer check and whatever a test replaced apply to these
// stores too.
platform::appx::PackageStore PackageManagerWrapper::NewStore() const { return platform::appx::PackageStore(options_); }

std::wstring PackageManagerWrapper::HexCode(std::int32_t code) {
    wchar_t text[16];
    // The cast to unsigned gives the two's complement digits: 50 becomes 0x00000032 and -1 becomes
    // 0xFFFFFFFF. With the terminator that is 11 characters, within the 16 of the buffer.
    std::swprintf(text, 16, L"0x%08X", static_cast<std::uint32_t>(code));
    return text;
}

std::wstring PackageManagerWrapper::FormatDeploymentResult(const platform::appx::DeploymentResult& result) {
    const platform::GUID& id = result.activityId;
    wchar_t activity[64];
    // The usual braced GUID form: the first two bytes of Data4 make the fourth group and the other
    // six the last. It takes 38 characters and a terminator, within the 64 of the buffer.
    std::swprintf(activity, 64, L"{%08x-%04hx-%04hx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx}", id.Data1,
                  id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5],
                  id.Data4[6], id.Data4[7]);
    // Starts with a full stop because it is appended to the sentence that WaitForDeployment has
    // begun.
    return L". Appx deployment result - extended error code: " + HexCode(result.extendedErrorCode) +
           L", registered: " + (result.isRegistered ? L"1" : L"0") + L", activity ID: " + activity +
           L", error text: \"" + platform::Utf8ToWide(result.errorText) + L"\"";
}

DeploymentOutcome PackageManagerWrapper::WaitForDeployment(const platform::appx::DeploymentOperation& operation) {
    using platform::appx::DeploymentStatus;
    // The store finishes every operation before it returns: there is nothing to wait for.
    if (operation.status == DeploymentStatus::Canceled) {
        // Thrown before any text is built, and Report does not catch it, so a cancelled operation
        // gets no log line here and the caller must handle it.
        throw HResultError(kOperationAborted, L"The operation was canceled.");
    }
    const std::int32_t ext = operation.result.extendedErrorCode;
    DeploymentOutcome outcome;
    switch (operation.status) {
    case DeploymentStatus::Completed:
        // A completed operation can still carry a failure, but only a negative extended code
        // counts as one. With 0x80070005 the outcome is that code; with a positive 5 it is 0, and
        // the 5 shows only in the text.
        outcome.text = ext < 0 ? L"Async operation completed with error" : L"Async operation completed";
        outcome.text += FormatDeploymentResult(operation.result);
        outcome.code = ext < 0 ? ext : 0;
        break;
    case DeploymentStatus::Error:
        outcome.text = L"Async operation error: " + HexCode(operation.errorCode) +
                       FormatDeploymentResult(operation.result);
        // Here any extended code other than 0, positive ones included, wins over the operation's
        // own code, which is used only when there is no extended one.
        outcome.code = ext != 0 ? ext : operation.errorCode;
        break;
    // A status that is neither completed, failed nor cancelled is treated as a failure, and its
    // number goes into the text in place of the result details.
    default:
        outcome.text = L"Unexpected async operation status: " + std::to_wstring(static_cast<int>(operation.status));
        outcome.code = kNotSupported;
        break;
    }
    return outcome;
}

// The common end of the operations that change packages: the code is returned as it is, and kind
// only selects the wording. Failures are logged with level 4, successes with 6. A new Operation
// value needs its own case, or its result goes unlogged.
std::int32_t PackageManagerWrapper::Report(const platform::appx::DeploymentOperation& operation, Operation kind) {
    const DeploymentOutcome outcome = WaitForDeployment(operation);
    const wchar_t* text = outcome.text.c_str();
    const bool failed = outcome.code != 0;
    switch (kind) {
    case Operation::Stage:
        if (failed) CORE_LOG(4, L"Failed to stage package - %ls", text); else CORE_LOG(6, L"Stage package result - %ls", text);
        break;
    case Operation::Provision:
        if (failed) CORE_LOG(4, L"Failed to provision package - %ls", text);
        else CORE_LOG(6, L"Provision package result - %ls", text);
        break;
    case Operation::Add:
        if (failed) CORE_LOG(4, L"Failed to add package - %ls", text); else CORE_LOG(6, L"Add package result - %ls", text);
        break;
    case Operation::Remove:
        if (failed) CORE_LOG(4, L"Failed to remove package - %ls", text);
        else CORE_LOG(6, L"Remove package result - %ls", text);
        break;
    case Operation::Deprovision:
        if (failed) CORE_LOG(4, L"Failed to deprovision package - %ls", text);
        else CORE_LOG(6, L"Deprovision package result - %ls", text);
        break;
    case Operation::Update:
        if (failed) CORE_LOG(4, L"Failed to update package - %ls", text);
        else CORE_LOG(6, L"Update package result - %ls", text);
        break;
    }
    return outcome.code;
}

std::int32_t PackageManagerWrapper::Stage(const std::wstring& uri, const DependencyUris* dependencies) {
    return Report(store_->Stage(PathOf(uri), PathsOf(dependencies)), Operation::Stage);
}

std::int32_t PackageManagerWrapper::Provision(const std::wstring& familyName) {
    return Report(store_->Provision(Narrow(familyName)), Operation::Provision);
}

std::int32_t PackageManagerWrapper::Add(const std::wstring& uri) {
    return Report(store_->Add(PathOf(uri)), Operation::Add);
}

std::int32_t PackageManagerWrapper::Remove(const std::vector<std::wstring>& fullNames) {
    // Stops at the first failure and returns its code. Packages removed before it are not put
    // back, and the names after it are not tried. An empty list gives 0.
    for (const std::wstring& fullName : fullNames) {
        const std::int32_t code = Report(store_->Remove(Narrow(fullName)), Operation::Remove);
        if (code != 0) return code;
    }
    return 0;
}

std::int32_t PackageManagerWrapper::Deprovision(const std::wstring& familyName) {
    return Report(store_->Deprovision(Narrow(familyName)), Operation::Deprovision);
}

std::int32_t PackageManagerWrapper::Update(const std::wstring& uri, const DependencyUris* dependencies) {
    return Report(store_->Update(PathOf(uri), PathsOf(dependencies)), Operation::Update);
}

// The vector should come in empty: names are appended to it, and the check at the end looks at the
// whole vector, not just at what this call found.
std::int32_t PackageManagerWrapper::FindBundles(const std::wstring& familyName, std::vector<std::wstring>& fullNames) {
    for (const auto& record : store_->FindPackagesByFamily(Narrow(familyName), platform::appx::kPackageTypeBundle)) {
        const std::wstring fullName = platform::Utf8ToWide(record.identity.FullName());
        CORE_LOG(1, L"Bundle Name: %ls", platform::Utf8ToWide(record.identity.name).c_str());
        CORE_LOG(1, L"Bundle FullName: %ls", fullName.c_str());
        CORE_LOG(1, L"Bundle FamilyName: %ls", platform::Utf8ToWide(record.identity.FamilyName()).c_str());
        fullNames.push_back(fullName);
    }
    if (fullNames.empty()) {
        CORE_LOG(4, L"Error: No bundles for %ls found", familyName.c_str());
        // Finding nothing is an error here, so a caller that gets 0 has at least one name to work
        // with.
        return kPackageNotFound;
    }
    return 0;
}

std::vector<platform::appx::PackageRecord> PackageManagerWrapper::FindPackages(const std::wstring& name,
                                                                               const std::wstring& publisher,
                                                                               std::uint32_t types) {
    const platform::appx::PackageStore store = NewStore();
    // Unlike FindBundles, no match is not an error: the result is just empty and nothing is
    // logged.
    std::vector<platform::appx::PackageRecord> found = store.FindPackages(Narrow(name), Narrow(publisher), types);
    for (const auto& record : found) {
        const auto& id = record.identity;
        CORE_LOG(1, L"Name: %ls", platform::Utf8ToWide(id.name).c_str());
        CORE_LOG(1, L"FullName: %ls", platform::Utf8ToWide(id.FullName()).c_str());
        CORE_LOG(1, L"FamilyName: %ls", platform::Utf8ToWide(id.FamilyName()).c_str());
        CORE_LOG(1, L"DisplayName: %ls", platform::Utf8ToWide(id.name).c_str());
        CORE_LOG(1, L"Version: %ld.%ld.%ld.%ld", static_cast<long>(id.version.major), static_cast<long>(id.version.minor),
                 static_cast<long>(id.version.build), static_cast<long>(id.version.revision));
        CORE_LOG(1, L"Publisher: %ls", platform::Utf8ToWide(id.publisher).c_str());
        CORE_LOG(1, L"PublisherId: %ls", platform::Utf8ToWide(id.PublisherId()).c_str());
        CORE_LOG(1, L"Installed Location: %ls", platform::Utf8ToWide(record.folder).c_str());
        CORE_LOG(1, L"IsFramework: %ls", record.isFramework ? L"True" : L"False");
    }
    return found;
}

std::vector<platform::appx::PackageUserInformation> PackageManagerWrapper::GetInstallState(
    const std::wstring& fullName) {
    const platform::appx::PackageStore store = NewStore();
    // One entry comes back for each user the store reports for this package; the loop only logs
    // them and changes nothing.
    std::vector<platform::appx::PackageUserInformation> users = store.FindUsers(Narrow(fullName));
    for (const auto& user : users) {
        CORE_LOG(1, L"Package (full name): %ls, PackageInstallState: %ld, UserSecurityId %ls ", fullName.c_str(),
                 static_cast<long>(user.installState), platform::Utf8ToWide(user.userSecurityId).c_str());
    }
    return users;
}

}  // namespace InstallCore
