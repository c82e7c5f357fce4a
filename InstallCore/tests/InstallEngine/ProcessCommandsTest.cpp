#include "InstallCore/src/InstallEngine/ExtFileValidator.h"
#include "InstallCore/src/InstallEngine/RegisterCommand.h"
#include "InstallCore/src/InstallEngine/RegistrarSetting.h"
#include "InstallCore/tests/InstallEngine/InstallEngineTestSupport.h"
#include "XmlUpdater/Engine/FileValidatorSlot.h"
#include "core-tech-mini/Registry/CRegKey.h"
#include "platform/processlist/CurrentDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

namespace InstallCore::testing {
namespace {

using ::testing::HasSubstr;

struct ExecuteCase {
    const char* name;
    bool signedProgram;
    std::string attributes;          // besides Command
    bool scriptGoesOn;               // the command's result
    std::optional<std::int32_t> reportedCode;  // OnInstructionError's code; none when nothing is reported
    bool ignorable;
    const wchar_t* latest;           // "?" afterwards
};

class ExecuteLocalEx : public InstallEngineTest, public ::testing::WithParamInterface<ExecuteCase> {};

TEST_P(ExecuteLocalEx, JudgesTheExitCodeAndReportsFailures) {
    const ExecuteCase& c = GetParam();
    const auto program = Program("tools/setup program", c.signedProgram);
    const bool result = RunCommands("<SETVAR Key=\"?\" Value=\"7\"/><EXECUTE_LOCAL_EX Command=\"" + program.string() +
                                    "\" " + c.attributes + "/><SETVAR Key=\"after\" Value=\"yes\"/>");
    EXPECT_EQ(result, c.scriptGoesOn);
    EXPECT_EQ(Variable(L"after"), c.scriptGoesOn ? L"yes" : L"<unset>");
    EXPECT_EQ(Variable(L"?"), c.latest);
    if (!c.reportedCode) {
        EXPECT_TRUE(notify_->instructionErrors.empty());
        return;
    }
    ASSERT_EQ(notify_->instructionErrors.size(), 1u);
    const auto& report = notify_->instructionErrors[0];
    EXPECT_EQ(report.command, L"EXECUTE_LOCAL_EX");
    EXPECT_EQ(report.code, *c.reportedCode);
    EXPECT_EQ(report.ignorable, c.ignorable);
    EXPECT_EQ(report.attributes.at(L"Command"), Wide(program));
    // The report expands the attributes again, after the run; the log line shows what ran.
    EXPECT_TRUE(LoggedStartingWith("Failed to execute command: " + program.string() + ". Param: "));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecuteLocalEx,
    ::testing::Values(
        ExecuteCase{"ZeroSucceeds", true, "Param=\"0\"", true, std::nullopt, false, L"0"},
        ExecuteCase{"OtherCodeFails", true, "Param=\"3\"", false, 3, false, L"3"},
        ExecuteCase{"ListedCodeSucceeds", true, "Param=\"3010\" SuccessCodes=\" 0 , 3010 ,abc\"", true, std::nullopt,
                    false, L"3010"},
        ExecuteCase{"ListReplacesZero", true, "Param=\"0\" SuccessCodes=\"3010\"", false, 0, false, L"0"},
        ExecuteCase{"MinusOneMatchesAllBits", true, "Param=\"-1\" SuccessCodes=\"-1\"", true, std::nullopt, false,
                    L"4294967295"},
        ExecuteCase{"IgnoreErrorGoesOn", true, "Param=\"5\" IgnoreError=\"TRUE\"", true, 5, true, L"5"},
        ExecuteCase{"LowerCaseTrueDoesNotIgnore", true, "Param=\"5\" IgnoreError=\"true\"", false, 5, false, L"5"},
        // A program refused for its signature never ran: "?" keeps the earlier code, the report says why (577).
        ExecuteCase{"UnsignedIsRefusedAndItsRefusalIsReported", false, "Param=\"0\"", false, 577, false, L"7"},
        ExecuteCase{"LowerCaseFalseKeepsValidation", false, "Param=\"0\" Validate=\"false\"", false, 577, false, L"7"},
        ExecuteCase{"ValidationOff", false, "Param=\"0\" Validate=\"FALSE\"", true, std::nullopt, false, L"0"},
        ExecuteCase{"ParamIsExpanded", true, "Param=\"[?]2\"", false, 72, false, L"72"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallEngineTest, InvalidSuccessCodesAreLoggedOnceEachAndSkipped) {
    const auto program = Program("program");
    EXPECT_TRUE(RunCommands("<EXECUTE_LOCAL_EX Command=\"" + program.string() +
                            "\" Param=\"3010\" SuccessCodes=\" 0 , 3010 ,abc,,99999999999\"/>"));
    EXPECT_EQ(CountLogged("Invalid success code defined: abc. Error: invalid argument"), 1);
    EXPECT_EQ(CountLogged("Invalid success code defined: . Error: invalid argument"), 1);
    EXPECT_EQ(CountLogged("Invalid success code defined: 99999999999. Error: out of range"), 1);
}

TEST_F(InstallEngineTest, ReportLeavesOutAttributesThatExpandToNothing) {
    const auto program = Program("program");
    EXPECT_FALSE(RunCommands("<SETVAR Key=\"nothing\" Value=\"\"/><SETVAR Key=\"code\" Value=\"4\"/>"
                             "<EXECUTE_LOCAL_EX Command=\"" + program.string() +
                             "\" Param=\"[code]\" HideWindow=\"[nothing]\"/>"));
    ASSERT_EQ(notify_->instructionErrors.size(), 1u);
    const InstructionAttributes& attributes = notify_->instructionErrors[0].attributes;
    EXPECT_EQ(attributes.at(L"Param"), L"4");
    EXPECT_EQ(attributes.count(L"HideWindow"), 0u);
    EXPECT_EQ(attributes.at(L"CMD"), L"EXECUTE_LOCAL_EX");
}

TEST_F(InstallEngineTest, ExecuteLocalExDeletesTheProgramOnlyWhenAsked) {
    const auto kept = Program("kept");
    const auto removed = Program("removed");
    EXPECT_TRUE(RunCommands("<EXECUTE_LOCAL_EX Command=\"" + kept.string() + "\" Param=\"0\" DeleteFile=\"true\"/>"
                            "<EXECUTE_LOCAL_EX Command=\"" + removed.string() + "\" Param=\"0\" DeleteFile=\"TRUE\"/>"));
    EXPECT_TRUE(std::filesystem::exists(kept));
    EXPECT_FALSE(std::filesystem::exists(removed));
}

TEST_F(InstallEngineTest, ExecuteLocalExWithoutCommandFailsWithoutReport) {
    EXPECT_FALSE(RunCommands("<EXECUTE_LOCAL_EX Param=\"0\"/>"));
    EXPECT_TRUE(Logged("Undefined Command attribute for command: EXECUTE_LOCAL_EX"));
    EXPECT_TRUE(notify_->instructionErrors.empty());
}

// Judges files through the installer's validator, then puts another file at the path.
class SwappingValidator : public XMLUpdater::v3::IFileValidator {
public:
    SwappingValidator(std::filesystem::path from, std::filesystem::path to) : from_(from), to_(to) {}
    bool Validate(const std::wstring& path) override { return inner_.Validate(path); }
    bool Validate(int descriptor, const std::wstring& path) override {
        const bool trusted = inner_.Validate(descriptor, path);
        std::filesystem::rename(from_, to_);
        return trusted;
    }

private:
    ExtFileValidator inner_;
    std::filesystem::path from_, to_;
};

TEST_F(InstallEngineTest, ProgramSwappedAfterTheCheckNeverRuns) {
    const auto program = Program("program");
    // The intruder would end with 0 whatever its arguments (the registrar stand-in).
    const auto intruder = Program("intruder", false, QDX_TEST_REGISTRAR);
    ASSERT_TRUE(RunCommands("<SETVAR Key=\"warm\" Value=\"up\"/>"));
    XMLUpdater::v3::InstallFileValidator(std::make_shared<SwappingValidator>(intruder, program));
    EXPECT_FALSE(RunCommands("<EXECUTE_LOCAL_EX Command=\"" + program.string() + "\" Param=\"6\"/>"));
    EXPECT_EQ(Variable(L"?"), L"6");
    ASSERT_EQ(notify_->instructionErrors.size(), 1u);
    EXPECT_EQ(notify_->instructionErrors[0].code, 6);
    XMLUpdater::v3::InstallFileValidator(nullptr);
}

class RegisterTest : public InstallEngineTest {
protected:
    void SetUp() override {
        InstallEngineTest::SetUp();
        ::setenv("QDX_TEST_REGISTRAR_LOG", registrarLog().c_str(), 1);
        ::unsetenv("QDX_TEST_REGISTRAR_EXIT");
    }
    void TearDown() override {
        ::unsetenv("QDX_TEST_REGISTRAR_LOG");
        ::unsetenv("QDX_TEST_REGISTRAR_EXIT");
    }
    std::string registrarLog() const { return (Root() / "registrar.log").string(); }
    static void SetRegistrar(const std::wstring& program) {
        CoreTech_mini::CRegKey key;
        ASSERT_EQ(key.Create(platform::HKEY_LOCAL_MACHINE, RegistrarSetting::kKey), platform::ERROR_SUCCESS);
        ASSERT_EQ(key.SetStringValue(RegistrarSetting::kValue, program.c_str()), platform::ERROR_SUCCESS);
    }
    std::vector<std::string> RegistrarLines() const {
        std::ifstream in(registrarLog());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

TEST_F(RegisterTest, RegistrarGetsTheCheckedLibraryThroughADescriptor) {
    SetRegistrar(Wide(QDX_TEST_REGISTRAR));
    const auto library = Program("lib/plugin library.so");
    EXPECT_TRUE(RunCommands("<REGISTER Param=\"/s &quot;" + library.string() + "&quot;\"/>"));
    const auto lines = RegistrarLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "arg=/s");
    EXPECT_THAT(lines[1], HasSubstr("arg=/proc/self/fd/"));
    EXPECT_EQ(lines[2], "library-bytes=" + std::to_string(std::filesystem::file_size(library)));
    EXPECT_EQ(Variable(L"?"), L"0");
}

TEST_F(RegisterTest, LibrarySwappedAfterTheCheckIsNotTheOneRegistered) {
    SetRegistrar(Wide(QDX_TEST_REGISTRAR));
    const auto library = Program("plugin.so");
    const std::uintmax_t checkedSize = std::filesystem::file_size(library);
    const auto intruder = WriteFile("intruder.so", "not the checked library");
    ASSERT_TRUE(RunCommands("<SETVAR Key=\"warm\" Value=\"up\"/>"));
    XMLUpdater::v3::InstallFileValidator(std::make_shared<SwappingValidator>(intruder, library));
    EXPECT_TRUE(RunCommands("<REGISTER Param=\"" + library.string() + "\"/>"));
    XMLUpdater::v3::InstallFileValidator(nullptr);
    const auto lines = RegistrarLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "library-bytes=" + std::to_string(checkedSize));
}

struct RegisterFailure {
    const char* name;
    bool registrarSet;
    bool libraryTrusted;
    const char* exitCode;  // the registrar's, when it runs
    bool ignore;
    std::int32_t reported;
};

class RegisterFailures : public RegisterTest, public ::testing::WithParamInterface<RegisterFailure> {};

TEST_P(RegisterFailures, AreReportedWithTheLatestCode) {
    const RegisterFailure& c = GetParam();
    if (c.registrarSet) SetRegistrar(Wide(QDX_TEST_REGISTRAR));
    ::setenv("QDX_TEST_REGISTRAR_EXIT", c.exitCode, 1);
    const auto library = Program("plugin.so", c.libraryTrusted);
    const bool result = RunCommands("<SETVAR Key=\"?\" Value=\"11\"/><REGISTER Param=\"/u " + library.string() +
                                    "\"" + (c.ignore ? " IgnoreError=\"TRUE\"" : "") + "/>");
    EXPECT_EQ(result, c.ignore);
    if (!c.registrarSet) {
        EXPECT_TRUE(notify_->instructionErrors.empty());
        EXPECT_TRUE(Logged("No registrar program: set an absolute path in HKLM\\SOFTWARE\\Corvane\\XMLUpdater, value "
                           "RegistrarProgram"));
        return;
    }
    ASSERT_EQ(notify_->instructionErrors.size(), 1u);
    EXPECT_EQ(notify_->instructionErrors[0].command, L"REGISTER");
    EXPECT_EQ(notify_->instructionErrors[0].code, c.reported);
    EXPECT_EQ(notify_->instructionErrors[0].ignorable, c.ignore);
    EXPECT_EQ(notify_->instructionErrors[0].attributes.at(L"Param"), L"/u " + Wide(library));
    // An unchecked library never reaches the registrar.
    EXPECT_EQ(RegistrarLines().empty(), !c.libraryTrusted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterFailures,
    ::testing::Values(RegisterFailure{"NoRegistrarSetting", false, true, "0", false, 0},
                      RegisterFailure{"AccessViolationCode", true, true, "3221225477", false, -1073741819},
                      RegisterFailure{"IgnoredFailure", true, true, "5", true, 5},
                      RegisterFailure{"UnsignedLibraryIsRefused", true, false, "0", false, 11}),
    [](const auto& info) { return std::string(info.param.name); });

struct SecretCommandCase {
    const char* name;
    bool registrar;        // REGISTER through the test registrar, else EXECUTE_LOCAL_EX of a signed program
    std::string commands;  // {program} and {library} stand for their paths
    std::vector<std::string> logged;  // whole lines; {program} and {registrar} stand for their paths
};

class SecretInCommand : public RegisterTest, public ::testing::WithParamInterface<SecretCommandCase> {};

// A command's line and parameter are the script's: a URL in them keeps host, port and path in every line, never
// its user information; text that names no scheme stays as written.
TEST_P(SecretInCommand, LinesKeepNoUserInformationOfAUrl) {
    const SecretCommandCase& c = GetParam();
    ThresholdGuard threshold;
    log_threshold.store(1);
    log_sink_threshold.store(1);
    const auto program = Program("tools/program");
    const auto library = Program("lib/plugin.so");
    if (c.registrar) SetRegistrar(Wide(QDX_TEST_REGISTRAR));
    ::setenv("QDX_TEST_REGISTRAR_EXIT", "5", 1);
    const auto expand = [&](std::string text) {
        for (const auto& [mark, path] : {std::pair<std::string, std::string>{"{program}", program.string()},
                                         {"{library}", library.string()},
                                         {"{registrar}", std::string(QDX_TEST_REGISTRAR)}}) {
            for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), path);
        }
        return text;
    };
    RunCommands(expand(c.commands));
    ASSERT_EQ(notify_->instructionErrors.size(), 1u);
    const auto messages = log_.Messages();
    for (const std::string& line : c.logged) {
        EXPECT_NE(std::find(messages.begin(), messages.end(), expand(line)), messages.end()) << expand(line);
    }
    for (const std::string& message : messages) EXPECT_EQ(message.find("s3cr3tPW"), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecretInCommand,
    ::testing::Values(
        SecretCommandCase{"ExecuteLocalExNotIgnorable", false,
                          "<EXECUTE_LOCAL_EX Command=\"{program}\" Param=\"https://user:s3cr3tPW@127.0.0.1:1/u.xml "
                          "user:pw@h 3\"/>",
                          {"Command: {program} https://[REDACTED]@127.0.0.1:1/u.xml user:pw@h 3, exit code: 3",
                           "Command: {program} https://[REDACTED]@127.0.0.1:1/u.xml user:pw@h 3, exit code: 3.",
                           "Failed to execute command: {program}. Param: https://[REDACTED]@127.0.0.1:1/u.xml "
                           "user:pw@h 3. IgnoreError: "}},
        SecretCommandCase{"ExecuteLocalExIgnorable", false,
                          "<SETVAR Key=\"url\" Value=\"https://user:s3cr3tPW@127.0.0.1:1/u.xml\"/>"
                          "<EXECUTE_LOCAL_EX Command=\"{program}\" Param=\"[url] 3\" IgnoreError=\"TRUE\"/>",
                          {"Command: {program} https://[REDACTED]@127.0.0.1:1/u.xml 3, exit code: 3.",
                           "Failed to execute command: {program}. Param: https://[REDACTED]@127.0.0.1:1/u.xml 3. "
                           "IgnoreError: TRUE"}},
        SecretCommandCase{"ExecuteLocalExNotStarted", false,
                          "<EXECUTE_LOCAL_EX Command=\"{program}-https://user:s3cr3tPW@127.0.0.1:1/x\" "
                          "Param=\"0\" Validate=\"FALSE\"/>",
                          {"Failed to execute command: {program}-https://[REDACTED]@127.0.0.1:1/x. Param: 0. "
                           "IgnoreError: "}},
        SecretCommandCase{"Register", true,
                          "<REGISTER Param=\"/i:https://user:s3cr3tPW@127.0.0.1:1/cfg /u {library}\"/>",
                          {"Failed to execute command: {registrar}. Param: /i:https://[REDACTED]@127.0.0.1:1/cfg /u "
                           "{library}. IgnoreError: "}}),
    [](const auto& info) { return std::string(info.param.name); });

// A library named by a relative path would be looked for beside the running program: the command fails with one
// error line before the registrar runs, even though a signed library lies there.
TEST_F(RegisterTest, ARelativeLibraryIsRefusedBeforeTheRegistrarRuns) {
    SetRegistrar(Wide(QDX_TEST_REGISTRAR));
    const auto library = Program("program/plugin.so");
    std::error_code error;
    const std::filesystem::path previous = std::filesystem::current_path();
    ASSERT_TRUE(platform::SetCurrentDirectory(library.parent_path(), error)) << error.message();
    const bool result = RunCommands("<REGISTER Param=\"/s plugin.so\"/>");
    ASSERT_TRUE(platform::SetCurrentDirectory(previous, error)) << error.message();
    EXPECT_FALSE(result);
    EXPECT_TRUE(LoggedStartingWith("Refusing the Param path \"plugin.so\""));
    EXPECT_TRUE(RegistrarLines().empty());
}

TEST(RegisterSwitches, TellSwitchesFromAbsolutePaths) {
    for (const wchar_t* text : {L"/s", L"/u", L"/n", L"/i", L"/i:all users", L"-s", L"/S"}) {
        EXPECT_TRUE(RegisterCommand::IsSwitch(text)) << platform::WideToUtf8(text);
    }
    for (const wchar_t* text : {L"/opt/lib.so", L"/s/lib.so", L"lib.so", L"/", L"", L"C:\\lib.dll"}) {
        EXPECT_FALSE(RegisterCommand::IsSwitch(text)) << platform::WideToUtf8(text);
    }
}

}  // namespace
}  // namespace InstallCore::testing
