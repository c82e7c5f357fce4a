/*
 * Runs the script signer as a separate process and checks the file it leaves behind.
 * SignJavaScript passes the key, input and output paths and reduces the run to one exit code; the
 * tests write in.js first and look at out.js afterwards. An accepted script is checked piece by
 * piece for its layout and then with the host's own VerifyScriptSignature. Refused input must give
 * a non-zero code and no output file.
 */
#include "JavaScript/JavaScriptHost/ScriptSignature.h"
#include "platform/process/Process.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/Windows1252.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef QDX_SCRIPTSIGN_PROGRAM
#error "QDX_SCRIPTSIGN_PROGRAM names the script signer"
#endif

namespace script_sign_program_test {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
    // Binary mode keeps "\r\n" as stored, which the size checks rely on. A file that cannot be
    // opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Returns the program's exit code, or -1000 if it did not start and -1001 if it did not finish
// within 60 seconds, so a failed check shows which of these happened.
int SignJavaScript(const fs::path& input, const fs::path& output) {
    platform::ProcessOptions options;
    options.arguments = {"--format", "js", "--key", QDX_SCRIPT_SIGNING_KEY, "--input", input.string(), "--output",
                         output.string()};
    std::error_code error;
    platform::Process process = platform::Process::Start(QDX_SCRIPTSIGN_PROGRAM, options, error);
    if (!process.IsValid()) return -1000;
    const platform::ProcessWaitResult result = process.Wait(std::chrono::seconds(60));
    return result.status == platform::ProcessWaitStatus::Finished ? result.exitCode : -1001;
}

TEST(ScriptSignProgram, JavaScriptStaysUtf8AndIsSignedOverItsWindows1252Form) {
    platform::testing::TestMachineRoot root;
    const std::string script = "var euro = \"\xE2\x82\xAC\";\r\n";
    std::ofstream(root.Path() / "in.js", std::ios::binary) << script;
    ASSERT_EQ(SignJavaScript(root.Path() / "in.js", root.Path() / "out.js"), 0);
    const std::string signedScript = ReadFile(root.Path() / "out.js");
    // The signature line adds 134 bytes: "\r\n//", 128 hex digits and "++". The script has 19
    // bytes, three of them for the euro sign, so 153 are expected.
    ASSERT_EQ(signedScript.size(), script.size() + 4 + 128 + 2);
    EXPECT_EQ(signedScript.substr(0, script.size()), script);
    EXPECT_EQ(signedScript.substr(script.size(), 4), "\r\n//");
    EXPECT_EQ(signedScript.substr(signedScript.size() - 2), "++");
    const std::string digits = signedScript.substr(script.size() + 4, 128);
    EXPECT_EQ(digits.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // The signature covers the Windows-1252 form, where the euro sign is the single byte 80, while
    // the file holds its three UTF-8 bytes. Without this conversion the check would run over
    // different bytes and fail.
    const auto bytes = platform::Utf8ToWindows1252Strict(signedScript);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(Corvane::Script::VerifyScriptSignature(bytes->data(), bytes->size(), nullptr));
}

struct RefusedCase {
    const char* name;
    std::string bytes;
};
class ScriptSignRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ScriptSignRefuses, TextWithoutAWindows1252FormAndWritesNothing) {
    platform::testing::TestMachineRoot root;
    std::ofstream(root.Path() / "in.js", std::ios::binary) << GetParam().bytes;
    EXPECT_NE(SignJavaScript(root.Path() / "in.js", root.Path() / "out.js"), 0);
    EXPECT_FALSE(fs::exists(root.Path() / "out.js"));
}
// U+FEFF and the Greek alpha are valid UTF-8 but have no Windows-1252 byte; a lone FF is not UTF-8
// at all.
INSTANTIATE_TEST_SUITE_P(Inputs, ScriptSignRefuses,
                         ::testing::Values(RefusedCase{"ByteOrderMark", "\xEF\xBB\xBFvar a;"},
                                           RefusedCase{"Greek", "var a = \"\xCE\xB1\";"},
                                           RefusedCase{"NotUtf8", "var a = \"\xFF\";"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace script_sign_program_test
