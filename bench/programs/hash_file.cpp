// hash_file: prints the SHA-256 of one file as the crypto layer computes it, as a whole process, so that it can be
// timed against other programs that hash the same file.
//
//   hash_file <file>
//
// Prints "<64 hex digits>  <file>"; exit status 0 when hashed, 1 when the file could not be read, 2 on bad arguments.

#include "core_tech/crypto.h"
#include "core_tech/hash_source_file.h"

#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: hash_file <file>\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "hash_file: cannot open %s\n", argv[1]);
        return 1;
    }
    core_tech::v1::crypto::detail::hash_source_file source(file);
    const std::uint32_t algorithm = 2;  // SHA-256
    std::byte digest[32];
    const core_tech::v1::crypto::hash_output output{digest, sizeof digest};
    std::error_code error;
    core_tech::v1::crypto::hash_file(source, &algorithm, &output, &error);
    if (error) {
        std::fprintf(stderr, "hash_file: %s: %s\n", argv[1], error.message().c_str());
        return 1;
    }
    for (const std::byte b : digest) std::printf("%02x", static_cast<unsigned>(b));
    std::printf("  %s\n", argv[1]);
    return 0;
}
