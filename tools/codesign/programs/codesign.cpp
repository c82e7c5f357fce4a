// codesign: appends a detached PKCS#7 signature to ELF programs and libraries.
//
//   codesign --key <private.pem> --cert <signer.pem> [--chain <intermediate.pem>]... <file>...

#include "tools/codesign/AppendedSigner.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    tools::codesign::SigningIdentity identity;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--key" && hasValue) {
            identity.privateKey = argv[++i];
        } else if (argument == "--cert" && hasValue) {
            identity.certificate = argv[++i];
        } else if (argument == "--chain" && hasValue) {
            identity.chain.emplace_back(argv[++i]);
        } else if (!argument.starts_with("--")) {
            files.push_back(argument);
        } else {
            std::fprintf(stderr, "codesign: unknown or incomplete option %s\n", argument.c_str());
            return 2;
        }
    }
    if (identity.privateKey.empty() || identity.certificate.empty() || files.empty()) {
        std::fprintf(stderr, "usage: codesign --key <private.pem> --cert <signer.pem> [--chain <pem>]... <file>...\n");
        return 2;
    }
    for (const auto& file : files) {
        std::string error;
        if (!tools::codesign::SignFile(file, identity, error)) {
            std::fprintf(stderr, "codesign: %s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}
