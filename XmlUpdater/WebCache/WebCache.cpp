/*
 * Opens and erases cache entries, each a body file with a metadata file beside it. open checks the
 * file name before it touches the folder, then hands the opened folder to a Cached_object and ties
 * that object's records to the URL's host and path. erase follows the same name and folder rules
 * but does not create a missing folder.
 */
#include "XmlUpdater/WebCache/WebCache.h"

#include "XmlUpdater/Download/DownloadTrust.h"
#include "XmlUpdater/Engine/FileUtils.h"
#include "XmlUpdater/WebCache/CacheFileError.h"
#include "XmlUpdater/WebCache/MachineSetting.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/text/TextEncoding.h"
#include "platform/volume/DirectoryFiles.h"

#include <cerrno>
#include <filesystem>
#include <stdexcept>

namespace XMLUpdater::v3 {
namespace {

constexpr mode_t kFolderMode = 0755;

std::wstring WithForwardSlashes(std::wstring text) {
    for (wchar_t& c : text) {
        if (c == L'\\') c = L'/';
    }
    return text;
}

// An empty descriptor means failure, with the reason in error. The path is made absolute and its
// "." and ".." parts are folded before the walk, so "/a/b/../c" is opened as "/a/c".
platform::UniqueFd OpenCacheFolder(const std::wstring& folder, bool create, std::error_code& error) {
    const std::filesystem::path absolute = std::filesystem::absolute(ToFileSystemPath(folder), error);
    if (error) return {};
    platform::CheckedFolderOptions options;
    options.createMissing = create;
    options.mode = kFolderMode;
    return platform::OpenCheckedAbsoluteFolder(absolute.lexically_normal(), options, error);
}

// Returns a reference into url or name, so both must outlive its use. A URL path ending in '/' has
// an empty name and is refused here unless name is given.
const std::wstring& ChosenName(const UrlParts& url, const std::optional<std::wstring>& name) {
    const std::wstring& chosen = name ? *name : url.name;
    if (!WebCache::IsPlainName(chosen)) {
        throw std::runtime_error("Invalid cache object name '" + platform::WideToUtf8(chosen) + "'");
    }
    return chosen;
}

}  // namespace

bool WebCache::IsPlainName(const std::wstring& name) noexcept {
    if (name.empty() || name == L"." || name == L"..") return false;
    // The explicit length 3 keeps the NUL in the set; without it the literal would end after the
    // backslash.
    return name.find_first_of(std::wstring(L"/\\\0", 3)) == std::wstring::npos;
}

std::uint16_t WebCache::FetchPort() noexcept {
    const std::optional<std::uint32_t> port = ReadMachineDwordSetting(kDownloadSettingsKey, kWebCachePortValue);
    // A missing value, 0 and anything above 65535 fall back to 443; without the upper bound the
    // cast below would turn 65537 into 1.
    if (!port || *port == 0 || *port > 65535) return kHttpsPort;
    return static_cast<std::uint16_t>(*port);
}

std::wstring WebCache::HostRecord(const std::wstring& host, std::uint16_t port) {
    return port == kHttpsPort ? host : host + L":" + std::to_wstring(port);
}

const MetadataKey& WebCache::Material() {
    // Read on the first call and kept, so this object does not see later changes of the machine
    // settings.
    if (!material_) material_ = MetadataKey::FromMachineSettings();
    return *material_;
}

std::unique_ptr<Cached_object> WebCache::open(const UrlParts& url, const std::wstring& folder,
                                              const std::optional<std::wstring>& name) {
    const std::wstring& chosen = ChosenName(url, name);
    const std::wstring folderText = WithForwardSlashes(folder);
    NUtils::DeleteReparsePoint(folderText);
    std::error_code error;
    platform::UniqueFd folderFd = OpenCacheFolder(folderText, true, error);
    if (!folderFd) {
        throw std::system_error(CacheFileError(error, {platform::errno_meaning::kCheckedFolderWalk}),
                                "Unable to create/open object directory");
    }

    const std::uint16_t port = FetchPort();
    const std::wstring host = HostRecord(url.host, port);
    // The query belongs to the recorded path, so "/f?v=1" and "/f?v=2" under one file name count
    // as different resources.
    const std::wstring path = url.query.empty() ? url.path : url.path + L"?" + url.query;
    auto object = std::make_unique<Cached_object>(Cached_object::Key{}, std::move(folderFd), folderText, chosen,
                                                  url.host, port, url.RequestTarget(), Material());
    SKVS_DAD::RecordSet& records = object->Records();
    const std::wstring recordedHost = records.GetText(L"Host");
    const std::wstring recordedPath = records.GetText(L"Path");
    if ((!recordedHost.empty() && recordedHost != host) || (!recordedPath.empty() && recordedPath != path)) {
        // Validators and lengths of another resource: the entry starts afresh.
        records.Clear();
    }
    // Set after the clearing, which would otherwise drop them too.
    records.SetText(L"Host", host);
    records.SetText(L"Path", path);
    return object;
}

std::error_code WebCache::erase(const UrlParts& url, const std::wstring& folder,
                                const std::optional<std::wstring>& name) {
    const std::string body = platform::WideToUtf8(ChosenName(url, name));
    std::error_code error;
    const platform::UniqueFd folderFd = OpenCacheFolder(WithForwardSlashes(folder), false, error);
    if (!folderFd) return CacheFileError(error, {platform::errno_meaning::kCheckedFolderWalk});
    // Both removals are attempted before either error is looked at, so a failed body removal does
    // not leave the metadata untried.
    int bodyError = 0;
    int metadataError = 0;
    platform::RemoveFileAt(folderFd.Get(), body, bodyError);
    platform::RemoveFileAt(folderFd.Get(), body + ".skvs", metadataError);
    return CacheFileError(bodyError != 0 ? bodyError : metadataError);
}

}  // namespace XMLUpdater::v3
