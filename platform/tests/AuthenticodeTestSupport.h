/*
 * Supplies byte images to sign and a fixture that signs them. MinimalPe lays out an image in
 * memory with the two little-endian writers. Sign then saves the bytes to a file, joins the
 * certificates into one chain file, lets Run start the signing program, and reads the result back,
 * so tests deal in bytes and not in paths. A running counter keeps the files of successive
 * signings in one test apart.
 */
#pragma once
// Test support: files signed with the build's maker certificate through osslsigncode, in a per-test folder.

#include "platform/process/Process.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace platform::testing {

// Stores the low byte first, so 0x8664 becomes 64 86. The vector is not grown: both bytes must
// already lie inside it.
inline void Put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}
// The four-byte form under the same rule: 0x40 becomes 40 00 00 00.
inline void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A small but well-formed 64-bit PE image: headers and one code section of one file-alignment unit.
inline std::vector<std::uint8_t> MinimalPe() {
    // Two units of 0x200 bytes, the headers and then the section's data. Fields not set below stay
    // zero, among them all directory entries, so the image starts without a signature.
    std::vector<std::uint8_t> image(0x400, 0);
    image[0] = 'M';
    image[1] = 'Z';
    // The field at 0x3C tells a loader where the PE signature starts, here directly after the
    // 64-byte DOS header.
    Put32(image, 0x3C, 0x40);
    // The length is given because the literal contains zero bytes, at which a string copy would
    // stop.
    std::memcpy(&image[0x40], "PE\0\0", 4);
    const std::size_t file = 0x44;
    Put16(image, file, 0x8664);          // machine
    Put16(image, file + 2, 1);           // sections
    Put16(image, file + 16, 240);        // optional header size
    Put16(image, file + 18, 0x22);       // executable, large address aware
    // The file header takes 20 bytes, which puts this at 0x58. The 240 bytes declared above are
    // 112 fixed ones plus 16 directories of 8, so the section header starts at 0x148 and ends at
    // 0x170, within the 0x200 bytes of headers.
    const std::size_t optional = file + 20;
    Put16(image, optional, 0x20B);
    Put32(image, optional + 16, 0x1000);     // entry point
    Put32(image, optional + 24, 0x40000000); // image base (low half)
    Put32(image, optional + 32, 0x1000);     // section alignment
    Put32(image, optional + 36, 0x200);      // file alignment
    Put16(image, optional + 40, 6);
    Put16(image, optional + 48, 6);
    Put32(image, optional + 56, 0x2000);     // image size
    Put32(image, optional + 60, 0x200);      // header size
    Put16(image, optional + 68, 3);          // console
    Put32(image, optional + 108, 16);        // directories
    const std::size_t section = optional + 240;
    std::memcpy(&image[section], ".text", 5);
    // In order: size in memory, address in memory, size in the file, offset in the file. The
    // section's 0x100 bytes at 0x1000 round up to one more 0x1000 unit, which gives the image size
    // of 0x2000.
    Put32(image, section + 8, 0x100);
    Put32(image, section + 12, 0x1000);
    Put32(image, section + 16, 0x200);
    Put32(image, section + 20, 0x200);
    Put32(image, section + 36, 0x60000020);
    // A single return instruction at file offset 0x200, which is mapped to the entry point 0x1000.
    image[0x200] = 0xC3;
    for (std::size_t i = 0x201; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
    return image;
}


class AuthenticodeSigningTest : public ::testing::Test {
protected:
    using Bytes = std::vector<std::uint8_t>;

    // The build has to define this macro as the folder that holds the certificates and the key.
    static std::filesystem::path SigningDir() { return QDX_SIGNING_DIR; }

    std::filesystem::path Write(const std::string& name, const Bytes& bytes) {
        const auto path = root_.Path() / name;
        // The stream closes at the end of the statement, so another program can read the complete
        // file as soon as the path is returned.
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
        // A failed ASSERT returns from this function only. The test is marked as failed but its
        // caller goes on, so Sign then returns an empty result if no output file was made.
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
        // Both names use the same number, and it advances only on the second: the first call makes
        // in-0 and out-0, the next in-1 and out-1.
        const auto in = Write("in-" + std::to_string(counter_) + extension, bytes);
        const auto out = root_.Path() / ("out-" + std::to_string(counter_++) + extension);
        const auto chain = root_.Path() / "chain.pem";
        {
            // The inner block closes the chain file before the signing program reads it. The
            // signer's own certificate goes first, followed by that of its issuer.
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
