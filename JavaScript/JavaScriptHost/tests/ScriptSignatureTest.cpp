/*
 * Checks that a script host with verification on takes a script only when its last line carries a
 * valid signature over the Windows-1252 bytes before it. The fixture signs UTF-8 text with the
 * build's key, widens it and hands it to AddScript; the tests then look at the thrown text, the
 * stored scripts and the captured log. Several tests also call VerifyScriptSignature on raw bytes,
 * below the host. Most negative cases start from a valid signature and change one thing, so the
 * refusal can be traced to that change.
 */
#include "JavaScript/JavaScriptHost/ScriptSignature.h"
#include "JavaScript/JavaScriptHost/tests/TestScriptEnvironment.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "JavaScriptHost/AsyncHostHelperScript.h"
#include "platform/text/TextEncoding.h"
#include "platform/text/Windows1252.h"
#include "tools/scriptsign/ScriptSigner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace script_signature_test {
namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::testing;

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

class ScriptSignatureTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // key.
        ASSERT_TRUE(signer_.LoadPrivateKey(QDX_SCRIPT_SIGNING_KEY, error)) << error;
        environment_.host.SetVerifySignature(true);
    }
    // The UTF-8 script with its signature line, as a wide text.
    std::wstring Signed(const std::string& utf8) {
        std::string error;
        const std::string signedScript = signer_.SignJavaScript(utf8, error);
        // A non-fatal check, because the ASSERT macros work only in functions that return void.
        // After a failure the test goes on with an empty text.
        EXPECT_FALSE(signedScript.empty()) << error;
        return platform::Utf8ToWide(signedScript);
    }
    // AddScript's outcome: empty when accepted, else the thrown text.
    std::string Add(const std::wstring& text, const wchar_t* source = nullptr) {
        // Only std::runtime_error counts as a refusal; another exception type escapes and fails
        // the test.
        try {
            environment_.host.AddScript(text.c_str(), source);
            return {};
        } catch (const std::runtime_error& error) {
            return error.what();
        }
    }

    scriptsign::ScriptSigner signer_;
    TestEnvironmentFactory environment_;
};

TEST_F(ScriptSignatureTest, ASignedScriptRunsUnchangedAndAChangedByteIsRefused) {
    InstallCore::testing::ThresholdGuard threshold;
    InstallCore::testing::LoggedSession session;
    const std::wstring text = Signed("var total = 1;\r\nfunction f() { return total; }");
    EXPECT_EQ(text.substr(text.size() - 2), L"++");
    EXPECT_EQ(Add(text), "");
    ASSERT_EQ(environment_.host.Scripts().size(), 1u);
    // The host keeps the whole text, signature line included.
    EXPECT_EQ(environment_.host.Scripts()[0], text);

    std::wstring changed = text;
    // Index 4 is the first letter of "total", after the four characters of "var ". The text stays
    // valid script, so only the signature can give the change away.
    changed[4] = L'T';
    const std::string thrown = Add(changed);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves whatever follows the colon open.
    EXPECT_EQ(thrown.rfind("Signature check for script verification failed (thrown from "
                           "JavaScript/JavaScriptHost/SignatureVerifyingScriptHostBase.cpp:",
                           0),
              0u)
        << thrown;
    // Still the one script from before: a refused text is not stored.
    EXPECT_EQ(environment_.host.Scripts().size(), 1u);
    EXPECT_TRUE(Contains(session.Messages(), "Signature Verification failed"));
}

TEST_F(ScriptSignatureTest, Windows1252CharactersAreCheckedAsTheirOwnBytes) {
    const std::wstring text = Signed("var s = \"caf\xC3\xA9 \xE2\x82\xAC \xC5\xA0\";");
    EXPECT_NE(text.find(L"caf\u00E9 \u20AC \u0160"), std::wstring::npos);
    EXPECT_EQ(Add(text), "");
    // The euro sign and the S with caron share no byte with their neighbours: swapping one for another of the
    // code page changes the signed bytes.
    std::wstring swapped = text;
    // Both characters have a Windows-1252 byte, 80 for the euro sign and 8C for U+0152. The text
    // therefore still converts, and the refusal comes from the signature.
    swapped[swapped.find(L'\u20AC')] = L'\u0152';
    EXPECT_NE(Add(swapped), "");
}

struct OutsideCase {
    const char* name;
    std::wstring inserted;
};
class CharactersOutsideTheCodePage : public ScriptSignatureTest, public ::testing::WithParamInterface<OutsideCase> {};

TEST_P(CharactersOutsideTheCodePage, FailTheCheckAndNameTheSource) {
    InstallCore::testing::ThresholdGuard threshold;
    InstallCore::testing::LoggedSession session;
    const std::wstring text = Signed("var s = \"x\";");
    // A character with no byte of its own, added where it would run; at the start it stands for a byte-order mark.
    const std::wstring changed = GetParam().inserted == L"\uFEFF"
                                     ? GetParam().inserted + text
                                     : text.substr(0, 9) + GetParam().inserted + text.substr(9);
    EXPECT_NE(Add(changed, L"C:\\scripts\\odd.js"), "");
    EXPECT_TRUE(Contains(session.Messages(), "Script C:\\scripts\\odd.js has a character outside Windows-1252"));
    EXPECT_TRUE(environment_.host.Scripts().empty());
}
// U+0080 belongs here because byte 80 of the code page is the euro sign; mapping the control
// character to that byte would let two different texts share one signature.
INSTANTIATE_TEST_SUITE_P(Characters, CharactersOutsideTheCodePage,
                         ::testing::Values(OutsideCase{"LatinAWithOgonek", L"\u0105"},
                                           OutsideCase{"C1Control", L"\u0080"}, OutsideCase{"Greek", L"\u03B1"},
                                           OutsideCase{"OutsideBmp", L"\U0001F600"},
                                           OutsideCase{"ByteOrderMark", L"\uFEFF"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScriptSignatureTest, TheCommentLayoutAndLowerCaseDigitsVerify) {
    const std::string script = "<!-- a page fragment -->";
    std::string error;
    const std::string signedScript = signer_.Sign(script, error);  // "\r\n<!--" lower-case digits "-->"
    ASSERT_FALSE(signedScript.empty()) << error;
    // Receives the length without the signature line. Here that is 24 of 161 bytes, the line
    // taking 137: six for the opener, 128 digits and three for the closer.
    std::size_t dataLength = 0;
    EXPECT_TRUE(VerifyScriptSignature(signedScript.data(), signedScript.size(), &dataLength));
    EXPECT_EQ(dataLength, script.size());
    EXPECT_EQ(Add(platform::Utf8ToWide(signedScript)), "");
}

struct RewrittenLineCase {
    const char* name;
    const char* opener;
    const char* closer;
    bool lowerCase;
    bool accepted;
};
class SignatureLineForms : public ScriptSignatureTest, public ::testing::WithParamInterface<RewrittenLineCase> {};

// The same script and the same valid digits; only the bytes around them change. The text runs with this line,
// so only the exact comment may pass.
TEST_P(SignatureLineForms, OnlyTheExactCommentPasses) {
    InstallCore::testing::ThresholdGuard threshold;
    InstallCore::testing::LoggedSession session;
    // The script defines L so that the line rewritten as L("...") would be a working call that
    // changes total.
    const std::string script = "var total = 1;\r\nfunction L(x) { total = x; }";
    std::string error;
    std::string digits = signer_.SignatureHex(script, error);
    ASSERT_EQ(digits.size(), 128u) << error;
    if (GetParam().lowerCase) std::transform(digits.begin(), digits.end(), digits.begin(), ::tolower);
    const std::string text = script + GetParam().opener + digits + GetParam().closer;
    // The text is plain ASCII, so its UTF-8 and Windows-1252 bytes are the same and the host below
    // must reach the same verdict.
    EXPECT_EQ(VerifyScriptSignature(text.data(), text.size(), nullptr), GetParam().accepted);
    const std::string thrown = Add(platform::Utf8ToWide(text));
    EXPECT_EQ(thrown.empty(), GetParam().accepted) << thrown;
    if (!GetParam().accepted) {
        EXPECT_TRUE(Contains(session.Messages(), "The signature line is not in its exact form"));
        EXPECT_TRUE(environment_.host.Scripts().empty());
    } else {
        ASSERT_EQ(environment_.host.Scripts().size(), 1u);
        EXPECT_EQ(environment_.host.Scripts()[0], platform::Utf8ToWide(text));
    }
}
// Each refused form is as long as a genuine one: "\nL(\"" with "\")" takes 4 + 2 bytes, like
// "\r\n//" with "++", and " \n<!--" takes 6, like "\r\n<!--". The digits therefore sit at the
// expected offset and still match the script, which leaves the surrounding bytes as the only
// ground for refusal.
INSTANTIATE_TEST_SUITE_P(
    Forms, SignatureLineForms,
    ::testing::Values(RewrittenLineCase{"LineComment", "\r\n//", "++", false, true},
                      RewrittenLineCase{"LineCommentLowerCase", "\r\n//", "++", true, true},
                      RewrittenLineCase{"XmlComment", "\r\n<!--", "-->", false, true},
                      RewrittenLineCase{"RewrittenIntoACall", "\nL(\"", "\")", false, false},
                      RewrittenLineCase{"RewrittenIntoAnAssignment", "\nx=\"", "\";", true, false},
                      RewrittenLineCase{"XmlCommentWithoutCarriageReturn", " \n<!--", "-->", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct LengthCase {
    const char* name;
    std::size_t scriptLength;
    bool accepted;
    const char* logLine;
};
class SignedLengths : public ScriptSignatureTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(SignedLengths, TooShortAndEmptyScriptsFail) {
    InstallCore::testing::ThresholdGuard threshold;
    InstallCore::testing::LoggedSession session;
    std::string error;
    const std::string hex = signer_.SignatureHex(std::string(GetParam().scriptLength, 'x'), error);
    std::string text = std::string(GetParam().scriptLength, 'x') + "\r\n//" + hex + "++";
    // Picks the case by its name, so renaming it changes the test. Dropping the leading carriage
    // return leaves one byte less than in the case before, and the check then stops at parsing
    // instead of at adding the data.
    if (std::string(GetParam().name) == "ShorterThanTheTrailer") text = text.substr(1);
    EXPECT_EQ(VerifyScriptSignature(text.data(), text.size(), nullptr), GetParam().accepted);
    if (GetParam().logLine != nullptr) {
        EXPECT_TRUE(Contains(session.Messages(), GetParam().logLine));
    }
}
// The shortest accepted text is one byte of script before the signature line. With no script at
// all the line may be complete, but there is no data to check.
INSTANTIATE_TEST_SUITE_P(Lengths, SignedLengths,
                         ::testing::Values(LengthCase{"OneByte", 1, true, nullptr},
                                           LengthCase{"ExactlyTheTrailer", 0, false, "Failed to add data buffer"},
                                           LengthCase{"ShorterThanTheTrailer", 0, false,
                                                      "Failed to parse the signature info buffer"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScriptSignatureTest, AnotherKeysSignatureAndTheFlagOff) {
    scriptsign::ScriptSigner other;
    std::string error;
    // Makes a key of its own, so the line below has the right form and only the key is wrong.
    ASSERT_TRUE(other.Generate(error));
    const std::wstring foreign = platform::Utf8ToWide(other.SignJavaScript("var a = 1;", error));
    EXPECT_NE(Add(foreign), "");
    // A null pointer is refused even when the length claims ten bytes.
    EXPECT_EQ(VerifyScriptSignature(nullptr, 10, nullptr), false);

    environment_.host.SetVerifySignature(false);
    EXPECT_FALSE(environment_.host.GetVerifySignature());
    // U+0105 fails the check when it is on; with it off, the text is neither converted nor
    // verified.
    EXPECT_EQ(Add(L"not signed at all \u0105"), "");
    // One entry also shows that the script signed with the other key was not stored.
    ASSERT_EQ(environment_.host.Scripts().size(), 1u);
    EXPECT_EQ(environment_.host.Scripts()[0], L"not signed at all \u0105");
}

TEST_F(ScriptSignatureTest, TheSignerRefusesWhatHasNoWindows1252Form) {
    std::string error;
    // C4 85 is U+0105, which has no Windows-1252 byte. The signer reports this with an empty
    // result and an error text.
    EXPECT_TRUE(signer_.SignJavaScript("var s = \"\xC4\x85\";", error).empty());
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(signer_.SignJavaScript("\xEF\xBB\xBFvar s;", error).empty());
}

TEST_F(ScriptSignatureTest, TheBuiltInHelperScriptIsSignedWithTheBuildKey) {
    const auto buildKey = signer_.PublicPoint();
    // Compares the public half of the fixture's key with the one built into the host. If they
    // differed, scripts signed here could not verify, whatever their form. The comparison runs
    // over the length of the first key, so the second must be at least as long.
    EXPECT_TRUE(std::equal(buildKey.begin(), buildKey.end(), BuiltInScriptVerificationKey().begin()));
    // The helper text already carries its signature line; nothing signs it here, so this checks
    // the embedded text as it is.
    EXPECT_EQ(Add(platform::Utf8ToWide(generated::kAsyncHostHelperScript)), "");
}

}  // namespace
}  // namespace script_signature_test
