#pragma once
// Test support: content cabinets made with gcab and signed with the build's maker certificate.

#include "cv-av-sig-lib/trust/content_build_digests.h"
#include "cv-av-sig-lib/trust/result_cache.h"
#include "cv-av-sig-lib/trust/signature_evaluation.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/tests/AuthenticodeTestSupport.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace ctp::trust::testing {

namespace fs = std::filesystem;

inline std::wstring Wide(const fs::path& path) { return platform::Utf8ToWide(path.string()); }

// Content of the given version whose one entry names the build's code-signing CA as the maker, so that a later
// cabinet still classifies as the maker's under it.
inline std::string ContentText(std::uint64_t version) {
    return R"({"version": )" + std::to_string(version) + R"(, "certs": [{"type": 0, "hash": ")" +
           std::string(build_digests::code_ca) + R"(", "name": "from cab"}]})";
}

class ContentCab : public platform::testing::AuthenticodeSigningTest {
protected:
    void SetUp() override {
        const auto roots = platform::MachinePath(platform::MachinePlace::TrustedRoots);
        fs::create_directories(roots);
        fs::copy_file(SigningDir() / "root-ca.pem", roots / "build-root.pem");
    }

    // A cabinet of the given entries, maker-signed unless `sign` is false, saved as `folder`/cv-av-trust.cab.
    fs::path MakeCab(const std::vector<std::pair<std::string, std::string>>& entries, bool sign = true,
                     const fs::path& folder_name = "cab") {
        const auto staging = root_.Path() / ("staging-" + std::to_string(counter_++));
        fs::create_directories(staging);
        std::vector<std::string> arguments = {"-c", (staging / "out.cab").string()};
        for (const auto& [name, text] : entries) {
            std::ofstream(staging / name, std::ios::binary) << text;
            arguments.push_back(name);
        }
        Run("/usr/bin/gcab", arguments, staging);
        Bytes bytes = Read(staging / "out.cab");
        if (sign) bytes = Sign(bytes, ".cab");
        const auto folder = root_.Path() / folder_name;
        fs::create_directories(folder);
        const auto cab = folder / "cv-av-trust.cab";
        std::ofstream(cab, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return cab;
    }

    // The system reader, counting the reads that reach the disk.
    signature_reader CountingReader() {
        return [this](int handle, auto type, std::wstring_view path) {
            ++reads_;
            return system_signature_reader()(handle, type, path);
        };
    }

    result_cache cache_;
    int reads_ = 0;
};

}  // namespace ctp::trust::testing
