// Reads registry values back from the machine store of $QDX_MACHINE_ROOT (else "/"):
//   qdx-regread HKLM 'Software\Corvane\QDX' [more keys ...]
// Each key is printed with its values and its subkeys; a key that is not there is reported and makes the exit
// status 1.
#include "platform/text/TextEncoding.h"
#include "product/src/RegistryListing.h"

#include <iostream>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: qdx-regread HKLM|HKCU <key path> [<key path> ...]\n";
        return 64;
    }
    const std::wstring hive = platform::Utf8ToWide(argv[1]);
    int status = 0;
    for (int i = 2; i < argc; ++i) {
        if (!QdxDemo::RegistryListing::Print(hive, platform::Utf8ToWide(argv[i]), std::cout)) {
            std::cout << '[' << argv[1] << '\\' << argv[i] << "] not found\n";
            status = 1;
        }
    }
    return status;
}
