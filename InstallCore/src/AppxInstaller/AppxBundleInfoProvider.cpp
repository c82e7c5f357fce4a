/*
 * Opens a bundle file, finds the bundle manifest among the package's entries, parses it and hands
 * back the identity in it as wide text. Each stage needs the result of the one before, so the
 * first failure is logged with an HRESULT-style code and ends the call with false. The descriptor
 * stays open for the whole call because the package object reads through it.
 */
#include "InstallCore/src/AppxInstaller/AppxBundleInfoProvider.h"

#include "Integration/core_log.h"
#include "XmlUpdater/Engine/FileUtils.h"
#include "platform/appx/AppxBundleManifest.h"
#include "platform/appx/AppxPackageDigest.h"
#include "platform/appx/AppxPackageFile.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/process/VerifiedLaunch.h"
#include "platform/text/TextEncoding.h"


namespace InstallCore {
namespace {

constexpr std::uint32_t kHResultFromWin32 = 0x80070000u;
// The packaging API's answer for a file that is not a bundle.
constexpr std::uint32_t kInvalidPackage = 0x80080204u;   // APPX_E_INVALID_MANIFEST
constexpr std::uint32_t kCorruptFile = 0x80080206u;      // APPX_E_CORRUPT_CONTENT
// A bundle is opened as a file is, without following a link: a path through a file is a path not found, a link in
// its place a refusal.
std::uint32_t HResultOfOpenFailure(const std::error_code& error) {
    const std::uint32_t win32 = platform::Win32ErrorFromErrorCode(
        error, {platform::errno_meaning::kPathThroughAFile, platform::errno_meaning::kPlantedLink});
    // Keeps the low 16 bits of the error under the Win32 prefix: error 2, file not found, becomes
    // 0x80070002.
    return kHResultFromWin32 | (win32 & 0xFFFFu);
}

}  // namespace

std::wstring AppxBundleInfoProvider::VersionText(std::uint64_t packed) {
    return std::to_wstring((packed >> 48) & 0xFFFF) + L"." + std::to_wstring((packed >> 32) & 0xFFFF) + L"." +
           std::to_wstring((packed >> 16) & 0xFFFF) + L"." + std::to_wstring(packed & 0xFFFF);
}

bool AppxBundleInfoProvider::GetBundleInfo(const std::wstring& path, AppxBundleManifestInfo& info) {
    std::error_code error;
    const platform::UniqueFd file =
        platform::OpenFileToCheck(XMLUpdater::v3::ToFileSystemPath(path), true, error);
    if (!file) {
        CORE_LOG(4, L"SHCreateStreamOnFileEx failed with error: 0x%08X", HResultOfOpenFailure(error));
        CORE_LOG(4, L"get_bundle_reader failed.");
        return false;
    }
    std::string why;
    const auto package = platform::appx::AppxPackageFile::Open(file.Get(), why);
    // A failed open or lookup passes down as an empty value, so the single check below covers all
    // three steps.
    const auto index = package ? package->Find(platform::appx::kBundleManifestEntry) : std::nullopt;
    const auto bytes = index ? package->ReadWhole(*index, platform::appx::kMaxFootprintSize) : std::nullopt;
    if (!bytes) {
        // Only the logged code tells the cases apart: corrupt when the package did not open,
        // invalid when its manifest was not found or not read.
        CORE_LOG(4, L"CreateBundleReader failed with error: 0x%08X", package ? kInvalidPackage : kCorruptFile);
        CORE_LOG(4, L"get_bundle_reader failed.");
        return false;
    }
    const auto manifest = platform::appx::ReadBundleManifest(*bytes, &why);
    if (!manifest) {
        CORE_LOG(4, L"GetManifest failed with error: 0x%08X", kInvalidPackage);
        return false;
    }
    const platform::appx::PackageIdentity& identity = manifest->identity;
    // The only write to info, so a false return leaves the caller's object as it was.
    info = AppxBundleManifestInfo(platform::Utf8ToWide(identity.FullName()), platform::Utf8ToWide(identity.name),
                                  platform::Utf8ToWide(identity.FamilyName()),
                                  platform::Utf8ToWide(identity.publisher), VersionText(identity.version.Packed()));
    return true;
}

}  // namespace InstallCore
