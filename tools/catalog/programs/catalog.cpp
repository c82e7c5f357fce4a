// catalog: writes a signed catalog that lists files by their member hash.
//
//   catalog --key <private.pem> --cert <signer.pem> [--chain <intermediate.pem>]... --out <catalog.cat> <file>...

#include "tools/catalog/CatalogMaker.h"

#include <cstdio>
#include <string>
#include <vector>

// Returns 0 on success, 1 if the catalog could not be made and 2 for a wrong command line. Options
// and files may be mixed in any order.
int main(int argc, char** argv) {
    tools::codesign::SigningIdentity identity;
    std::filesystem::path out;
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // An option given as the last argument has no value, so it matches none of the option
        // branches and ends up in the error branch as incomplete.
        const bool hasValue = i + 1 < argc;
        if (argument == "--key" && hasValue) {
            identity.privateKey = argv[++i];
        } else if (argument == "--cert" && hasValue) {
            identity.certificate = argv[++i];
        } else if (argument == "--chain" && hasValue) {
            // Repeated --chain options add up in the order given, while for the other options the
            // last one wins.
            identity.chain.emplace_back(argv[++i]);
        } else if (argument == "--out" && hasValue) {
            out = argv[++i];
        } else if (!argument.starts_with("--")) {
            files.emplace_back(argument);
        } else {
            std::fprintf(stderr, "catalog: unknown or incomplete option %s\n", argument.c_str());
            return 2;
        }
    }
    // The chain may stay empty; the other four are required.
    if (identity.privateKey.empty() || identity.certificate.empty() || out.empty() || files.empty()) {
        std::fprintf(stderr,
                     "usage: catalog --key <private.pem> --cert <signer.pem> [--chain <pem>]... --out <catalog.cat> "
                     "<file>...\n");
        return 2;
    }
    std::string error;
    if (!tools::catalog::WriteCatalog(out, files, identity, error)) {
        std::fprintf(stderr, "catalog: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
