#include "InstallCore/src/Utility/Security/CodeIntegrity.h"
#include "InstallCore/src/Utility/Security/FileValidator.h"

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/tests/AuthenticodeTestSupport.h"
#include "platform/text/TextEncoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using ::testing::Contains;
using ::testing::Not;

class FileValidatorTest : public platform::testing::AuthenticodeSigningTest {
protected:
    std::filesystem::path SignedProgram() {
        const auto program = root_.Path() / "signed-program";
        std::filesystem::copy_file(std::filesystem::path(QDX_TEST_PROGRAM), program,
                                   std::filesystem::copy_options::overwrite_existing);
        Run(QDX_CODESIGN, {"--key", (SigningDir() / "maker.key").string(), "--cert",
                           (SigningDir() / "maker.pem").string(), "--chain", (SigningDir() / "code-ca.pem").string(),
                           program.string()});
        return program;
    }
    std::filesystem::path UnsignedProgram() {
        const auto program = root_.Path() / "unsigned-program";
        std::filesystem::copy_file(std::filesystem::path(QDX_TEST_PROGRAM), program,
                                   std::filesystem::copy_options::overwrite_existing);
        return program;
    }
    static std::wstring Wide(const std::filesystem::path& path) { return platform::Utf8ToWide(path.string()); }

    InstallCore::testing::LoggedSession log_;
};

TEST_F(FileValidatorTest, SignedProgramIsAcceptedWithoutALogLine) {
    const auto path = Wide(SignedProgram());
    EXPECT_TRUE(InstallCore::FileValidator::ValidateWith(path, false));
    EXPECT_THAT(log_.Messages(), Not(Contains(::testing::HasSubstr("Digital signature validation failed"))));
}

struct RefusalCase {
    const char* name;
    bool testSigning;
    bool accepted;
};

class FileValidatorRefusal : public FileValidatorTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FileValidatorRefusal, UnsignedAndAlteredFilesPassOnlyInTestSigningMode) {
    const auto unsignedPath = Wide(UnsignedProgram());
    EXPECT_EQ(InstallCore::FileValidator::ValidateWith(unsignedPath, GetParam().testSigning), GetParam().accepted);
    const std::string reason = "Digital signature validation failed for: " + platform::WideToUtf8(unsignedPath) +
                               ". Error: not signed by Corvane";
    EXPECT_THAT(log_.Messages(), Contains(reason));

    // An altered copy of a signed program is refused the same way, never taken for the maker's.
    const auto signedPath = SignedProgram();
    Bytes bytes = Read(signedPath);
    bytes[bytes.size() / 4] ^= 0x01;
    const auto altered = Write("altered-program", bytes);
    EXPECT_EQ(InstallCore::FileValidator::ValidateWith(Wide(altered), GetParam().testSigning), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileValidatorRefusal,
                         ::testing::Values(RefusalCase{"Normal", false, false}, RefusalCase{"TestSigning", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes the program holds in memory get the verdict their file would get, without any file being read.
TEST_F(FileValidatorTest, BytesInMemoryGetTheVerdictOfTheirFile) {
    const auto signedPath = SignedProgram();
    Bytes altered = Read(signedPath);
    altered[altered.size() / 4] ^= 0x01;
    const struct {
        const char* name;
        Bytes bytes;
        bool accepted;
    } cases[] = {{"signed", Read(signedPath), true}, {"unsigned", Read(UnsignedProgram()), false},
                 {"altered", altered, false}, {"empty", {}, false}};
    for (const auto& c : cases) {
        const std::wstring name = L"memory:" + platform::Utf8ToWide(c.name);
        EXPECT_EQ(InstallCore::FileValidator::ValidateWith(std::span<const std::uint8_t>(c.bytes), name, false),
                  c.accepted)
            << c.name;
        // Test-signing mode lets anything pass, as for a file.
        EXPECT_TRUE(c.bytes.empty() ||
                    InstallCore::FileValidator::ValidateWith(std::span<const std::uint8_t>(c.bytes), name, true))
            << c.name;
    }
    EXPECT_THAT(log_.Messages(),
                Contains("Digital signature validation failed for: memory:unsigned. Error: not signed by Corvane"));
}

TEST_F(FileValidatorTest, FoldersAndMissingFilesAreNeverAccepted) {
    for (const bool testSigning : {false, true}) {
        EXPECT_FALSE(InstallCore::FileValidator::ValidateWith(Wide(root_.Path()), testSigning));
        EXPECT_FALSE(InstallCore::FileValidator::ValidateWith(Wide(root_.Path() / "missing"), testSigning));
        EXPECT_FALSE(InstallCore::FileValidator::ValidateWith(Wide(root_.Path() / "no-folder" / "missing"), testSigning));
    }
    const auto messages = log_.Messages();
    const std::string root = root_.Path().string();
    EXPECT_THAT(messages, Contains("Digital signature validation failed for: " + root + ". Error: not a file"));
    EXPECT_THAT(messages, Contains("Digital signature validation failed for: " + root +
                                   "/missing. Error: invalid file (Windows error 2)"));
    EXPECT_THAT(messages, Contains("Digital signature validation failed for: " + root +
                                   "/no-folder/missing. Error: invalid file (Windows error 3)"));
}

TEST_F(FileValidatorTest, TheDescriptorFormChecksTheOpenFile) {
    int error = 0;
    const auto signedFile = platform::OpenFileForReading(SignedProgram(), error);
    ASSERT_TRUE(signedFile) << error;
    EXPECT_TRUE(InstallCore::FileValidator::ValidateWith(signedFile.Get(), L"signed", false));

    const auto unsignedFile = platform::OpenFileForReading(UnsignedProgram(), error);
    ASSERT_TRUE(unsignedFile) << error;
    EXPECT_FALSE(InstallCore::FileValidator::ValidateWith(unsignedFile.Get(), L"unsigned", false));
    EXPECT_TRUE(InstallCore::FileValidator::ValidateWith(unsignedFile.Get(), L"unsigned", true));
    EXPECT_FALSE(InstallCore::FileValidator::ValidateWith(-1, L"closed", true));
}

struct IntegrityCase {
    const char* name;
    std::optional<std::uint32_t> options;
    bool testSigning;
    const char* line;
};

class TestSigningFlag : public ::testing::TestWithParam<IntegrityCase> {};

TEST_P(TestSigningFlag, ComesFromTheTestSignBit) {
    InstallCore::testing::LoggedSession log;
    EXPECT_EQ(InstallCore::CodeIntegrity::detail::TestSigningFromOptions(GetParam().options, 5),
              GetParam().testSigning);
    if (GetParam().line != nullptr) {
        EXPECT_THAT(log.Messages(), Contains(std::string(GetParam().line)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TestSigningFlag,
    ::testing::Values(IntegrityCase{"Off", 0x1u, false, nullptr},
                      IntegrityCase{"On", 0x3u, true, "Windows is running in test mode"},
                      IntegrityCase{"QueryFailed", std::nullopt, false, "Unable to query code integrity info: 5"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TestSigning, IsOffOnAMachineThatDoesNotSetIt) {
    InstallCore::testing::LoggedSession log;
    EXPECT_FALSE(InstallCore::CodeIntegrity::IsTestSigningEnabled());
    EXPECT_FALSE(InstallCore::CodeIntegrity::IsTestSigningEnabled());
}

}  // namespace
