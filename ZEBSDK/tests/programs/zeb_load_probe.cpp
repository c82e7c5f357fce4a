// Loads the archive named by its one argument, as the resource model does: 0 when it loads, 1 when it does not, 2
// without an argument. The reader logs why a load fails.
#include "ZEBSDK/ZEBFile.h"
#include "ZEBSDK/ZEBLoader.h"
#include "platform/text/TextEncoding.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    Orlix::Internal::v2::ZEBFile archive;
    return Orlix::Internal::v2::LoadZEBFile(platform::Utf8ToWide(argv[1]), archive) ? 0 : 1;
}
