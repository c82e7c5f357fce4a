#include "XmlUpdater/Commands/ExecuteLocalCommand.h"

#include "XmlUpdater/Engine/FileValidatorSlot.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Trust/FileTrust.h"
#include "XmlUpdater/tests/Engine/EngineTestSupport.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/tests/AuthenticodeTestSupport.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace XMLUpdater::v3 {
namespace {

using testing::Script;

// EXECUTE_LOCAL against real child programs: copies of the build's exit_with_code, signed with the build's chain
// (whose root the machine trusts) unless a case wants them unsigned.
class ExecuteLocalTest : public platform::testing::AuthenticodeSigningTest {
protected:
    void SetUp() override {
        InstallFileValidator(nullptr);
        log_testing::ResetFileLog();
        const auto roots = platform::MachinePath(platform::MachinePlace::TrustedRoots);
        std::filesystem::create_directories(roots);
        std::filesystem::copy_file(SigningDir() / "root-ca.pem", roots / "build-root.pem");
        ASSERT_TRUE(engine.Initialize(sender, false, logger, nullptr, nullptr));
    }
    void TearDown() override {
        InstallFileValidator(nullptr);
        InstallLogger(nullptr);
    }

    std::filesystem::path Program(const std::string& name, bool sign = true) {
        const auto program = root_.Path() / name;
        std::filesystem::create_directories(program.parent_path());
        std::filesystem::copy_file(std::filesystem::path(QDX_TEST_PROGRAM), program,
                                   std::filesystem::copy_options::overwrite_existing);
        if (sign) {
            Run(QDX_CODESIGN, {"--key", (SigningDir() / "maker.key").string(), "--cert",
                               (SigningDir() / "maker.pem").string(), "--chain",
                               (SigningDir() / "code-ca.pem").string(), program.string()});
        }
        return program;
    }
    int RunScript(const std::string& commands) {
        const std::string script = Script(commands);
        return engine.ExecuteUpdateCode(reinterpret_cast<const std::uint8_t*>(script.data()), script.size(),
                                        exitCode);
    }
    std::wstring Variable(const std::wstring& name) {
        std::wstring value;
        return engine.GetVariable(name, value) ? value : L"<unset>";
    }
    static std::string Xml(const std::filesystem::path& path) { return path.string(); }

    std::shared_ptr<testing::RecordingLogger> logger = std::make_shared<testing::RecordingLogger>();
    std::shared_ptr<testing::RecordingEventSender> sender = std::make_shared<testing::RecordingEventSender>();
    CUpdater engine;
    std::int32_t exitCode = 0;
};

struct ExitCase {
    const char* name;
    const char* param;
    const wchar_t* latest;
};

class ExecuteLocalExit : public ExecuteLocalTest, public ::testing::WithParamInterface<ExitCase> {};

// Every exit code counts as a run that succeeded; "?" holds it in unsigned decimal.
TEST_P(ExecuteLocalExit, LeavesTheExitCodeInTheLatestVariable) {
    const auto program = Program("bin/setup tool");
    EXPECT_EQ(RunScript("<EXECUTE_LOCAL Command=\"" + Xml(program) + "\" Param=\"" + GetParam().param + "\"/>"),
              kUpdateSucceeded);
    EXPECT_EQ(Variable(L"?"), GetParam().latest);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExecuteLocalExit,
                         ::testing::Values(ExitCase{"Zero", "0", L"0"}, ExitCase{"RebootNeeded", "3010", L"3010"},
                                           ExitCase{"AllBitsSet", "-1", L"4294967295"},
                                           ExitCase{"StatusOnly", "--status-only 300", L"44"},
                                           ExitCase{"QuotedArgumentIsOne", "&quot;a b&quot; 12", L"12"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExecuteLocalTest, UnsignedProgramIsRefusedBeforeItStartsAndTheLatestCodeStays) {
    const auto program = Program("unsigned", false);
    EXPECT_EQ(RunScript("<SETVAR Key=\"?\" Value=\"17\"/><EXECUTE_LOCAL Command=\"" + Xml(program) +
                        "\" Param=\"5\" DeleteFile=\"TRUE\"/>"),
              kUpdateScriptFailed);
    EXPECT_EQ(Variable(L"?"), L"17");
    EXPECT_TRUE(logger->Contains(L"Signature check failed for command " + platform::Utf8ToWide(program.string())));
    // Nothing ran, so nothing was deleted either.
    EXPECT_TRUE(std::filesystem::exists(program));
}

TEST_F(ExecuteLocalTest, ProgramSwappedAfterTheCheckIsNotTheOneThatRuns) {
    const auto program = Program("program");
    const auto intruder = Program("intruder", false);
    // A validator that swaps the file right after judging the descriptor it was given.
    class SwappingValidator : public IFileValidator {
    public:
        SwappingValidator(std::filesystem::path from, std::filesystem::path to) : from_(from), to_(to) {}
        bool Validate(const std::wstring&) override { return false; }
        bool Validate(int descriptor, const std::wstring&) override {
            const bool trusted = NTrust::IsFileSignedByAcceptedSigner(descriptor, NTrust::LoadTrustSettings(),
                                                                      std::time(nullptr));
            std::filesystem::rename(from_, to_);
            return trusted;
        }

    private:
        std::filesystem::path from_, to_;
    };
    InstallFileValidator(std::make_shared<SwappingValidator>(intruder, program));
    // The intruder is exit_with_code unsigned: if it ran, the code would be the same, so the test tells them apart
    // by the file left behind. The checked file ran and is deleted only while it is still the one at the path.
    EXPECT_EQ(RunScript("<EXECUTE_LOCAL Command=\"" + Xml(program) + "\" Param=\"9\" DeleteFile=\"TRUE\"/>"),
              kUpdateSucceeded);
    EXPECT_EQ(Variable(L"?"), L"9");
    EXPECT_TRUE(std::filesystem::exists(program));
    EXPECT_FALSE(XMLUpdater::v3::IsFileTrusted(platform::Utf8ToWide(program.string())));
    EXPECT_TRUE(logger->Contains(L"Failed to delete executable (183)"));
}

TEST_F(ExecuteLocalTest, DeleteFileRemovesTheProgramAfterItRan) {
    struct Case {
        const char* attribute;
        bool removed;
        bool parseFailure;
    };
    int index = 0;
    for (const Case c : {Case{" DeleteFile=\"TRUE\"", true, false}, Case{"", false, false},
                         Case{" DeleteFile=\"FALSE\"", false, false}, Case{" DeleteFile=\"maybe\"", false, true}}) {
        logger->lines.clear();
        const auto program = Program("program-" + std::to_string(index++));
        EXPECT_EQ(RunScript("<EXECUTE_LOCAL Command=\"" + Xml(program) + "\" Param=\"0\"" + c.attribute + "/>"),
                  kUpdateSucceeded)
            << c.attribute;
        EXPECT_EQ(!std::filesystem::exists(program), c.removed) << c.attribute;
        EXPECT_EQ(logger->Contains(L"Failed to parse KeepFile as a boolean - default to false"), c.parseFailure);
    }
}

TEST_F(ExecuteLocalTest, MissingCommandOrProgramFails) {
    EXPECT_EQ(RunScript("<EXECUTE_LOCAL Param=\"1\"/>"), kUpdateScriptFailed);
    EXPECT_TRUE(logger->Contains(L"Unable to read Command attribute of EXECUTE_LOCAL command"));

    const auto missing = root_.Path() / "missing";
    EXPECT_EQ(RunScript("<EXECUTE_LOCAL Command=\"" + Xml(missing) + "\" Param=\"1\"/>"), kUpdateScriptFailed);
    EXPECT_TRUE(logger->Contains(L"Unable to run \"" + platform::Utf8ToWide(missing.string()) + L"\" 1, error (2)"));
    EXPECT_EQ(Variable(L"?"), L"0");
}

struct SecretCommandCase {
    const char* name;
    std::string command;  // below the machine root; nothing is there
    std::string param;
    std::wstring logged;  // what follows "Unable to run " and the quoted command
};

class ExecuteLocalSecret : public ExecuteLocalTest, public ::testing::WithParamInterface<SecretCommandCase> {};

// The command line is the script's: a URL in it keeps host, port and path in the failure line, never its user
// information; text that names no scheme stays as written.
TEST_P(ExecuteLocalSecret, FailureLineKeepsNoUserInformationOfAUrl) {
    const SecretCommandCase& c = GetParam();
    const auto missing = root_.Path() / c.command;
    EXPECT_EQ(RunScript("<EXECUTE_LOCAL Command=\"" + Xml(missing) + "\" Param=\"" + c.param + "\"/>"),
              kUpdateScriptFailed);
    const std::wstring root = platform::Utf8ToWide(root_.Path().string());
    EXPECT_EQ(testing::MessagesHolding(*logger, L"Unable to run "),
              std::vector<std::wstring>{L"Unable to run \"" + root + c.logged + L", error (2)"});
    for (const testing::LoggedLine& line : logger->lines) {
        EXPECT_EQ(line.message.find(L"s3cr3tPW"), std::wstring::npos) << platform::WideToUtf8(line.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecuteLocalSecret,
    ::testing::Values(
        SecretCommandCase{"InTheParameter", "missing", "--from https://user:s3cr3tPW@127.0.0.1:1/u.xml user:pw@h",
                          L"/missing\" --from https://[REDACTED]@127.0.0.1:1/u.xml user:pw@h"},
        SecretCommandCase{"InTheCommand", "cache/https://user:s3cr3tPW@127.0.0.1:1/tool", "1",
                          L"/cache/https://[REDACTED]@127.0.0.1:1/tool\" 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExecuteLocalTest, CommandAndParamAreExpanded) {
    const auto program = Program("expanded");
    EXPECT_EQ(RunScript("<SETVAR Key=\"tool\" Value=\"" + Xml(program) +
                        "\"/><SETVAR Key=\"code\" Value=\"21\"/><EXECUTE_LOCAL Command=\"[tool]\" Param=\"[code]\"/>"),
              kUpdateSucceeded);
    EXPECT_EQ(Variable(L"?"), L"21");
}

TEST(ExecuteLocalLauncher, WithoutSubstitutionManagerNothingRuns) {
    EXPECT_FALSE(CExecuteLocalCommand::ExecuteLocalCommand(L"/bin/true", L"", L"", nullptr, false, false, false));
    CExecuteLocalCommand command;
    AttributeTable attributes{{L"Command", L"/bin/true"}};
    EXPECT_FALSE(command.Execute(attributes, nullptr, nullptr));
}

}  // namespace
}  // namespace XMLUpdater::v3
