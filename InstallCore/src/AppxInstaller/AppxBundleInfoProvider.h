#pragma once

#include "InstallCore/src/AppxInstaller/AppxBundleManifestInfo.h"

#include <cstdint>
#include <string>

namespace InstallCore {

// Reads a bundle file's identity from its bundle manifest. The file is opened once, read-only, and read through
// that descriptor only while the call runs; reading it is not a trust decision (deployment checks the signature).
class AppxBundleInfoProvider {
public:
    virtual ~AppxBundleInfoProvider() = default;
    virtual bool GetBundleInfo(const std::wstring& path, AppxBundleManifestInfo& info);

    // "Major.Minor.Build.Revision" of a packed version (Major in the top 16 bits).
    static std::wstring VersionText(std::uint64_t packed);
};

}  // namespace InstallCore
