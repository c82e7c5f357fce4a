#pragma once

#include "tools/zebpack/ZebSigner.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zebpack {

struct PackFile {
    std::wstring name;  // "\" separators
    std::vector<std::uint8_t> data;
    bool bcj2 = false;  // versions 3 and 4: store as the four BCJ2 streams
};

struct PackString {
    std::wstring name;
    std::wstring value;
};

struct PackLink {
    std::wstring name;
    std::wstring link;
    std::wstring url;
    std::vector<std::wstring> events;
};

struct PackOptions {
    std::uint16_t version = 4;
    bool compress = true;  // versions 3 and 4
    // The shipped settings: lc 0, lp 2, pb 2, 128 MiB dictionary (the encoder shrinks it to the content).
    std::uint32_t dictionarySize = 128u * 1024 * 1024;
    int lc = 0;
    int lp = 2;
    int pb = 2;
    int level = 7;
};

// Lays out, compresses and signs one archive. Refuses two names that fold alike (ASCII A-Z), names too long
// for the format, links in version 4, and more entries than the counts can hold.
class ZebPacker {
public:
    static bool Pack(const std::vector<PackString>& strings, const std::vector<PackLink>& links,
                     const std::vector<PackFile>& files, const PackOptions& options, const ZebSigner& signer,
                     std::vector<std::uint8_t>& archive, std::string& error);
};

}  // namespace zebpack
