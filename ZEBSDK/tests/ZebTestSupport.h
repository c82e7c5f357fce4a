#pragma once

#include "ZEBSDK/ZebFormat.h"
#include "tools/zebpack/ZebPacker.h"
#include "tools/zebpack/ZebSigner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace zeb_testing {

// The build's archive-signing key: archives signed with it pass the production check.
inline const zebpack::ZebSigner& BuildSigner() {
    static const zebpack::ZebSigner signer = [] {
        zebpack::ZebSigner s;
        std::string error;
        EXPECT_TRUE(s.LoadPrivateKey(QDX_ZEB_SIGNING_KEY, error)) << error;
        return s;
    }();
    return signer;
}

inline std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Something shaped like x86 code: plenty of E8/E9/0F 8x with targets inside and outside the data.
inline std::vector<std::uint8_t> X86Like(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned pick = random() % 16;
        if (pick == 0) {
            data[i] = 0xE8;
        } else if (pick == 1) {
            data[i] = 0xE9;
        } else if (pick == 2) {
            data[i] = 0x0F;
        } else if (pick == 3) {
            data[i] = static_cast<std::uint8_t>(0x80 + random() % 16);
        } else {
            data[i] = static_cast<std::uint8_t>(random() % 7 == 0 ? random() : random() % 8);
        }
    }
    return data;
}

inline std::vector<std::uint8_t> Pack(const std::vector<zebpack::PackString>& strings,
                                      const std::vector<zebpack::PackLink>& links,
                                      const std::vector<zebpack::PackFile>& files,
                                      const zebpack::PackOptions& options) {
    std::vector<std::uint8_t> archive;
    std::string error;
    EXPECT_TRUE(zebpack::ZebPacker::Pack(strings, links, files, options, BuildSigner(), archive, error)) << error;
    return archive;
}

// Signs the archive again after a test changed it, so that checks behind the signature are reached.
inline void Resign(std::vector<std::uint8_t>& archive) {
    namespace fmt = Orlix::Internal::v2::zeb_format;
    ASSERT_GE(archive.size(), fmt::kSignatureOffset + fmt::kSignatureSize);
    std::fill_n(archive.begin() + fmt::kSignatureOffset, fmt::kSignatureSize, 0);
    std::array<std::uint8_t, 96> signature{};
    std::string error;
    ASSERT_TRUE(BuildSigner().Sign(archive, signature, error)) << error;
    std::memcpy(archive.data() + fmt::kSignatureOffset, signature.data(), signature.size());
}

inline void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
}

inline bool AnyContains(const std::vector<std::string>& messages, const std::string& part) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.find(part) != std::string::npos; });
}

}  // namespace zeb_testing
