/*
 * Puts complete scripts, most of them signed, through a CUpdater and judges them by what comes
 * out: the result code, the exit code, the variables left behind and the log. Setup generates a
 * key pair, writes the public half to the machine setting and then initialises the engine. From
 * there a test hands the script's bytes over directly or serves them from the local server for a
 * REDIRECT or an Update. The cases run from character handling and refused signatures through
 * redirects and stored downloads to a table of built-in commands, substitutions and preconditions.
 */
#include "XmlUpdater/Engine/Updater.h"

#include "XmlUpdater/Signature/ScriptSigningKey.h"
#include "XmlUpdater/tests/Download/DownloadTestSupport.h"
#include "XmlUpdater/tests/Engine/EngineTestSupport.h"
#include "XmlUpdater/Engine/FileUtils.h"
#include "core-tech-mini/Ini/CObfuscatedIniReader.h"
#include "core-tech-mini/Registry/CObfuscatedRegKey.h"
#include "core_tech/version_info.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/process/ProcessInfo.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"
#include "tools/scriptsign/ScriptSigner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace XMLUpdater::v3 {
namespace {

namespace fs = std::filesystem;
using testing::HttpsTestRoute;
using testing::Script;

HttpsTestRoute Reply(std::string body) {
    HttpsTestRoute route;
    route.body = std::move(body);
    return route;
}

// Scripts signed in the test with a fresh key that the machine setting names; downloads come from the suite's
// loopback server.
class SignedScriptTest : public testing::DownloadTest {
public:
    void SetUp() override {
        // The base setup comes first, as the logger handed to the engine below belongs to it. A
        // failed ASSERT anywhere in here keeps the test body from running.
        DownloadTest::SetUp();
        std::string error;
        ASSERT_TRUE(signer.Generate(error)) << error;
        const std::array<std::uint8_t, 64> point = signer.PublicPoint();
        platform::HKEY key = nullptr;
        ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, NSignatureCheck::kScriptKeySettingKey, 0,
                                           nullptr, 0, platform::KEY_SET_VALUE, nullptr, &key, nullptr),
                  platform::ERROR_SUCCESS);
        ASSERT_EQ(platform::RegSetValueEx(key, NSignatureCheck::kScriptKeySettingValue, 0, platform::REG_BINARY,
                                          point.data(), static_cast<platform::DWORD>(point.size())),
                  platform::ERROR_SUCCESS);
        platform::RegCloseKey(key);
        ASSERT_TRUE(engine.Initialize(sender, true, logger_, nullptr, nullptr));
    }

    std::string Signed(const std::string& content) {
        std::string error;
        std::string signedText = signer.Sign(content, error);
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void. If signing
        // fails, the empty text is returned and the engine refuses it like the Empty case further
        // down.
        EXPECT_FALSE(signedText.empty()) << error;
        return signedText;
    }
    int RunBytes(const std::string& bytes) {
        // The length travels with the pointer, so the bytes need no terminator and an empty string
        // arrives as size 0. The exit code goes to the member, where the test reads it afterwards.
        return engine.ExecuteUpdateCode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                        exitCode);
    }
    std::wstring Variable(const std::wstring& name) {
        std::wstring value;
        // A missing variable becomes "<unset>", which keeps it apart from one that was set to an
        // empty value.
        return engine.GetVariable(name, value) ? value : L"<unset>";
    }

    // GoogleTest builds a new fixture for each test, so the key pair, the event recorder and the
    // engine start afresh and no script variable carries over.
    scriptsign::ScriptSigner signer;
    std::shared_ptr<testing::RecordingEventSender> sender = std::make_shared<testing::RecordingEventSender>();
    CUpdater engine;
    std::int32_t exitCode = 0;
};

TEST_F(SignedScriptTest, SignedScriptRuns) {
    // The two results are separate: the call returns kUpdateSucceeded because the script ran,
    // while the 6 from EXIT arrives in exitCode.
    EXPECT_EQ(RunBytes(Signed(Script("<SETVAR Key=\"ran\" Value=\"yes\"/><EXIT ReturnCode=\"6\"/>"))),
              kUpdateSucceeded);
    EXPECT_EQ(Variable(L"ran"), L"yes");
    EXPECT_EQ(exitCode, 6);
}

struct WideCharacterCase {
    const char* name;
    std::string utf8;      // the character as the script's bytes hold it
    // The same character as in utf8, in the form the variable must hold. For U+013C the bytes C4
    // BC carry the bits 00100 and 111100, which join to 0x13C; its low byte 3C is the code of '<'.
    std::wstring wide;
};
class WideCharacterInAttribute : public SignedScriptTest, public ::testing::WithParamInterface<WideCharacterCase> {};

// Characters above U+00FF whose low byte is a byte with a meaning to XML (U+0100: the text's end; U+013C '<';
// U+0122 '"' ...) are characters like any other, in either quote.
TEST_P(WideCharacterInAttribute, IsParsedAsItself) {
    const std::string& c = GetParam().utf8;
    // Three positions are tried: inside and at the end of a double-quoted value, at the start of a
    // single-quoted one, and at the end of a key. A parser that took the character for the closing
    // quote would cut the first value down to "a".
    const std::string script = Script("<SETVAR Key=\"double\" Value=\"a" + c + "b" + c + "\"/><SETVAR Key='single' Value='" +
                                      c + "c'/><SETVAR Key=\"k" + c + "\" Value=\"named\"/>");
    EXPECT_EQ(RunBytes(Signed(script)), kUpdateSucceeded);
    const std::wstring& w = GetParam().wide;
    EXPECT_EQ(Variable(L"double"), L"a" + w + L"b" + w);
    EXPECT_EQ(Variable(L"single"), w + L"c");
    EXPECT_EQ(Variable(L"k" + w), L"named");
}
// The name becomes part of the test's name, so it holds letters and digits only. U+2000 and
// U+1F600 end in a zero byte like U+0100, but take three and four bytes in UTF-8, which covers the
// longer sequences too.
INSTANTIATE_TEST_SUITE_P(
    Characters, WideCharacterInAttribute,
    ::testing::Values(WideCharacterCase{"U0100", "\xC4\x80", L"\u0100"},
                      WideCharacterCase{"U0120LowByteSpace", "\xC4\xA0", L"\u0120"},
                      WideCharacterCase{"U0122LowByteDoubleQuote", "\xC4\xA2", L"\u0122"},
                      WideCharacterCase{"U0126LowByteAmpersand", "\xC4\xA6", L"\u0126"},
                      WideCharacterCase{"U0127LowByteQuote", "\xC4\xA7", L"\u0127"},
                      WideCharacterCase{"U013CLowByteLess", "\xC4\xBC", L"\u013C"},
                      WideCharacterCase{"U013ELowByteGreater", "\xC4\xBE", L"\u013E"},
                      WideCharacterCase{"U2000LowByteZero", "\xE2\x80\x80", L"\u2000"},
                      WideCharacterCase{"U1F600", "\xF0\x9F\x98\x80", L"\U0001F600"}),
    [](const ::testing::TestParamInfo<WideCharacterCase>& info) { return std::string(info.param.name); });

TEST_F(SignedScriptTest, NumericCharacterReferencesAreTheCharactersTheyName) {
    // Hexadecimal and decimal forms are mixed: xE9 is U+00E9, 256 is U+0100, x1F600 lies above the
    // 16-bit range, and 65 is the letter A.
    EXPECT_EQ(RunBytes(Signed(Script("<SETVAR Key=\"refs\" Value=\"&#xE9;&#256;&#x1F600;&#65;\"/>"))),
              kUpdateSucceeded);
    EXPECT_EQ(Variable(L"refs"), L"\u00E9\u0100\U0001F600A");
}

struct RefusedCase {
    const char* name;
    // Takes the fixture so that a case can sign with the key the machine setting names. A plain
    // function pointer is enough because the lambdas in the table capture nothing.
    std::string (*make)(SignedScriptTest& test);
};

class RefusedScript : public SignedScriptTest, public ::testing::WithParamInterface<RefusedCase> {};

// Every refused script would set "ran" and is also malformed XML, so a result of 3 (not 4) and an unset variable
// show that nothing was parsed.
TEST_P(RefusedScript, IsRefusedBeforeParsing) {
    EXPECT_EQ(RunBytes(GetParam().make(*this)), kUpdateSignatureFailed);
    EXPECT_EQ(Variable(L"ran"), L"<unset>");
    EXPECT_TRUE(Logged(L"Signature check failed for xml string."));
}

// The signer accepts the text in spite of the unclosed element, so the Tampered case starts out
// with a good signature and is refused for the later change.
const std::string kRefusedContent = Script("<SETVAR Key=\"ran\" Value=\"yes\"/>") + "<unclosed>";

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedScript,
    ::testing::Values(RefusedCase{"Unsigned", [](SignedScriptTest&) { return kRefusedContent; }},
                      RefusedCase{"Tampered",
                                  [](SignedScriptTest& test) {
                                      std::string text = test.Signed(kRefusedContent);
                                      // Overwrites one byte after signing, turning "yes" into
                                      // "Yes"; the length stays the same and gives no hint of the
                                      // change.
                                      text[text.find("yes")] = 'Y';
                                      return text;
                                  }},
                      RefusedCase{"OtherKey",
                                  [](SignedScriptTest&) {
                                      // Signs with a second key, which the machine setting does
                                      // not name: it must not be enough that a text and its
                                      // signature match each other.
                                      scriptsign::ScriptSigner other;
                                      std::string error;
                                      other.Generate(error);
                                      return other.Sign(kRefusedContent, error);
                                  }},
                      RefusedCase{"Empty", [](SignedScriptTest&) { return std::string(); }}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST_F(SignedScriptTest, RedirectRunsTheServedScriptAndKeepsItsExitCode) {
    server_->SetRoute("/redirect/exit5.xml", Reply(Signed(Script("<EXIT ReturnCode=\"5\"/>"))));
    // [base] and [?] are expanded while the script runs, not when it is signed. So the server
    // address can be supplied afterwards as a variable, and [?] is read after the redirect has set
    // it to the target's exit code.
    const std::string top =
        Signed(Script("<REDIRECT Location=\"[base]exit5.xml\"/><SETVAR Key=\"after\" Value=\"[?]\"/>"));
    engine.SetVariable(L"base", server_->Url("/redirect/"));
    std::int32_t code = -1;
    EXPECT_TRUE(engine.ExecuteUpdate(reinterpret_cast<const std::uint8_t*>(top.data()), top.size(), code));
    EXPECT_EQ(Variable(L"?"), L"5");
    EXPECT_EQ(Variable(L"after"), L"5");  // the redirecting script went on
    EXPECT_EQ(code, -1);                   // a plain EXIT in the target does not reach the caller's code
}

TEST_F(SignedScriptTest, ExitUpdateInRedirectTargetEndsEveryScript) {
    server_->SetRoute("/redirect/exitupdate.xml", Reply(Signed(Script("<EXIT_UPDATE ReturnCode=\"5\"/>"))));
    const std::string top = Signed(Script("<REDIRECT Location=\"" + platform::WideToUtf8(server_->Url(
                                              "/redirect/exitupdate.xml")) +
                                          "\"/><SETVAR Key=\"after\" Value=\"ran\"/>"));
    // Starts at 0 so that the 5 can come only from the target script: unlike EXIT, EXIT_UPDATE
    // passes its code up to the caller, and the SETVAR behind the redirect is not reached. The
    // call still counts as successful.
    std::int32_t code = 0;
    EXPECT_TRUE(engine.ExecuteUpdate(reinterpret_cast<const std::uint8_t*>(top.data()), top.size(), code));
    EXPECT_EQ(code, 5);
    EXPECT_EQ(Variable(L"after"), L"<unset>");
}

TEST_F(SignedScriptTest, TamperedRedirectTargetFailsTheRedirect) {
    std::string target = Signed(Script("<EXIT ReturnCode=\"5\"/>"));
    target[target.find('5')] = '4';
    server_->SetRoute("/redirect/tampered.xml", Reply(target));
    const std::wstring url = server_->Url("/redirect/tampered.xml");
    const std::string top = Signed(Script("<REDIRECT Location=\"" + platform::WideToUtf8(url) + "\"/>"));
    // The outer script is properly signed, so the result is a failed script and not a failed
    // signature. The target did not run, which leaves "?" at its starting value 0.
    EXPECT_EQ(RunBytes(top), kUpdateScriptFailed);
    EXPECT_TRUE(Logged(L"Signature check failed for " + url));
    EXPECT_TRUE(Logged(L"XML command (REDIRECT) failed"));
    EXPECT_EQ(Variable(L"?"), L"0");
}

TEST_F(SignedScriptTest, FailedDownloadFailsUpdate) {
    HttpsTestRoute truncated = Reply(Signed(Script("<EXIT ReturnCode=\"5\"/>")));
    truncated.mode = "truncate";
    server_->SetRoute("/update/short.xml", truncated);
    // Begins at 7 to show that a failed update writes the code: it comes back as 0.
    std::int32_t code = 7;
    EXPECT_FALSE(engine.Update(server_->Url("/update/short.xml"), code));
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(engine.Update(server_->Url("/update/missing.xml"), code));
}

TEST_F(SignedScriptTest, StoreXmlOnDiskKeepsTheFetchedBytes) {
    const std::string body = Signed(Script("<EXIT ReturnCode=\"2\"/>"));
    server_->SetRoute("/store/qdx-engine-stored.xml", Reply(body));
    // The stored file takes its name from the last part of the URL's path and lands in Download
    // below the module directory. A leftover from an earlier run must go first, or the check that
    // nothing was stored would fail.
    const fs::path stored = ToFileSystemPath(GetModuleDirectory() + L"Download/qdx-engine-stored.xml");
    std::error_code ignored;
    fs::remove(stored, ignored);

    // The case of the value matters: with "true" the update runs but stores nothing, with "TRUE"
    // it stores. The lower-case run has to come first, while no file exists.
    engine.SetVariable(L"STORE_XML_ON_DISK", L"true");
    std::int32_t code = 0;
    ASSERT_TRUE(engine.Update(server_->Url("/store/qdx-engine-stored.xml"), code));
    EXPECT_FALSE(fs::exists(stored));

    engine.SetVariable(L"STORE_XML_ON_DISK", L"TRUE");
    ASSERT_TRUE(engine.Update(server_->Url("/store/qdx-engine-stored.xml"), code));
    EXPECT_EQ(code, 2);
    std::ifstream file(stored, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, body);
    fs::remove(stored, ignored);
}

TEST_F(SignedScriptTest, StoreXmlOnDiskRefusesNamesThatAreNotPlain) {
    const std::string body = Signed(Script("<EXIT ReturnCode=\"2\"/>"));
    server_->SetRoute("/store/", Reply(body));
    engine.SetVariable(L"STORE_XML_ON_DISK", L"TRUE");
    std::int32_t code = 0;
    const std::wstring url = server_->Url("/store/");
    EXPECT_TRUE(engine.Update(url, code));  // storing is no condition of the update
    EXPECT_TRUE(Logged(L"Failed to store " + url + L" in "));
}

// Every built-in command, substitution and precondition through a signed script: a row's script leaves its answer
// in the variable "out".
struct BuiltinCase {
    // Also picks out the FVER row, whose script and expected value are completed when the test
    // runs.
    const char* name;
    std::string commands;   // inside one UPDATE block, or whole UPDATE blocks when `blocks` is set
    bool blocks;
    std::wstring expected;  // "$" stands for the machine root
};

class SignedBuiltins : public SignedScriptTest, public ::testing::WithParamInterface<BuiltinCase> {
protected:
    void SetUp() override {
        SignedScriptTest::SetUp();
        const fs::path temp = platform::MachinePath(platform::MachinePlace::Temp);
        fs::create_directories(temp);
        std::ofstream(temp / "app.ini") << "[Main]\nVersion=1.2.3\n";
        CoreTech_mini::CObfuscatedIniReader writer(true);
        writer.Load(platform::Utf8ToWide((temp / "scrambled.ini").string()));  // not there yet: kept for writing
        ASSERT_TRUE(writer.WriteString(L"Main", L"Version", L"9.8.7"));
        // The two registry views get different values under the same key, so an answer also tells
        // which view was read: 2.5.0 and "secret sixty-four" come from the 64-bit one, 3.2 and
        // "secret thirty-two" from the 32-bit one.
        WritePlain(platform::KEY_WOW64_64KEY, L"2.5.0");
        WritePlain(platform::KEY_WOW64_32KEY, L"3.2");
        WriteScrambled(platform::KEY_WOW64_64KEY, L"secret sixty-four");
        WriteScrambled(platform::KEY_WOW64_32KEY, L"secret thirty-two");
    }

    static void WritePlain(platform::REGSAM view, const std::wstring& value) {
        platform::HKEY key = nullptr;
        ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Product", 0, nullptr, 0,
                                           platform::KEY_WRITE | view, nullptr, &key, nullptr),
                  platform::ERROR_SUCCESS);
        // A REG_SZ value is stored with its terminator, hence size + 1: "2.5.0" becomes 6 UTF-16
        // units, 12 bytes.
        const auto text = platform::WideToUtf16LeBytes(std::wstring(value.c_str(), value.size() + 1));
        EXPECT_EQ(platform::RegSetValueEx(key, L"Version", 0, platform::REG_SZ, text.data(),
                                          static_cast<platform::DWORD>(text.size())),
                  platform::ERROR_SUCCESS);
        platform::RegCloseKey(key);
    }

    static void WriteScrambled(platform::REGSAM view, const wchar_t* value) {
        CoreTech_mini::CObfuscatedRegKey key;
        ASSERT_EQ(key.Create(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\S", nullptr, platform::REG_OPTION_NON_VOLATILE,
                             platform::KEY_READ | platform::KEY_WRITE | view),
                  platform::ERROR_SUCCESS);
        EXPECT_EQ(key.SetStringValue(L"V", value), platform::ERROR_SUCCESS);
    }

    std::wstring Expected() const {
        std::wstring expected = GetParam().expected;
        const std::wstring root = platform::Utf8ToWide(platform::MachineRoot().string());
        // Replaces the first "$" only. With a root of /r, the DIR row's "$/tmp/" becomes
        // "/r/tmp/".
        if (const auto at = expected.find(L'$'); at != std::wstring::npos) expected.replace(at, 1, root);
        return expected;
    }
};

TEST_P(SignedBuiltins, AnswerTheScript) {
    std::string body = GetParam().blocks ? "<UPDATEARRAY>" + GetParam().commands + "</UPDATEARRAY>"
                                         : Script(GetParam().commands);
    std::wstring expected = Expected();
    // Compared as std::string, since two const char* would compare as addresses. The path must be
    // put in before signing, as a later change to the body would break the signature.
    if (GetParam().name == std::string("FVER")) {
        // This test program, with the version its note carries as the core library reads it.
        const std::string program = platform::CurrentExecutablePath().string();
        body.replace(body.find('@'), 1, program);
        const std::wstring wide = platform::Utf8ToWide(program);
        core_tech::v1::version_string_request request;
        request.kind = static_cast<std::uint32_t>(core_tech::v1::version_string_kind::file_version);
        ASSERT_FALSE(core_tech::v1::get_file_version_strings(wide.c_str(), wide.size(), &request, 1));
        ASSERT_TRUE(request.value.has_value());
        expected = *request.value;
    }
    ASSERT_EQ(RunBytes(Signed(body)), kUpdateSucceeded);
    EXPECT_EQ(Variable(L"out"), expected);
}

// A block that runs only when the precondition holds; the compared value is the element's text.
std::string IfThen(const std::string& attributes, const std::string& value) {
    // Name is the left side of the comparison: Name 5, Compare GT and the text 3 ask whether 5 >
    // 3. The attributes go in as they are, so the caller supplies them complete with quotes.
    return "<UPDATE><PRECONDITIONARRAY><PRECONDITION " + attributes + ">" + value +
           "</PRECONDITION></PRECONDITIONARRAY><UPDATECOMMANDS><SETVAR Key=\"out\" Value=\"ran\"/></UPDATECOMMANDS>"
           "</UPDATE>";
}


// Without a suffix, REG and RGO answer from the 32-bit view (3.2), while the REGISTRY and
// OREGISTRY substitutions with HKLM, and the REGISTRY and SET_REGISTRY commands, work on the
// 64-bit one. Inner brackets are resolved first, so [DIR:TEMP_DIR] has become a path by the time
// INI gets its file, section and value name. STR_false shows that a precondition that does not
// hold leaves "out" unset and still counts as success.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignedBuiltins,
    ::testing::Values(
        // Commands.
        BuiltinCase{"SETVAR", "<SETVAR Key=\"out\" Value=\"set\"/>", false, L"set"},
        BuiltinCase{"LOG", "<LOG Level=\"3\" Message=\"m\"/><SETVAR Key=\"out\" Value=\"after\"/>", false,
                    L"after"},
        BuiltinCase{"SET_CD", "<SET_CD Name=\"dimension\" Value=\"v\"/><SETVAR Key=\"out\" Value=\"after\"/>",
                    false, L"after"},
        BuiltinCase{"SEND_EVENT", "<SEND_EVENT Name=\"event\"/><SETVAR Key=\"out\" Value=\"after\"/>", false,
                    L"after"},
        BuiltinCase{"REGISTRY",
                    "<REGISTRY Key=\"SOFTWARE\\W\" Name=\"n\" Type=\"STR\" Value=\"written\"/>"
                    "<SETVAR Key=\"out\" Value=\"[REG64:SOFTWARE\\W@n]\"/>",
                    false, L"written"},
        BuiltinCase{"SET_REGISTRY",
                    "<SET_REGISTRY Key=\"SOFTWARE\\W\" Name=\"n\" Type=\"DWORD\" Value=\"7\"/>"
                    "<SETVAR Key=\"out\" Value=\"[REG64:SOFTWARE\\W@n]\"/>",
                    false, L"7"},
        BuiltinCase{"SETREG32",
                    "<SETREG32 Key=\"SOFTWARE\\W\" Name=\"n\" Type=\"STR\" Value=\"32\"/>"
                    "<SETVAR Key=\"out\" Value=\"[REG32:SOFTWARE\\W@n]\"/>",
                    false, L"32"},
        BuiltinCase{"SETREG64",
                    "<SETREG64 Key=\"SOFTWARE\\W\" Name=\"n\" Type=\"STR\" Value=\"64\"/>"
                    "<SETVAR Key=\"out\" Value=\"[REG64:SOFTWARE\\W@n]\"/>",
                    false, L"64"},
        // Substitutions.
        BuiltinCase{"FILE_EXISTS", "<SETVAR Key=\"out\" Value=\"[FILE_EXISTS:[DIR:TEMP_DIR]app.ini]\"/>", false,
                    L"TRUE"},
        BuiltinCase{"DIR", "<SETVAR Key=\"out\" Value=\"[DIR:TEMP_DIR]\"/>", false, L"$/tmp/"},
        // "@" stands for this test program, which carries the build's version note.
        BuiltinCase{"FVER", "<SETVAR Key=\"out\" Value=\"[FVER:@]\"/>", false, L""},
        BuiltinCase{"REG", "<SETVAR Key=\"out\" Value=\"[REG:SOFTWARE\\Product@Version]\"/>", false, L"3.2"},
        BuiltinCase{"REG32", "<SETVAR Key=\"out\" Value=\"[REG32:SOFTWARE\\Product@Version]\"/>", false, L"3.2"},
        BuiltinCase{"REG64", "<SETVAR Key=\"out\" Value=\"[REG64:SOFTWARE\\Product@Version]\"/>", false,
                    L"2.5.0"},
        BuiltinCase{"REGISTRY_SUBSTITUTION",
                    "<SETVAR Key=\"out\" Value=\"[REGISTRY:HKLM|SOFTWARE\\Product@Version]\"/>", false, L"2.5.0"},
        BuiltinCase{"RGO", "<SETVAR Key=\"out\" Value=\"[RGO:SOFTWARE\\S@V]\"/>", false, L"secret thirty-two"},
        BuiltinCase{"RGO32", "<SETVAR Key=\"out\" Value=\"[RGO32:SOFTWARE\\S@V]\"/>", false,
                    L"secret thirty-two"},
        BuiltinCase{"RGO64", "<SETVAR Key=\"out\" Value=\"[RGO64:SOFTWARE\\S@V]\"/>", false,
                    L"secret sixty-four"},
        BuiltinCase{"OREGISTRY", "<SETVAR Key=\"out\" Value=\"[OREGISTRY:HKLM|SOFTWARE\\S@V]\"/>", false,
                    L"secret sixty-four"},
        BuiltinCase{"INI", "<SETVAR Key=\"out\" Value=\"[INI:[DIR:TEMP_DIR]app.ini|Main@Version]\"/>", false,
                    L"1.2.3"},
        BuiltinCase{"INO", "<SETVAR Key=\"out\" Value=\"[INO:[DIR:TEMP_DIR]scrambled.ini|Main@Version]\"/>", false,
                    L"9.8.7"},
        BuiltinCase{"DATE", "<SETVAR Key=\"out\" Value=\"[DATE:2024-05-01@yyyy-mm-dd|dd.mm.yyyy]\"/>", false,
                    L"01.05.2024"},
        // Preconditions: "ran" when the block ran.
        BuiltinCase{"STR", IfThen("Type=\"STR\" Name=\"[INI:[DIR:TEMP_DIR]app.ini|Main@Version]\" Compare=\"EQ\"",
                                  "1.2.3"),
                    true, L"ran"},
        BuiltinCase{"STR_false", IfThen("Type=\"STR\" Name=\"a\" Compare=\"EQ\"", "b"), true, L"<unset>"},
        BuiltinCase{"NUM", IfThen("Type=\"NUM\" Name=\"5\" Compare=\"GT\"", "3"), true, L"ran"},
        BuiltinCase{"VER", IfThen("Type=\"VER\" Name=\"[REG64:SOFTWARE\\Product@Version]\" Compare=\"GE\"", "2.5"),
                    true, L"ran"},
        BuiltinCase{"CF", IfThen("Type=\"CF\" Compare=\"PERCENTAGE\"", "100"), true, L"ran"},
        BuiltinCase{"DATE_PRECONDITION", IfThen("Type=\"DATE\" Name=\"2023-12-31\" Compare=\"LT\"", "2024-01-01"),
                    true, L"ran"},
        BuiltinCase{"DATE_DELTA", IfThen("Type=\"DATE_DELTA\" Name=\"2000-01-01\" Compare=\"LT\"", "1"), true,
                    L"ran"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace XMLUpdater::v3

