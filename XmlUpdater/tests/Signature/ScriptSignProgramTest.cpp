/*
 * Runs the script-signing program as a separate process and checks its output with the engine's
 * own signature check. It covers signing with the build's key, which the check accepts by default,
 * signing with a freshly generated key, which it refuses, and bad arguments, which must leave no
 * output file. Each test works in its own TestMachineRoot and sets no other verification key
 * there.
 */
#include "XmlUpdater/Signature/SignatureCheck.h"
#include "platform/process/Process.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#ifndef QDX_SCRIPTSIGN_PROGRAM
#error "QDX_SCRIPTSIGN_PROGRAM names the script signer"
#endif

namespace XMLUpdater::v3 {
namespace {

namespace fs = std::filesystem;

// Opened in binary mode so that line endings arrive unchanged, as the signature covers exact
// bytes. A file that cannot be opened yields an empty string.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Returns the program's exit code, or -1000 if it did not start and -1001 if it did not finish
// within 60 seconds; neither can be mistaken for the success code 0.
int RunSigner(const std::vector<std::string>& arguments) {
    platform::ProcessOptions options;
    options.arguments = arguments;
    std::error_code error;
    platform::Process process = platform::Process::Start(QDX_SCRIPTSIGN_PROGRAM, options, error);
    if (!process.IsValid()) return -1000;
    const platform::ProcessWaitResult result = process.Wait(std::chrono::seconds(60));
    return result.status == platform::ProcessWaitStatus::Finished ? result.exitCode : -1001;
}

TEST(ScriptSignProgram, SignsWithTheBuildKeySoTheDefaultKeyVerifies) {
    platform::testing::TestMachineRoot root;
    // Mixes a byte order mark, a \r\n and a lone \n, none of which the signer may alter.
    const std::string script = "\xEF\xBB\xBF<UPDATEARRAY>\r\n</UPDATEARRAY>\n";
    {
        // The inner block closes the stream, and so flushes the file, before the signer reads it.
        std::ofstream out(root.Path() / "script.xml", std::ios::binary);
        out << script;
    }
    ASSERT_EQ(RunSigner({"--key", QDX_SCRIPT_SIGNING_KEY, "--input", (root.Path() / "script.xml").string(),
                         "--output", (root.Path() / "signed.xml").string()}),
              0);

    const std::string signedScript = ReadFile(root.Path() / "signed.xml");
    ASSERT_EQ(signedScript.substr(0, script.size()), script);
    EXPECT_EQ(signedScript.substr(script.size(), 6), "\r\n<!--");
    EXPECT_EQ(signedScript.substr(signedScript.size() - 3), "-->");
    std::size_t signedLength = 0;
    EXPECT_TRUE(NSignatureCheck::ForceVerifySignature(reinterpret_cast<const std::uint8_t*>(signedScript.data()),
                                                      signedScript.size(), &signedLength));
    EXPECT_EQ(signedLength, script.size());
}

TEST(ScriptSignProgram, AFreshKeyIsNotTheBuildKey) {
    platform::testing::TestMachineRoot root;
    const fs::path key = root.Path() / "fresh.pem";
    ASSERT_EQ(RunSigner({"--generate", key.string()}), 0);
    // The file holds a private key, so group and others must have no rights on it.
    EXPECT_EQ(fs::status(key).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    {
        std::ofstream out(root.Path() / "script.xml", std::ios::binary);
        out << "<UPDATEARRAY/>";
    }
    ASSERT_EQ(RunSigner({"--key", key.string(), "--input", (root.Path() / "script.xml").string(), "--output",
                         (root.Path() / "signed.xml").string()}),
              0);
    const std::string signedScript = ReadFile(root.Path() / "signed.xml");
    EXPECT_FALSE(NSignatureCheck::ForceVerifySignature(reinterpret_cast<const std::uint8_t*>(signedScript.data()),
                                                       signedScript.size(), nullptr));
}

TEST(ScriptSignProgram, FailsWithoutWritingOnBadInput) {
    platform::testing::TestMachineRoot root;
    EXPECT_NE(RunSigner({"--key", (root.Path() / "missing.pem").string(), "--input", "x", "--output",
                         (root.Path() / "out.xml").string()}),
              0);
    EXPECT_NE(RunSigner({"--bogus"}), 0);
    EXPECT_FALSE(fs::exists(root.Path() / "out.xml"));
}

}  // namespace
}  // namespace XMLUpdater::v3
