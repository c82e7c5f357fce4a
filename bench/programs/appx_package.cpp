// appx_package: checks or stages one app package the way the installer does, as a whole process, so that it can be
// timed against other programs that test or unpack the same file.
//
//   appx_package verify <package>   the package check and every payload file read through and checked
//   appx_package stage <package>    the package store's staging into the machine root's package folder
//
// Signers are trusted as the machine root's trusted roots say. Exit status 0 on success, 1 on a refusal (the reason
// on stderr), 2 on bad arguments.

#include "platform/appx/AppxPackageVerifier.h"
#include "platform/appx/PackageStore.h"
#include "platform/core/UniqueFd.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/trust/CodeTrust.h"

#include <cstdio>
#include <ctime>
#include <string>

namespace {

namespace appx = platform::appx;

bool ChainTrusted(int descriptor) {
    return platform::trust::VerifyFileSignature(descriptor, 0, 0, std::time(nullptr)).result == 0;
}

int Verify(const char* path) {
    int error = 0;
    const platform::UniqueFd file = platform::OpenFileForReading(path, error);
    appx::VerifyResult verified = appx::VerifyPackage(file.Get(), ChainTrusted, std::time(nullptr));
    std::string text;
    if (verified.code != 0 || !appx::CheckPayloadBlocks(*verified.package, text)) {
        std::fprintf(stderr, "appx_package: %s: %s%s\n", path, verified.text.c_str(), text.c_str());
        return 1;
    }
    return 0;
}

int Stage(const char* path) {
    appx::PackageStore::Options options;
    options.signerTrust = ChainTrusted;
    appx::PackageStore store(options);
    const appx::DeploymentOperation staged = store.Stage(path, {});
    if (staged.errorCode != 0) {
        std::fprintf(stderr, "appx_package: %s: %s\n", path, staged.result.errorText.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "verify") return Verify(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "stage") return Stage(argv[2]);
    std::fprintf(stderr, "usage: appx_package verify|stage <package>\n");
    return 2;
}
