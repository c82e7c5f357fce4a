// load_archive: loads one resource archive the way the installer does, as a whole process, so that it can be
// timed against other programs that read and decode the same stream.
//
//   load_archive --public-key <blob file> <file.zeb>
//
// The key file holds the 104-byte public key blob the archive was signed for (benchmarks sign with a key of their
// own); exit status 0 when the archive loaded, 1 when it did not, 2 on bad arguments.

#include "ZEBSDK/ZEBFile.h"
#include "ZEBSDK/ZEBLoader.h"
#include "ZEBSDK/ZEBSignatureVerifier.h"
#include "platform/text/TextEncoding.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int Usage() {
    std::fprintf(stderr, "usage: load_archive --public-key <blob file> <file.zeb>\n");
    return 2;
}

bool ReadKey(const char* path, Orlix::ZebPublicKeyBlob& key) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.size() != key.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(bytes[i]);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace Orlix::Internal::v2;
    if (argc != 4 || std::string(argv[1]) != "--public-key") return Usage();
    Orlix::ZebPublicKeyBlob key{};
    if (!ReadKey(argv[2], key)) {
        std::fprintf(stderr, "load_archive: %s is not a public key blob\n", argv[2]);
        return 2;
    }
    const ZebSignatureCheck check = [&key](const std::uint8_t* header, std::uint32_t headerLength,
                                           const std::uint8_t* rest, std::uint32_t restLength,
                                           const std::uint8_t* signature) {
        return VerifyZEBBuffersWithKey(header, headerLength, rest, restLength, signature, key);
    };
    ZEBFile archive;
    if (!LoadZEBPath(platform::Utf8ToWide(argv[3]), archive, check)) {
        std::fprintf(stderr, "load_archive: %s did not load\n", argv[3]);
        return 1;
    }
    return 0;
}
