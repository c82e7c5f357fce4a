#include "InstallCore/src/InstallEngine/RegisterCommand.h"

#include "InstallCore/src/InstallEngine/CommandUtils.h"
#include "InstallCore/src/InstallEngine/InternalCommandFactory.h"
#include "InstallCore/src/InstallEngine/RegistrarSetting.h"
#include "InstallCore/src/InstallEngine/ScriptPath.h"
#include "Integration/core_log.h"
#include "XmlUpdater/Engine/FileUtils.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Trust/FileTrust.h"
#include "platform/core/UniqueFd.h"
#include "platform/process/VerifiedLaunch.h"
#include "platform/text/TextEncoding.h"

namespace InstallCore {
namespace {

constexpr const wchar_t* kName = L"REGISTER";

bool IsSwitchLetter(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

}  // namespace

RegisterCommand::RegisterCommand(std::shared_ptr<InstallEngineNotify> notify) : notify_(std::move(notify)) {}

std::unique_ptr<XMLUpdater::v3::ICommand> RegisterCommand::Create() {
    return InternalCommandFactory::CreateWithNotify<RegisterCommand, XMLUpdater::v3::ICommand>();
}

bool RegisterCommand::IsSwitch(const std::wstring& argument) {
    if (argument.size() < 2 || (argument[0] != L'/' && argument[0] != L'-')) return false;
    if (argument[0] == L'-') return true;
    // "/x" or "/x:text": an absolute path has more than one character before any ':'.
    return IsSwitchLetter(argument[1]) && (argument.size() == 2 || argument[2] == L':');
}

bool RegisterCommand::Run(const std::wstring& program, const std::wstring& param, const std::wstring& workingFolder,
                          XMLUpdater::v3::CSubstitutionManager* substitutor) {
    LaunchRequest request;
    request.program = program;
    request.commandLine = CommandLineOf(program, param);
    request.workingFolder = workingFolder;
    request.checkSignature = false;
    std::vector<platform::UniqueFd> libraries;
    for (std::wstring& argument : SplitParameters(program, param)) {
        if (!IsSwitch(argument)) {
            if (!ScriptPath::Usable(kName, L"Param", argument)) return false;
            std::error_code error;
            platform::UniqueFd library =
                platform::OpenFileToCheck(XMLUpdater::v3::ToFileSystemPath(argument), false, error);
            if (!library || !XMLUpdater::v3::IsFileTrusted(library.Get(), argument)) {
                CORE_LOG(4, L"Library to register failed the signature check: %ls", argument.c_str());
                return false;
            }
            request.inheritedFds.push_back(library.Get());
            argument = L"/proc/self/fd/" + std::to_wstring(library.Get());
            libraries.push_back(std::move(library));
        }
        request.arguments.push_back(std::move(argument));
    }
    return Launch(request, substitutor);
}

bool RegisterCommand::Execute(XMLUpdater::v3::AttributeTable& attributes,
                              XMLUpdater::v3::CSubstitutionManager* substitutor,
                              std::shared_ptr<XMLUpdater::v3::NTelemetry::NAdHoc::IEventSender>) {
    using CommandUtils::Attribute;
    if (substitutor == nullptr) {
        CORE_LOG(1, L"Invalid substitutor");
        return false;
    }
    const std::optional<std::wstring> program = RegistrarSetting::Program();
    if (!program) {
        CORE_LOG(4, L"No registrar program: set an absolute path in HKLM\\%ls, value %ls", RegistrarSetting::kKey,
                 RegistrarSetting::kValue);
        return false;
    }
    std::wstring workingFolder = L"[.]";
    std::wstring param = Attribute(attributes, L"Param");
    if (param.empty()) {
        CORE_LOG(4, L"Unable to read param attribute of %ls command", kName);
        return false;
    }
    std::wstring ignoreError = Attribute(attributes, L"IgnoreError");
    for (std::wstring* text : {&workingFolder, &param, &ignoreError}) substitutor->Substitute(*text);
    const bool ignore = CommandUtils::ParseBoolAttribute(ignoreError, false);

    bool ok = Run(*program, param, workingFolder, substitutor);
    if (ok) ok = CommandUtils::CheckLatestExitCode(substitutor, kName, {});
    if (ok) return true;

    CORE_LOG(4, L"Failed to execute command: %ls. Param: %ls. IgnoreError: %ls", program->c_str(), param.c_str(),
             ignoreError.c_str());
    if (notify_) {
        notify_->OnInstructionError(kName, CommandUtils::LatestExitCodeForReport(substitutor),
                                    CommandUtils::GetSubstitutedAttributes(attributes, substitutor), ignore);
    }
    return ignore;
}

}  // namespace InstallCore
