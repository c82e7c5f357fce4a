#pragma once

#include "InstallCore/include/InstallEngine/InstallEngine.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "XmlUpdater/Signature/ScriptSigningKey.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"
#include "tools/scriptsign/ScriptSigner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace InstallCore::testing {

// A notify sink that keeps every call in order.
class RecordingNotify : public InstallEngineNotify {
public:
    struct Progress {
        std::int32_t stage;
        std::int32_t percent;
        bool operator==(const Progress&) const = default;
    };
    struct InstructionError {
        std::wstring command;
        std::int32_t code;
        InstructionAttributes attributes;
        bool ignorable;
    };

    void OnProgress(std::int32_t stage, std::int32_t percent) override { progress.push_back({stage, percent}); }
    void OnError(std::int32_t source, std::int32_t code) override { errors.emplace_back(source, code); }
    bool OnErrorRetry(std::int32_t source, std::int32_t code) override {
        errors.emplace_back(source, code);
        return false;
    }
    void OnAppxInstalled(const std::wstring& family) override { packages.push_back(family); }
    void OnInstructionError(const std::wstring& command, std::int32_t code, const InstructionAttributes& attributes,
                            bool ignorable) override {
        instructionErrors.push_back({command, code, attributes, ignorable});
    }

    std::vector<Progress> progress;
    std::vector<std::pair<std::int32_t, std::int32_t>> errors;
    std::vector<std::wstring> packages;
    std::vector<InstructionError> instructionErrors;
};

inline std::string Script(const std::string& commands) {
    return "<UPDATEARRAY><UPDATE><UPDATECOMMANDS>" + commands + "</UPDATECOMMANDS></UPDATE></UPDATEARRAY>";
}

inline std::wstring Wide(const std::filesystem::path& path) {
    return platform::Utf8ToWide(path.string());
}

// A machine root with the log call recorded, a fresh script-signing key named in the machine setting, and helpers
// that sign programs with the build's chain and run signed scripts through an install engine.
class InstallEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(signer_.Generate(error)) << error;
        const std::array<std::uint8_t, 64> point = signer_.PublicPoint();
        platform::HKEY key = nullptr;
        ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE,
                                           XMLUpdater::v3::NSignatureCheck::kScriptKeySettingKey, 0, nullptr, 0,
                                           platform::KEY_SET_VALUE, nullptr, &key, nullptr),
                  platform::ERROR_SUCCESS);
        ASSERT_EQ(platform::RegSetValueEx(key, XMLUpdater::v3::NSignatureCheck::kScriptKeySettingValue, 0,
                                          platform::REG_BINARY, point.data(),
                                          static_cast<platform::DWORD>(point.size())),
                  platform::ERROR_SUCCESS);
        platform::RegCloseKey(key);
    }

    std::filesystem::path Root() const { return log_.Root().Path(); }

    std::string Signed(const std::string& content) {
        std::string error;
        std::string text = signer_.Sign(content, error);
        EXPECT_FALSE(text.empty()) << error;
        return text;
    }
    std::filesystem::path WriteFile(const std::string& name, const std::string& bytes) {
        const auto path = Root() / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Runs the commands as one signed script from a file.
    bool RunCommands(const std::string& commands, const ScriptVariables& variables = {}) {
        return engine_.InstallFromFile(Wide(WriteFile("script.xml", Signed(Script(commands)))), variables);
    }

    static void Run(const std::filesystem::path& program, std::vector<std::string> arguments) {
        platform::ProcessOptions options;
        options.arguments = std::move(arguments);
        std::error_code error;
        auto process = platform::Process::Start(program, options, error);
        ASSERT_FALSE(error) << program << ": " << error.message();
        const auto result = process.Wait(std::chrono::seconds(60));
        ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished);
        ASSERT_EQ(result.exitCode, 0) << program;
    }
    // A copy of `source` (exit_with_code by default), signed with the build's chain unless `sign` is false.
    std::filesystem::path Program(const std::string& name, bool sign = true,
                                  const std::filesystem::path& source = QDX_TEST_PROGRAM) {
        const auto program = Root() / name;
        std::filesystem::create_directories(program.parent_path());
        std::filesystem::copy_file(source, program, std::filesystem::copy_options::overwrite_existing);
        const std::filesystem::path signing = QDX_SIGNING_DIR;
        if (sign) {
            Run(QDX_CODESIGN, {"--key", (signing / "maker.key").string(), "--cert", (signing / "maker.pem").string(),
                               "--chain", (signing / "code-ca.pem").string(), program.string()});
        }
        return program;
    }

    std::wstring Variable(const std::wstring& name) {
        std::wstring value;
        return engine_.GetVariable(name, value) ? value : L"<unset>";
    }
    bool Logged(const std::string& message) {
        const auto messages = log_.Messages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }
    bool LoggedStartingWith(const std::string& prefix) {
        const auto messages = log_.Messages();
        return std::any_of(messages.begin(), messages.end(),
                           [&](const std::string& message) { return message.rfind(prefix, 0) == 0; });
    }
    int CountLogged(const std::string& message) {
        const auto messages = log_.Messages();
        return static_cast<int>(std::count(messages.begin(), messages.end(), message));
    }

    LoggedSession log_;
    scriptsign::ScriptSigner signer_;
    std::shared_ptr<RecordingNotify> notify_ = std::make_shared<RecordingNotify>();
    InstallEngine engine_{notify_, nullptr};
};

}  // namespace InstallCore::testing
