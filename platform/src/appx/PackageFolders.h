#pragma once
// The deployed folders under <root>/opt/apps: each package's files are extracted into a private staging folder,
// checked block by block against the signed block map as they are written, and the finished folder is renamed
// into place, so a package folder is either whole or absent. Folders are root's (the caller's) and read-only to
// everyone else.

#include "platform/appx/AppxPackageVerifier.h"
#include "platform/core/UniqueFd.h"

#include <filesystem>
#include <functional>
#include <string>

namespace platform::appx {

class PackageFolders {
public:
    // Opens (making it when missing) the apps folder, checked from the machine root.
    static UniqueFd OpenAppsFolder(std::error_code& error);
    static std::filesystem::path AppsPath();

    // Extracts every payload file of a verified package (and its block map) into the folder `name` of the apps
    // folder. 0, or kErrorBadDigest when a byte does not match the block map and kErrorInstallFailed when a file
    // cannot be written, with `text`; nothing is left behind then. An existing folder of that name is replaced only when `replace` is set. `include`, when
    // given, picks the payload entries that are extracted.
    static std::int32_t Deploy(VerifiedPackage& package, int appsFd, const std::string& name, bool replace, std::string& text,
                       const std::function<bool(const std::string&)>& include = {});

    // Extracts one payload entry into a new file `name` of `folderFd`, checking it against the block map as it is
    // written; the file is removed again on failure. Codes as for Deploy.
    static std::int32_t ExtractEntry(VerifiedPackage& package, std::size_t index, int folderFd, const std::string& name,
                             std::string& text);

    // A new private folder (mode 0700) with a random name in `parentFd`; its name in `name`.
    static UniqueFd MakeStagingFolder(int parentFd, const std::string& prefix, std::string& name, std::string& text);
};

}  // namespace platform::appx
