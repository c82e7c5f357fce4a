/*
 * Checks the signature on instruction scripts, which is a trailing comment with 128 hex digits
 * after the content. The fixture makes two fresh keys, stores the public half of one in the
 * machine registry as the key to trust, and captures the log. The layout tests then sign a script,
 * alter the buffer and check both the verdict and the signed length that is reported. Further
 * tests cover the built-in key that applies without a registry setting, settings that cannot be
 * used, the hex reader, and the test-signing mode that turns checking off.
 */
#include "XmlUpdater/Signature/ScriptSigningKey.h"
#include "XmlUpdater/Signature/SignatureCheck.h"
#include "XmlUpdater/tests/Engine/EngineTestSupport.h"
#include "platform/native/ProcessQuery.h"
#include "platform/registry/Registry.h"
#include "platform/testing/RegistryTestKey.h"
#include "platform/testing/TestMachineRoot.h"
#include "tools/scriptsign/ScriptSigner.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#ifndef QDX_SCRIPT_SIGNING_KEY
#error "QDX_SCRIPT_SIGNING_KEY names the build's script-signing key"
#endif

namespace XMLUpdater::v3::testing {
namespace {

using NSignatureCheck::ForceVerifySignature;

// At 151 bytes it is longer than the 134-byte trailer of the short layout, so the unsigned case
// still gets a signed length, 17. The \r\n before the opening UPDATEARRAY tag is the one that
// line_endings_changed shortens.
constexpr char kScript[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<UPDATEARRAY>\r\n  <UPDATE><UPDATECOMMANDS>"
    "<SETVAR Name=\"A\" Value=\"1\"/></UPDATECOMMANDS></UPDATE>\r\n</UPDATEARRAY>";

// A failed ASSERT returns from this helper only, so the caller runs on, though the test is already
// marked as failed.
void SetMachineValue(const wchar_t* keyPath, const wchar_t* name, platform::DWORD type,
                     const std::vector<std::uint8_t>& data) {
    platform::testing::RegistryKey key;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, platform::KEY_SET_VALUE,
                                       nullptr, key.Out(), nullptr),
              platform::ERROR_SUCCESS);
    ASSERT_EQ(platform::RegSetValueEx(key.Get(), name, 0, type, data.data(), static_cast<platform::DWORD>(data.size())),
              platform::ERROR_SUCCESS);
}

// Stores the 64-byte public point as raw binary, the one form of the key setting that the check
// accepts.
void TrustSigner(const scriptsign::ScriptSigner& signer) {
    const auto point = signer.PublicPoint();
    SetMachineValue(NSignatureCheck::kScriptKeySettingKey, NSignatureCheck::kScriptKeySettingValue,
                    platform::REG_BINARY, std::vector<std::uint8_t>(point.begin(), point.end()));
}

bool Verify(const std::string& buffer, std::size_t* signedLength = nullptr) {
    return ForceVerifySignature(reinterpret_cast<const std::uint8_t*>(buffer.data()), buffer.size(), signedLength);
}

// signer_ is the key the registry setting names; stranger_ is an equally valid key that is not
// registered.
class SignatureCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(signer_.Generate(error)) << error;
        ASSERT_TRUE(stranger_.Generate(error)) << error;
        TrustSigner(signer_);
        InstallLogger(logger_);
    }
    // Detaches the logger, so that later tests do not write into the one of this test.
    void TearDown() override { InstallLogger(nullptr); }

    std::string Sign(const std::string& content) {
        std::string error;
        std::string signedScript = signer_.Sign(content, error);
        EXPECT_FALSE(signedScript.empty()) << error;
        return signedScript;
    }

    // Declared first, so it is in place before SetUp writes the key setting and outlives the other
    // members.
    platform::testing::TestMachineRoot root_;
    std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
    scriptsign::ScriptSigner signer_;
    scriptsign::ScriptSigner stranger_;
};

struct LayoutCase {
    const char* name;
    // Makes the buffer from the script, this test's signer and a stranger's key.
    std::function<std::string(const std::string&, const scriptsign::ScriptSigner&, const scriptsign::ScriptSigner&)>
        make;
    bool verifies;
    std::size_t signedLength;  // expected when the layout fits
};

std::string SignedWith(const scriptsign::ScriptSigner& signer, const std::string& content) {
    std::string error;
    return signer.Sign(content, error);
}

// Four bytes of comment opener, 128 hex digits and two closing bytes make a trailer of 134 bytes;
// the full layout has 6 + 128 + 3 = 137.
std::string ShortLayout(const scriptsign::ScriptSigner& signer, const std::string& content) {
    std::string error;
    return content + "<!--" + signer.SignatureHex(content, error) + "\r\n";
}

// Changes only a to f, and only from the given offset on, so the script in front keeps its bytes
// and its signature still fits. 32 is the ASCII distance between the two cases.
std::string Upper(std::string text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (text[i] >= 'a' && text[i] <= 'f') text[i] = static_cast<char>(text[i] - 32);
    }
    return text;
}

// sizeof counts the terminating zero, which is not part of the script.
const std::size_t kScriptLength = sizeof(kScript) - 1;

class SignatureLayouts : public SignatureCheckTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(SignatureLayouts, VerifyOnlyTheExactSignedBytes) {
    const std::string buffer = GetParam().make(kScript, signer_, stranger_);
    // A start value that no case expects, so a length left unset would show. The length is also
    // expected when the signature is wrong, because it follows from the layout and not from the
    // verdict.
    std::size_t signedLength = 999999;
    EXPECT_EQ(Verify(buffer, &signedLength), GetParam().verifies);
    EXPECT_EQ(signedLength, GetParam().signedLength);
    if (!GetParam().verifies) {
        EXPECT_TRUE(logger_->Contains(L"File Signature Verification failed"));
    }
}

using S = const scriptsign::ScriptSigner&;
// The end of the buffer picks the layout: after the comment's closing mark the trailer counts 137
// bytes, otherwise 134. A \r\n added after a full signature thus leaves 139 - 134 = 5 bytes too
// many in the content, and an unsigned script loses 134 bytes of its own text. The bytes around
// the hex digits are skipped by count and not compared, which is why prefix_changed still
// verifies.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignatureLayouts,
    ::testing::Values(
        LayoutCase{"signed", [](const std::string& s, S a, S) { return SignedWith(a, s); }, true, kScriptLength},
        LayoutCase{"short_layout", [](const std::string& s, S a, S) { return ShortLayout(a, s); }, true,
                   kScriptLength},
        LayoutCase{"upper_case_hex",
                   [](const std::string& s, S a, S) { return Upper(SignedWith(a, s), kScriptLength); }, true,
                   kScriptLength},
        LayoutCase{"prefix_changed",
                   [](const std::string& s, S a, S) {
                       std::string b = SignedWith(a, s);
                       b[kScriptLength] = 'X';
                       return b;
                   },
                   true, kScriptLength},
        LayoutCase{"suffix_changed_short_layout",
                   [](const std::string& s, S a, S) {
                       std::string b = ShortLayout(a, s);
                       b[b.size() - 1] = 'Z';
                       return b;
                   },
                   true, kScriptLength},
        LayoutCase{"content_byte_changed",
                   [](const std::string& s, S a, S) {
                       std::string b = SignedWith(a, s);
                       // Index 60 lies inside the script text, in the opening UPDATE tag, so the
                       // signed content itself changes.
                       b[60] ^= 0x01;
                       return b;
                   },
                   false, kScriptLength},
        LayoutCase{"line_endings_changed",
                   [](const std::string& s, S a, S) {
                       std::string b = SignedWith(a, s);
                       // Erases just the \r, so the content is one byte shorter than what was
                       // signed.
                       b.erase(b.find("\r\n<UPDATEARRAY"), 1);
                       return b;
                   },
                   false, kScriptLength - 1},
        LayoutCase{"byte_order_mark_added",
                   [](const std::string& s, S a, S) { return "\xEF\xBB\xBF" + SignedWith(a, s); }, false,
                   kScriptLength + 3},
        LayoutCase{"line_break_after_comment",
                   [](const std::string& s, S a, S) { return SignedWith(a, s) + "\r\n"; }, false,
                   kScriptLength + 5},
        LayoutCase{"signature_byte_changed",
                   [](const std::string& s, S a, S) {
                       std::string b = SignedWith(a, s);
                       // 6 skips the bytes in front of the hex digits and 10 picks the eleventh
                       // digit. The swap that follows is certain to change it and still leaves a
                       // hex digit.
                       char& digit = b[kScriptLength + 6 + 10];
                       digit = digit == '0' ? '1' : '0';
                       return b;
                   },
                   false, kScriptLength},
        LayoutCase{"not_hex", [](const std::string& s, S a, S) {
                       std::string b = SignedWith(a, s);
                       // Pairs without hex digits read as 0 instead of being refused, so the
                       // buffer keeps its layout and length and is turned down for a wrong
                       // signature.
                       b.replace(kScriptLength + 6, 4, "zz!?");
                       return b;
                   },
                   false, kScriptLength},
        LayoutCase{"wrong_key", [](const std::string& s, S, S stranger) { return SignedWith(stranger, s); }, false,
                   kScriptLength},
        LayoutCase{"unsigned", [](const std::string& s, S, S) { return s; }, false, kScriptLength - 134}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST_F(SignatureCheckTest, EmptyContentCanBeSigned) {
    const std::string buffer = Sign("");
    // With empty content only the trailer is left: 6 bytes in front, 128 hex digits for a 64-byte
    // signature, and 3 closing bytes.
    ASSERT_EQ(buffer.size(), 6u + 128u + 3u);
    std::size_t signedLength = 999;
    EXPECT_TRUE(Verify(buffer, &signedLength));
    EXPECT_EQ(signedLength, 0u);
}

// 133 bytes are one less than the short trailer, and 133 + 3 = 136 are one less than the full one.
// No signed length exists then, so the caller's variable keeps its value, unlike with a wrong
// signature.
TEST_F(SignatureCheckTest, BuffersTooShortAreRefusedWithoutTouchingTheLength) {
    for (const std::string& buffer : {std::string(), std::string("-->"), std::string(133, 'a'),
                                      std::string(133, 'a') + "-->"}) {
        std::size_t signedLength = 4242;
        EXPECT_FALSE(Verify(buffer, &signedLength)) << buffer.size();
        EXPECT_EQ(signedLength, 4242u) << buffer.size();
    }
    std::size_t signedLength = 4242;
    EXPECT_FALSE(ForceVerifySignature(nullptr, 200, &signedLength));
    EXPECT_EQ(signedLength, 4242u);
}

TEST_F(SignatureCheckTest, TheBuildKeyIsTheDefault) {
    // Takes the place of root_ during this test, so the setting that SetUp wrote is not seen and a
    // script from signer_ is refused.
    platform::testing::TestMachineRoot plainMachine;  // no key setting here
    scriptsign::ScriptSigner buildSigner;
    std::string error;
    ASSERT_TRUE(buildSigner.LoadPrivateKey(QDX_SCRIPT_SIGNING_KEY, error)) << error;
    EXPECT_EQ(buildSigner.PublicPoint(), NSignatureCheck::BuiltInScriptVerificationKey());
    EXPECT_TRUE(Verify(SignedWith(buildSigner, kScript)));
    EXPECT_FALSE(Verify(SignedWith(signer_, kScript)));
}

// size is the length to which the key data is cut or filled. corrupt needs a size of at least 64,
// as the test then alters byte 63.
struct BadSettingCase {
    const char* name;
    platform::DWORD type;
    std::size_t size;
    bool corrupt;  // a point that is not on the curve
};

class UnusableKeySetting : public SignatureCheckTest, public ::testing::WithParamInterface<BadSettingCase> {};

// A setting that is present but unusable must stop verification. Were it ignored, the built-in key
// would take over and the script from buildSigner would pass.
TEST_P(UnusableKeySetting, RefusesEveryScriptInsteadOfFallingBack) {
    const auto point = signer_.PublicPoint();
    std::vector<std::uint8_t> data(point.begin(), point.end());
    // 63 cuts off the last byte, 65 adds one byte 0x11, and 64 leaves the point intact, so the
    // text case differs in its registry type alone.
    data.resize(GetParam().size, 0x11);
    if (GetParam().corrupt) data[63] ^= 0x01;
    SetMachineValue(NSignatureCheck::kScriptKeySettingKey, NSignatureCheck::kScriptKeySettingValue, GetParam().type,
                    data);
    scriptsign::ScriptSigner buildSigner;
    std::string error;
    ASSERT_TRUE(buildSigner.LoadPrivateKey(QDX_SCRIPT_SIGNING_KEY, error)) << error;

    EXPECT_FALSE(Verify(SignedWith(signer_, kScript)));
    EXPECT_FALSE(Verify(SignedWith(buildSigner, kScript)));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnusableKeySetting,
                         ::testing::Values(BadSettingCase{"short", platform::REG_BINARY, 63, false},
                                           BadSettingCase{"long", platform::REG_BINARY, 65, false},
                                           BadSettingCase{"text", platform::REG_SZ, 64, false},
                                           BadSettingCase{"not_on_curve", platform::REG_BINARY, 64, true}),
                         [](const ::testing::TestParamInfo<BadSettingCase>& info) {
                             return std::string(info.param.name);
                         });

struct HexCase {
    const char* pair;
    std::uint8_t value;
};

class HexPairs : public ::testing::TestWithParam<HexCase> {};

// 64 copies of the pair give the 128 characters that fill the 64 output bytes, each with the same
// value.
TEST_P(HexPairs, EachPairIsReadOnItsOwnUpToItsFirstNonDigit) {
    std::string text;
    for (int i = 0; i < 64; ++i) text += GetParam().pair;
    std::uint8_t output[64] = {};
    ASSERT_TRUE(NSignatureCheck::HexStringToBinary(text.c_str(), output));
    for (std::uint8_t byte : output) EXPECT_EQ(byte, GetParam().value) << GetParam().pair;
}

// A single digit before the stop counts as the value itself, so 1g is 0x01 and not 0x10. A leading
// space or sign gives 0, whereas strtol would skip the space and accept the sign.
INSTANTIATE_TEST_SUITE_P(Cases, HexPairs,
                         ::testing::Values(HexCase{"00", 0x00}, HexCase{"ff", 0xff}, HexCase{"A5", 0xa5},
                                           HexCase{" f", 0x00}, HexCase{"+7", 0x00}, HexCase{"-1", 0x00},
                                           HexCase{"1g", 0x01}, HexCase{"g1", 0x00}, HexCase{"zz", 0x00}));

// Each call leaves out one argument and keeps the other usable, so both null checks are needed.
TEST(HexStringToBinary, RefusesMissingInputOrOutput) {
    std::uint8_t output[64] = {};
    EXPECT_FALSE(NSignatureCheck::HexStringToBinary(nullptr, output));
    EXPECT_FALSE(NSignatureCheck::HexStringToBinary(std::string(128, '0').c_str(), nullptr));
}

TEST_F(SignatureCheckTest, TestSigningModeIsOffByDefaultAndLoggedWhenOn) {
    EXPECT_TRUE(NSignatureCheck::ScriptVerificationRequired());
    EXPECT_TRUE(logger_->lines.empty());

    const std::uint32_t on = 1;
    SetMachineValue(platform::kCodeIntegrityKey, platform::kTestSigningValue, platform::REG_DWORD,
                    std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&on),
                                              reinterpret_cast<const std::uint8_t*>(&on) + sizeof(on)));
    // The first call found no value and this one does, so the setting is read again and not
    // remembered from before.
    EXPECT_FALSE(NSignatureCheck::ScriptVerificationRequired());
    const LoggedLine* line =
        logger_->Find(L"Test-signing mode is on: instruction-script signatures are NOT checked");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level, 0);
}

}  // namespace
}  // namespace XMLUpdater::v3::testing
