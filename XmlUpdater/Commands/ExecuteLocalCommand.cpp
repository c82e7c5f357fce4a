/*
 * Starts the program named by the command's attributes, waits for it and leaves its exit code in
 * the substitution variable `?`. Execute expands and checks the attributes, ExecuteLocalCommand
 * turns them into a LaunchRequest, and Launch runs it and sorts the outcome by the step that
 * failed. The arguments travel as separate pieces; Launch uses the joined command line in the
 * request for its log lines. Execute asks for the signature check each time, while a direct caller
 * of ExecuteLocalCommand or Launch chooses for itself.
 */
#include "XmlUpdater/Commands/ExecuteLocalCommand.h"

#include "XmlUpdater/Engine/Conversions.h"
#include "XmlUpdater/Engine/FileUtils.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/Trust/FileTrust.h"
#include "platform/commandline/CommandLine.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/process/VerifiedLaunch.h"
#include "platform/text/TextEncoding.h"

#include <cstdint>

namespace XMLUpdater::v3 {
namespace {

constexpr const wchar_t* kSource = L"ExecuteLocalCommand";
constexpr const wchar_t* kExecute = L"XMLUpdater::v3::CExecuteLocalCommand::Execute";
constexpr const wchar_t* kLauncher = L"XMLUpdater::v3::CExecuteLocalCommand::ExecuteLocalCommand";

// The Win32 code a failed step stands for; a program that is not there is "file not found", as a start would say.
std::uint32_t StepError(const std::error_code& error) { return platform::Win32ErrorFromErrorCode(error); }

}  // namespace

bool CExecuteLocalCommand::Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                                   std::shared_ptr<NTelemetry::NAdHoc::IEventSender>) {
    if (substitutor == nullptr) {
        XMLUPDATER_LOG(1, kSource, kExecute, L"invalid substitutor");
        return false;
    }
    const auto command = attributes.find(L"Command");
    if (command == attributes.end()) {
        XMLUPDATER_LOG(1, kSource, kExecute, L"Unable to read Command attribute of EXECUTE_LOCAL command");
        return false;
    }
    // A variable, not a finished path: it is expanded with the other texts below, and a failure
    // there ends the command.
    std::wstring workingFolder = L"[.]";
    const auto param = attributes.find(L"Param");
    std::wstring parameters = param == attributes.end() ? std::wstring() : param->second;
    const auto hide = attributes.find(L"HideWindow");
    std::wstring hideText = hide == attributes.end() ? std::wstring(L"FALSE") : hide->second;
    if (!substitutor->Substitute(workingFolder) || !substitutor->Substitute(command->second) ||
        !substitutor->Substitute(parameters) || !substitutor->Substitute(hideText)) {
        XMLUPDATER_LOG(1, kSource, kExecute, L"Unable to get temporary working directory and/or do substitutions");
        return false;
    }
    // The check comes after substitution because it has to see the path that will be run, not the
    // text with variables in it.
    if (!CheckCommandPath(kSource, kExecute, L"Command", command->second)) return false;
    bool deleteFile = false;
    if (const auto remove = attributes.find(L"DeleteFile"); remove != attributes.end()) {
        if (!substitutor->Substitute(remove->second)) {
            XMLUPDATER_LOG(1, kSource, kExecute, L"Unable to substitute DeleteFile attribute");
            return false;
        }
        if (!TryParseBool(remove->second, deleteFile)) {
            XMLUPDATER_LOG(1, kSource, kExecute, L"Failed to parse KeepFile as a boolean - default to false");
            // With an unreadable value the program file is kept.
            deleteFile = false;
        }
    }
    return ExecuteLocalCommand(command->second, parameters, workingFolder, substitutor, hideText == L"TRUE",
                               deleteFile, true);
}

bool CExecuteLocalCommand::ExecuteLocalCommand(const std::wstring& program, const std::wstring& parameters,
                                               const std::wstring& workingFolder, CSubstitutionManager* substitutor,
                                               bool hideWindow, bool deleteFile, bool checkSignature,
                                               std::uint32_t* failure) {
    (void)hideWindow;
    LaunchRequest request;
    request.program = program;
    request.arguments = SplitParameters(program, parameters);
    request.commandLine = CommandLineOf(program, parameters);
    request.workingFolder = workingFolder;
    request.deleteFile = deleteFile;
    request.checkSignature = checkSignature;
    return Launch(request, substitutor, failure);
}

// The program is quoted so that blanks in its path do not split it: C:\a b\x.exe with /q gives
// "C:\a b\x.exe" /q. Without parameters the blank after the closing quote remains.
std::wstring CExecuteLocalCommand::CommandLineOf(const std::wstring& program, const std::wstring& parameters) {
    return L"\"" + program + L"\" " + parameters;
}

std::vector<std::wstring> CExecuteLocalCommand::SplitParameters(const std::wstring& program,
                                                                const std::wstring& parameters) {
    // The program goes through the split as the first piece and is then dropped, so the parameters
    // are cut as part of a whole command line. For x.exe with the parameters /a /b the pieces left
    // are /a and /b.
    std::vector<std::wstring> pieces = platform::SplitCommandLine(CommandLineOf(program, parameters));
    if (!pieces.empty()) pieces.erase(pieces.begin());
    return pieces;
}

bool CExecuteLocalCommand::Launch(const LaunchRequest& request, CSubstitutionManager* substitutor,
                                  std::uint32_t* failure) {
    // Cleared first, so the caller can read it after each return. It stays 0 after a null
    // substitutor or a failed wait, so 0 alone does not mean success; the return value does.
    if (failure != nullptr) *failure = 0;
    if (substitutor == nullptr) {
        XMLUPDATER_LOG(1, kSource, kLauncher, L"invalid substitutor");
        return false;
    }
    platform::VerifiedLaunchOptions options;
    for (const std::wstring& argument : request.arguments) {
        options.process.arguments.push_back(platform::WideToUtf8(argument));
    }
    if (!request.workingFolder.empty()) options.process.workingFolder = ToFileSystemPath(request.workingFolder);
    options.process.inheritedFds = request.inheritedFds;
    options.removeAfterRun = request.deleteFile;
    const std::wstring& program = request.program;
    platform::ProgramCheck check;
    if (request.checkSignature) {
        // Captures `program` by reference, which holds because the request outlives the
        // RunVerifiedProgram call. Trust is judged on the descriptor handed in, with the path
        // passed along beside it.
        check = [&program](int programFd) { return IsFileTrusted(programFd, program); };
    }
    const platform::VerifiedLaunchResult result =
        platform::RunVerifiedProgram(ToFileSystemPath(program), options, check);
    switch (result.failedStep) {
    case platform::LaunchStep::None:
        break;
    case platform::LaunchStep::Check:
        XMLUPDATER_LOG(1, kSource, kLauncher, L"Signature check failed for command %s", program.c_str());
        if (failure != nullptr) *failure = static_cast<std::uint32_t>(platform::ERROR_INVALID_IMAGE_HASH);
        return false;
    case platform::LaunchStep::Open:
    case platform::LaunchStep::Start:
        XMLUPDATER_LOG(1, kSource, kLauncher, L"Unable to run %s, error (%d)", request.commandLine.c_str(),
                       static_cast<int>(StepError(result.error)));
        if (failure != nullptr) *failure = StepError(result.error);
        return false;
    case platform::LaunchStep::Wait:
        XMLUPDATER_LOG(1, kSource, kLauncher, L"Wait for process failed for command %s",
                       request.commandLine.c_str());
        return false;
    }
    // A program that ran but could not be removed still counts as a success; the failed removal
    // just gets a log line.
    if (request.deleteFile && result.removalError) {
        XMLUPDATER_LOG(1, kSource, kLauncher, L"Failed to delete executable (%d)",
                       static_cast<int>(StepError(result.removalError)));
    }
    // A non-zero exit code does not fail the command: it is stored for later substitutions as an
    // unsigned 32-bit number. The bits 0xFFFFFFFF, which a program may mean as -1, read
    // 4294967295.
    substitutor->SetVariable(L"?", std::to_wstring(static_cast<std::uint32_t>(result.exit.exitCode)));
    return true;
}

}  // namespace XMLUpdater::v3
