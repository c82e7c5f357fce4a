#pragma once
// Test support: files signed with the build's maker certificate through osslsigncode, in a per-test folder.

#include "platform/Process.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace platform::testing {

class AuthenticodeSigningTest : public ::testing::Test {
protected:
    using Bytes = std::vector<std::uint8_t>;

    static std::filesystem::path SigningDir() { return QDX_SIGNING_DIR; }

    std::filesystem::path Write(const std::string& name, const Bytes& bytes) {
        const auto path = root_.Path() / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    static Bytes Read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Runs a program to its end and expects exit code 0.
    static void Run(const std::filesystem::path& program, std::vector<std::string> arguments,
                    const std::filesystem::path& workingFolder = {}) {
        ProcessOptions options;
        options.arguments = std::move(arguments);
        options.workingFolder = workingFolder;
        std::error_code error;
        auto process = Process::Start(program, options, error);
        ASSERT_FALSE(error) << program << ": " << error.message();
        const auto result = process.Wait(std::chrono::seconds(60));
        ASSERT_EQ(result.status, ProcessWaitStatus::Finished);
        ASSERT_EQ(result.exitCode, 0) << program;
    }

    // Signs `bytes` (saved with `extension`) with the maker certificate; extra osslsigncode arguments such as
    // "-nest" or "-h", "sha384".
    Bytes Sign(const Bytes& bytes, const std::string& extension, const std::vector<std::string>& extra = {}) {
        const auto in = Write("in-" + std::to_string(counter_) + extension, bytes);
        const auto out = root_.Path() / ("out-" + std::to_string(counter_++) + extension);
        const auto chain = root_.Path() / "chain.pem";
        {
            std::ofstream pem(chain, std::ios::binary);
            for (const char* part : {"maker.pem", "code-ca.pem"}) {
                std::ifstream certificate(SigningDir() / part, std::ios::binary);
                pem << certificate.rdbuf();
            }
        }
        std::vector<std::string> arguments = {"sign", "-certs", chain.string(), "-key",
                                              (SigningDir() / "maker.key").string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.insert(arguments.end(), {"-in", in.string(), "-out", out.string()});
        Run("/usr/bin/osslsigncode", arguments);
        return Read(out);
    }

    TestMachineRoot root_;
    int counter_ = 0;
};

}  // namespace platform::testing
