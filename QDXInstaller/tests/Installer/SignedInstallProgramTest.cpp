/*
 * Checks the signature of the built `install` program through the file validator. The fixture
 * finds the program in QDX_BIN_DIR, and the tests validate it as built, with one bit changed at
 * several places, and with its last byte cut off. Changed copies go into a temporary machine root,
 * so the built program itself is never written to.
 */
#include "InstallCore/src/Utility/Security/FileValidator.h"

#include "platform/process/EnvironmentVariables.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// The build signs `install` after each link: the file validator accepts it and refuses any altered copy.
class SignedInstallProgram : public ::testing::Test {
protected:
    void SetUp() override {
        const auto folder = platform::ReadEnvironmentVariable("QDX_BIN_DIR");
        ASSERT_TRUE(folder.has_value()) << "QDX_BIN_DIR is not set";
        program_ = std::filesystem::path(*folder) / "install";
        ASSERT_TRUE(std::filesystem::exists(program_)) << program_;
    }

    // Flips the lowest bit of one byte, so the copy always differs but keeps its size. An offset
    // past the end falls on the last byte: 5000 in a file of 4000 bytes changes byte 3999. Each
    // call overwrites the previous copy.
    std::filesystem::path AlteredCopy(std::size_t at) {
        std::ifstream in(program_, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bytes[at < bytes.size() ? at : bytes.size() - 1] ^= 0x01;
        const auto copy = root_.Path() / "install-copy";
        // The temporary stream closes at the end of this statement, so the copy is complete before
        // its path is returned.
        std::ofstream(copy, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return copy;
    }

    platform::testing::TestMachineRoot root_;
    std::filesystem::path program_;
};

// The counterpart of the refusals below, which a validator that refused everything would also
// pass.
TEST_F(SignedInstallProgram, IsAccepted) {
    EXPECT_TRUE(InstallCore::FileValidator::ValidateWith(platform::Utf8ToWide(program_.string()), false));
}

TEST_F(SignedInstallProgram, AlteredCopiesAreRefused) {
    // The last two offsets count back from the end, so they follow the signature data when the
    // program's size changes.
    const auto size = std::filesystem::file_size(program_);
    // A byte of the program itself, a byte of the signature, a byte of the trailer that names the signature.
    for (const std::size_t at : {std::size_t{4096}, static_cast<std::size_t>(size - 200), static_cast<std::size_t>(size - 30)}) {
        EXPECT_FALSE(InstallCore::FileValidator::ValidateWith(platform::Utf8ToWide(AlteredCopy(at).string()), false))
            << at;
    }
}

TEST_F(SignedInstallProgram, ATruncatedCopyIsRefused) {
    std::ifstream in(program_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Even one missing byte at the very end must be noticed.
    bytes.resize(bytes.size() - 1);
    const auto copy = root_.Path() / "install-short";
    std::ofstream(copy, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_FALSE(InstallCore::FileValidator::ValidateWith(platform::Utf8ToWide(copy.string()), false));
}

}  // namespace
