#include "InstallCore/src/UIProxy/UIHostLauncher.h"

#include "InstallCore/src/Utility/Security/FileValidator.h"
#include "Integration/core_log.h"
#include "platform/TextEncoding.h"
#include "platform/UserCredentials.h"
#include "platform/VerifiedLaunch.h"

namespace InstallCore {
namespace {

bool AddValue(const wchar_t* name, const std::wstring& value, std::vector<std::wstring>& arguments) {
    if (value.find(L'"') != std::wstring::npos) {
        CORE_LOG(4, L"Refused UI host option %ls: its value holds a quote", name);
        return false;
    }
    arguments.push_back(std::wstring(L"/") + name + L"=" + value);
    return true;
}

void AddFlag(const wchar_t* name, bool set, std::vector<std::wstring>& arguments) {
    if (set) arguments.push_back(std::wstring(L"/") + name);
}

}  // namespace

UIHostLauncher::UIHostLauncher() : UIHostLauncher(platform::FindDesktopUser()) {}

UIHostLauncher::UIHostLauncher(std::optional<platform::DesktopUser> desktopUser)
    : desktopUser_(std::move(desktopUser)) {}

std::uint32_t UIHostLauncher::HostUid() const noexcept {
    return desktopUser_ ? desktopUser_->credentials.uid : platform::CurrentCredentials().uid;
}

bool UIHostLauncher::BuildArguments(const UIHostOptions& options, std::vector<std::wstring>& arguments) {
    arguments.clear();
    if (!AddValue(L"p", options.pipeId, arguments) || !AddValue(L"ress", options.archives, arguments) ||
        !AddValue(L"langs", options.languages, arguments) || !AddValue(L"cwd", options.workingFolder, arguments)) {
        arguments.clear();
        return false;
    }
    AddFlag(L"rtl", options.rightToLeft, arguments);
    AddFlag(L"wv2", options.newerBrowser, arguments);
    AddFlag(L"devtools", options.devTools, arguments);
    AddFlag(L"reskin", options.reskin, arguments);
    return true;
}

bool UIHostLauncher::Launch(const std::filesystem::path& folder, const std::vector<std::wstring>& arguments,
                            const std::function<void(const PeerIdentity& host)>& onStarted,
                            std::int32_t& exitCode) const {
    const std::filesystem::path program = folder / platform::WideToUtf8(kProgramName);
    const std::wstring programText = platform::Utf8ToWide(program.string());
    std::error_code error;
    const platform::UniqueFd file = platform::OpenFileToCheck(program, false, error);
    if (!file) {
        CORE_LOG(6, L"Presenter process isn't available. Path: %ls", programText.c_str());
        return false;
    }
    if (!FileValidator::Validate(file.Get(), programText)) return false;

    platform::ProcessOptions options;
    for (const std::wstring& argument : arguments) options.arguments.push_back(platform::WideToUtf8(argument));
    options.inheritEnvironment = false;
    options.environment = platform::DesktopEnvironment(desktopUser_);
    options.workingFolder = folder;
    options.dropRootPowers = true;
    if (desktopUser_) {
        options.credentials = desktopUser_->credentials;
        CORE_LOG(6, L"Attempt to launch UI presenter via active desktop shell (as the desktop user, uid %lu)",
                 static_cast<unsigned long>(desktopUser_->credentials.uid));
    } else {
        CORE_LOG(6, L"Attempt to launch UI presenter via new user process (uid %lu without root's powers)",
                 static_cast<unsigned long>(platform::CurrentCredentials().uid));
    }
    platform::Process host = platform::Process::StartOpenedProgram(file.Get(), program, options, error);
    if (!host.IsValid()) {
        CORE_LOG(4, L"CreateProcessAsUser failed. Error: %lu", static_cast<unsigned long>(error.value()));
        return false;
    }
    if (onStarted) onStarted(PeerIdentity{host.Id(), HostUid(), host.PidFd()});
    CORE_LOG(6, L"Waiting for process to exit: %ls", programText.c_str());
    const platform::ProcessWaitResult result = host.Wait();
    if (result.status != platform::ProcessWaitStatus::Finished) {
        CORE_LOG(4, L"Failed to wait for process: %hs. Error: %lu", program.c_str(),
                 static_cast<unsigned long>(result.error.value()));
        return false;
    }
    exitCode = result.exitCode;
    CORE_LOG(6, L"Process exit code: %lu", static_cast<unsigned long>(static_cast<std::uint32_t>(exitCode)));
    return true;
}

}  // namespace InstallCore
