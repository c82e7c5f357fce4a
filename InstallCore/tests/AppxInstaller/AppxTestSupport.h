/*
 * Provides one process-wide set of signed runtime, application and bundle files, together with the
 * names the package store should give them. The first call to Get() builds the set, or takes it
 * from the fixture cache, and later calls share it. Tests must check ready before using a path,
 * because a failed build step is recorded there. The name helpers use the same name and publisher
 * constants as the build, so expected names follow the packages.
 */
#pragma once

#include "platform/appx/AppxPackageIdentity.h"
#include "platform/testing/AppxFixtures.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <string>

namespace InstallCore::testing {

// Signed packages and bundles shared by the app-package tests of this program, made once. Bundles carry one
// package for this machine's architecture.
class AppxTestPackages {
public:
    static AppxTestPackages& Get() {
        static AppxTestPackages packages;
        return packages;
    }

    static constexpr const char* kName = "Demo.App";
    static std::string Arch() { return std::string(platform::appx::MachineArchitecture()); }
    // Joins the name and the publisher id with an underscore, giving "Demo.App_" followed by the
    // id. No version or architecture takes part, so both bundle versions share this family.
    static std::wstring Family() {
        return platform::Utf8ToWide(std::string(kName) + "_" +
                                    platform::appx::PublisherIdOf(platform::testing::AppxFixtures::kPublisher));
    }
    // Sets the resource id to "~" and leaves the architecture at its default, unlike the identity
    // of the package inside. The version string must be parseable, because the optional is
    // dereferenced without a test.
    static std::wstring BundleFullName(const std::string& version) {
        platform::appx::PackageIdentity identity;
        identity.name = kName;
        identity.publisher = platform::testing::AppxFixtures::kPublisher;
        identity.version = *platform::appx::ParsePackageVersion(version);
        identity.resourceId = "~";
        return platform::Utf8ToWide(identity.FullName());
    }

    std::filesystem::path Path(const std::string& name) const { return files.Path(name); }
    std::wstring WidePath(const std::string& name) const { return platform::Utf8ToWide(files.Path(name).string()); }

    platform::testing::AppxFixtures files{QDX_APPXPACK, QDX_SIGNING_DIR, QDX_APPX_FIXTURE_CACHE, "install-core-1"};
    bool ready = false;

private:
    AppxTestPackages() {
        // A cached set is already complete, so nothing is built or signed again.
        if (files.Cached()) {
            ready = true;
            return;
        }
        auto& f = files;
        const std::string arch = Arch();
        const std::string dependency = std::string("Demo.Runtime,") + f.kPublisher + ",1.0.0.0";
        // The order matters: each bundle is made from an application package produced earlier in
        // the chain. The && stops at the first failure, so ready is true only if all five steps
        // worked.
        ready = f.SignedPackage("runtime.appx", "Demo.Runtime", "1.0.0.0", "neutral", 5000, {"--framework"}) &&
                f.SignedPackage("app1.appx", kName, "1.0.0.0", arch, 70000, {"--dependency", dependency}) &&
                f.SignedPackage("app2.appx", kName, "2.0.0.0", arch, 80000, {"--dependency", dependency}) &&
                f.SignedBundle("app-1.0.0.0.msixbundle", kName, "1.0.0.0", {"app1.appx," + arch + ",1.0.0.0"}) &&
                f.SignedBundle("app-2.0.0.0.msixbundle", kName, "2.0.0.0", {"app2.appx," + arch + ",2.0.0.0"});
        std::filesystem::path otherCerts;
        std::filesystem::path otherKey;
        // The maker's subject on a chain nobody trusts.
        ready = ready && f.OtherChain("/O=Corvane/CN=Corvane Software", otherCerts, otherKey) &&
                f.Sign("runtime.appx.unsigned", "runtime-otherchain.appx", otherCerts, otherKey);
        std::filesystem::create_directories(Path("deps"));
        std::filesystem::copy_file(Path("runtime.appx"), Path("deps/runtime.appx"));
        // Publishing comes last and only when ready is still true, so a partly built set does not
        // become the cached one.
        ready = ready && f.Publish();
    }
};

}  // namespace InstallCore::testing
