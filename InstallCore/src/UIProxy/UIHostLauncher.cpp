#include "InstallCore/src/UIProxy/UIHostLauncher.h"

#include "InstallCore/src/UIProxy/HostFileAccess.h"
#include "InstallCore/src/UIProxy/HostWait.h"
#include "InstallCore/src/Utility/Registry/RegistryString.h"
#include "InstallCore/src/Utility/Security/FileLocker.h"
#include "Integration/core_log.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/desktop/WaylandConnection.h"
#include "platform/desktop/XAuthority.h"
#include "platform/filesystem/AnonymousFile.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/process/EnvironmentVariables.h"
#include "platform/process/BrowserEnginePrograms.h"
#include "platform/process/HostNamespace.h"
#include "platform/process/SignalName.h"
#include "platform/process/VerifiedLaunch.h"
#include "platform/processlist/UserCredentials.h"
#include "platform/text/TextEncoding.h"

#include <mutex>

namespace InstallCore {
namespace {

constexpr const char* kNotStarted = "The UI host was not started: ";
constexpr const char* kFailed = "The UI host failed: ";
constexpr const char* kWithoutShaders[] = {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "WEBKIT_DISABLE_COMPOSITING_MODE"};

// Any character may stand in a value: each option is its own argv element, so nothing needs quoting.
void AddValue(const wchar_t* name, const std::wstring& value, std::vector<std::wstring>& arguments) {
    arguments.push_back(std::wstring(L"/") + name + L"=" + value);
}

void AddFlag(const wchar_t* name, bool set, std::vector<std::wstring>& arguments) {
    if (set) arguments.push_back(std::wstring(L"/") + name);
}

std::wstring Wide(const std::string& text) { return platform::Utf8ToWide(text); }

// The account the machine setting names for the host; empty when none is named.
std::string ConfiguredAccount() {
    CRegKey key;
    if (key.Open(platform::HKEY_LOCAL_MACHINE, UIHostLauncher::kSettingKey,
                 platform::KEY_READ | platform::KEY_WOW64_64KEY) != platform::ERROR_SUCCESS) {
        return {};
    }
    return platform::WideToUtf8(GetRegistryStringValue(key, UIHostLauncher::kAccountValue, 64));
}

// The named account when the setting names a usable one, else a transient uid. Null (logged, `refusal` set) when
// neither can be had.
std::unique_ptr<platform::HostAccount> ChooseAccount(std::string& refusal) {
    std::error_code error;
    std::string reason;
    const std::string named = ConfiguredAccount();
    if (!named.empty()) {
        std::uint32_t uid = 0;
        std::uint32_t gid = 0;
        if (!platform::LookUpAccount(named, uid, gid)) {
            CORE_LOG(4, L"The UI host account \"%ls\" is not known; a transient user is used instead",
                     Wide(named).c_str());
        } else if (uid == 0 || gid == 0) {
            CORE_LOG(4, L"Refused the UI host account \"%ls\": it is root's; a transient user is used instead",
                     Wide(named).c_str());
        } else if (auto account = platform::HostAccount::ForAccount(uid, gid, error, &reason)) {
            return account;
        } else {
            CORE_LOG(4, L"Failed to prepare the UI host account \"%ls\": %hs", Wide(named).c_str(),
                     error.message().c_str());
            refusal = kNotStarted + (reason.empty() ? error.message() : reason);
            return nullptr;
        }
    }
    auto account = platform::HostAccount::ClaimTransient({}, error, &reason);
    if (!account) {
        CORE_LOG(4, L"Failed to choose a transient user for the UI host: %hs", error.message().c_str());
        // The account's own words where it has them, else its error's (a search that could not finish says why).
        refusal = kNotStarted + (reason.empty() ? error.message() : reason);
    }
    return account;
}

// The launcher whose host is running, for programs started for its window; changed and used under the lock, so
// that a program is either started before the host's user ends or not at all.
std::mutex& RunningLock() {
    static std::mutex lock;
    return lock;
}
const UIHostLauncher*& Running() {
    static const UIHostLauncher* running = nullptr;
    return running;
}

class RunningHost {
public:
    explicit RunningHost(const UIHostLauncher* launcher) {
        std::scoped_lock lock(RunningLock());
        Running() = launcher;
    }
    ~RunningHost() { End(); }
    RunningHost(const RunningHost&) = delete;
    RunningHost& operator=(const RunningHost&) = delete;
    void End() {
        std::scoped_lock lock(RunningLock());
        Running() = nullptr;
    }
};

std::string WithoutTrailingSlash(const std::filesystem::path& folder) {
    std::string shown = folder.string();
    while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    return shown;
}

// A host refused because a folder on its way is closed to its user: what it could not reach, the closed folder
// (UnenterableHostFolder's words) and what to do.
std::string UnreachableRefusal(std::uint32_t uid, const std::string& target, const std::string& closed,
                               const char* advice) {
    return kNotStarted + std::string("its user (uid ") + std::to_string(uid) + ") cannot reach " + target + ": " +
           closed + " is closed to it; " + advice;
}

// The first folder on the way to a machine root other than "/" that a host of `host`'s credentials may not enter
// (UnenterableHostFolder's words); empty when there is none or the host runs as the installer's own user, who
// reached the machine root already.
std::string ClosedWayToMachineRoot(const platform::ProcessCredentials& host) {
    const std::filesystem::path root = platform::MachineRoot();
    if (root == "/" || host.uid == platform::CurrentCredentials().uid) return {};
    return UnenterableHostFolder(root, host);
}

void SetVariable(std::vector<std::pair<std::string, std::string>>& environment, const std::string& name,
                 const std::optional<std::string>& value) {
    std::erase_if(environment, [&](const auto& variable) { return variable.first == name; });
    if (value) environment.emplace_back(name, *value);
}

// How a host that ran ended badly: the signal that ended it, else its exit code in full (as the log's presenter exit
// code gives it); empty for a host that ended with 0.
std::string HostFailure(const platform::ProcessWaitResult& end) {
    if (end.signal != 0) return kFailed + std::string("it was ended by ") + platform::SignalName(end.signal);
    if (end.exitCode == 0) return {};
    return kFailed + std::string("it exited with code ") + std::to_string(static_cast<std::uint32_t>(end.exitCode));
}

}  // namespace

UIHostLauncher::UIHostLauncher() : UIHostLauncher(platform::FindDesktopUser()) {}

UIHostLauncher::UIHostLauncher(std::optional<platform::DesktopUser> desktopUser)
    : desktopUser_(std::move(desktopUser)) {
    needsAccount_ = !desktopUser_ && platform::IsPrivileged();
    if (needsAccount_) account_ = ChooseAccount(refusal_);
}

UIHostLauncher::~UIHostLauncher() { EndAccount(); }

std::uint32_t UIHostLauncher::HostUid() const noexcept {
    if (desktopUser_) return desktopUser_->credentials.uid;
    if (needsAccount_) return account_ ? account_->Uid() : kNoUser;
    return platform::CurrentCredentials().uid;
}

platform::ProcessCredentials UIHostLauncher::HostCredentials() const {
    if (desktopUser_) return desktopUser_->credentials;
    if (needsAccount_) {
        if (!account_) return platform::ProcessCredentials{kNoUser, kNoUser, {}};
        return platform::ProcessCredentials{account_->Uid(), account_->Gid(), {}};
    }
    return platform::CurrentCredentials();
}

// X: a copy of root's cookie for this display, readable by the host's user alone. False when there is none.
bool UIHostLauncher::CopyXCookie(std::vector<std::pair<std::string, std::string>>& environment) {
    const auto display = platform::ReadEnvironmentVariable("DISPLAY");
    if (!display || display->empty()) return false;
    std::string cookie;
    std::string reason;
    std::error_code error;
    if (!platform::ReadXAuthorityForDisplay(*display, cookie, reason)) {
        CORE_LOG(6, L"No X authority for the UI host on display %hs: %hs", display->c_str(), reason.c_str());
        return false;
    }
    if (!account_->WriteHomeFile(".Xauthority", cookie, error)) {
        CORE_LOG(4, L"Failed to copy the X authority for the UI host: %hs", error.message().c_str());
        return false;
    }
    SetVariable(environment, "XAUTHORITY", (account_->Home() / ".Xauthority").string());
    return true;
}

// The temporary folder in the host's place, then the place handed to its user.
bool UIHostLauncher::FinishPlace(std::vector<std::pair<std::string, std::string>>& environment) {
    const std::string home = account_->Home().string();
    std::error_code error;
    if (!account_->MakeHomeFolder("tmp", error)) {
        CORE_LOG(4, L"Failed to make the UI host's temporary folder: %hs", error.message().c_str());
        refusal_ = kNotStarted + std::string("its temporary folder in ") + home + " could not be made: " +
                   error.message();
        return false;
    }
    if (!account_->HandOverHome(error)) {
        CORE_LOG(4, L"Failed to hand the UI host its home %hs: %hs", home.c_str(), error.message().c_str());
        refusal_ = kNotStarted + std::string("its home ") + home + " could not be handed to it: " + error.message();
        return false;
    }
    environment.emplace_back("TMPDIR", home + "/tmp");
    return true;
}

bool UIHostLauncher::PrepareAccount(platform::ProcessOptions& options, platform::UniqueFd& compositor) {
    const std::string home = account_->Home().string();
    options.environment = platform::IsolatedDesktopEnvironment(home, std::to_string(account_->Uid()));
    std::error_code error;
    static_cast<void>(CopyXCookie(options.environment));
    // Wayland: a connection made here, as the compositor's socket lies in root's runtime folder.
    if (const auto wayland = platform::ReadEnvironmentVariable("WAYLAND_DISPLAY"); wayland && !wayland->empty()) {
        waylandConnection_ = true;
        std::string socketPath;
        compositor = platform::ConnectWaylandCompositor(socketPath, error);
        if (!compositor) {
            CORE_LOG(4, L"Failed to connect the UI host to the Wayland compositor %hs: %hs", socketPath.c_str(),
                     error.message().c_str());
        }
    }
    if (!account_->MakeHomeFolder("runtime", error)) {
        CORE_LOG(4, L"Failed to make the UI host's runtime folder: %hs", error.message().c_str());
        refusal_ = kNotStarted + std::string("its runtime folder in ") + home + " could not be made: " +
                   error.message();
        return false;
    }
    options.environment.emplace_back("XDG_RUNTIME_DIR", home + "/runtime");
    if (!FinishPlace(options.environment)) return false;
    // Its programs live in its home as it does, and end with it.
    programEnvironment_ = options.environment;
    // Its home is new each run and no shader cache may outlive the run, so painting and compositing on the GPU would
    // compile their shaders anew every time (over a second before the first screen on a software renderer); the CPU
    // paints and composes the page without them.
    for (const char* variable : kWithoutShaders) options.environment.emplace_back(variable, "1");
    if (compositor) {
        options.inheritedFds.push_back(compositor.Get());
        options.environment.emplace_back("WAYLAND_SOCKET", std::to_string(compositor.Get()));
    }
    options.credentials = HostCredentials();
    return true;
}

// The desktop user keeps the home of the user's account; the run's place holds the host's temporary folder and, when
// root's environment names an X authority file, a copy of its cookie for the display: the file itself may be one only
// root can read (sudo -E, xvfb-run), which the host's browser cannot open or let its sandbox bind.
bool UIHostLauncher::PrepareDesktopPlace(platform::ProcessOptions& options) {
    options.environment = platform::DesktopEnvironment(desktopUser_);
    options.credentials = desktopUser_->credentials;
    std::error_code error;
    std::string reason;
    account_ = platform::HostAccount::ForAccount(desktopUser_->credentials.uid, desktopUser_->credentials.gid, error,
                                                 &reason);
    if (!account_) {
        CORE_LOG(4, L"Failed to prepare a place for the UI host of the desktop user: %hs", error.message().c_str());
        refusal_ = kNotStarted + (reason.empty() ? error.message() : reason);
        return false;
    }
    if (const auto named = platform::ReadEnvironmentVariable("XAUTHORITY"); named && !named->empty()) {
        // Without a copy the user's own file ($HOME/.Xauthority) serves, never root's.
        if (!CopyXCookie(options.environment)) SetVariable(options.environment, "XAUTHORITY", std::nullopt);
    }
    programEnvironment_ = options.environment;
    return FinishPlace(options.environment);
}

bool UIHostLauncher::Prepare(platform::ProcessOptions& options, platform::UniqueFd& compositor) {
    if (desktopUser_) {
        if (!PrepareDesktopPlace(options)) return false;
        CORE_LOG(6, L"Attempt to launch UI presenter via active desktop shell (as the desktop user, uid %lu)",
                 static_cast<unsigned long>(desktopUser_->credentials.uid));
        return true;
    }
    if (needsAccount_) {
        if (!account_) {
            CORE_LOG(4, L"Failed to launch UI presenter: no user to run it as");
            return false;
        }
        if (!PrepareAccount(options, compositor)) return false;
        CORE_LOG(6, L"Attempt to launch UI presenter via new user process (%ls uid %lu, home %hs)",
                 account_->IsTransient() ? L"transient" : L"account", static_cast<unsigned long>(account_->Uid()),
                 account_->Home().c_str());
        return true;
    }
    options.environment = platform::DesktopEnvironment(std::nullopt);
    programEnvironment_ = options.environment;
    CORE_LOG(6, L"Attempt to launch UI presenter via new user process (uid %lu)",
             static_cast<unsigned long>(platform::CurrentCredentials().uid));
    return true;
}

// A transient uid's host sees the file system read-only but for its home and private temporary folders, so that
// nothing of its uid outlives the run; its programs join the same view.
bool UIHostLauncher::MakeNamespace(const std::filesystem::path& folder) {
    if (!account_ || !account_->IsTransient()) return true;
    platform::HostNamespaceOptions view;
    view.homeMount = account_->HomeMountFd();
    view.homesFd = account_->HomesFolderFd();
    view.home = account_->Home();
    view.display = platform::ReadEnvironmentVariable("DISPLAY");
    view.keptFolders = {folder};
    // The engine's own processes start dumpable; run execute-only they cannot be read from outside either.
    view.executeOnly = platform::BrowserEnginePrograms();
    std::error_code error;
    std::string reason;
    namespace_ = platform::HostNamespace::Make(view, error, reason);
    if (!namespace_) {
        CORE_LOG(4, L"Failed to make the UI host's file system view: %hs", reason.c_str());
        refusal_ = kNotStarted + reason;
        return false;
    }
    // A program not where the build put the engine (another engine version, a wrong folder) runs dumpable.
    for (const std::filesystem::path& program : namespace_->AbsentPrograms()) {
        CORE_LOG(4, L"The browser engine's program %hs is not there: the UI host's engine processes are not run "
                    L"execute-only, so a process of the host's uid outside its view can read them",
                 program.c_str());
    }
    return true;
}

void UIHostLauncher::EndAccount() {
    namespace_.reset();
    if (!account_) return;
    std::string problem;
    if (!account_->End(problem)) CORE_LOG(4, L"The UI host's user did not end cleanly: %hs", problem.c_str());
}

std::vector<std::wstring> UIHostLauncher::BuildArguments(const UIHostOptions& options) {
    std::vector<std::wstring> arguments;
    AddValue(L"p", options.pipeId, arguments);
    AddValue(L"ress", options.archives, arguments);
    AddValue(L"langs", options.languages, arguments);
    AddValue(L"cwd", options.workingFolder, arguments);
    AddFlag(L"rtl", options.rightToLeft, arguments);
    AddFlag(L"wv2", options.newerBrowser, arguments);
    AddFlag(L"devtools", options.devTools, arguments);
    AddFlag(L"reskin", options.reskin, arguments);
    return arguments;
}

bool UIHostLauncher::Launch(const std::filesystem::path& folder, const std::vector<std::wstring>& arguments,
                            const std::function<void(const PeerIdentity& host)>& onStarted,
                            std::int32_t& exitCode) {
    const std::filesystem::path program = folder / platform::WideToUtf8(kProgramName);
    const std::wstring programText = platform::Utf8ToWide(program.string());
    std::error_code error;
    platform::VerifiedLaunchOptions launch;
    platform::ProcessOptions& options = launch.process;
    for (const std::wstring& argument : arguments) options.arguments.push_back(platform::WideToUtf8(argument));
    options.inheritEnvironment = false;
    options.workingFolder = folder;
    options.dropRootPowers = true;
    // Nothing of ours on the standard streams: a process of the host's user could copy them from the host.
    const platform::UniqueFd null = platform::OpenNullDevice(error);
    if (!null) {
        CORE_LOG(4, L"Failed to open the null device for the UI host: %hs", error.message().c_str());
        return false;
    }
    options.stdinFd = options.stdoutFd = options.stderrFd = null.Get();
    platform::UniqueFd compositor;
    if (!Prepare(options, compositor)) {
        EndAccount();
        return false;
    }
    // The host reads the machine root before it can say anything (its log, trust and settings): a closed folder on
    // the way would end it without a word.
    if (const std::string closed = ClosedWayToMachineRoot(HostCredentials()); !closed.empty()) {
        const std::string root = WithoutTrailingSlash(platform::MachineRoot());
        CORE_LOG(4, L"The UI host's user (uid %lu) cannot reach the machine root %hs: %hs is closed to it; it and the "
                    L"folders above it must be open to other users",
                 static_cast<unsigned long>(HostUid()), root.c_str(), closed.c_str());
        refusal_ = UnreachableRefusal(HostUid(), "the machine root " + root, closed,
                                      "the machine root and every folder above it must be open to other users");
        EndAccount();
        return false;
    }
    if (!MakeNamespace(folder)) {
        EndAccount();
        return false;
    }
    if (namespace_) {
        options.mountNamespaceFd = namespace_->Fd();
        options.refuseKernelKeys = true;  // a keyring of the uid would outlive the run
        // Killed by the kernel with us. No pid namespace of its own: its first process would ignore the SIGTERM
        // that asks the host to stop; the engine's processes end when their connection to the host closes.
        options.endsWithThisProcess = true;
    }
    // SIGTERM or Ctrl-C while the host runs ends the host and its user as the host's own end would.
    platform::TerminationWatch termination;
    platform::LaunchStep failedStep = platform::LaunchStep::None;
    std::string checkRefusal;
    platform::Process host = platform::StartVerifiedProgram(
        program, launch, [&](int file) { return FileLocker::Check(file, programText, &checkRefusal); }, failedStep,
        error);
    compositor.Reset();  // the host holds its own copy now
    if (failedStep == platform::LaunchStep::Open) {
        CORE_LOG(6, L"Presenter process isn't available. Path: %ls", programText.c_str());
    } else if (failedStep == platform::LaunchStep::Check) {
        refusal_ = kNotStarted + std::string("its program ") + program.string() + " was refused: " + checkRefusal;
    } else if (failedStep == platform::LaunchStep::Start) {
        CORE_LOG(4, L"CreateProcessAsUser failed. Error: %lu",
                 static_cast<unsigned long>(platform::Win32ErrorFromErrorCode(error)));
        // Moving the installer is asked for only where a folder on its way is closed to the host's user.
        const std::string closed = error == std::errc::permission_denied
                                       ? UnenterableHostFolder(folder, HostCredentials())
                                       : std::string();
        if (!closed.empty()) {
            CORE_LOG(4, L"The UI host's user (uid %lu) cannot reach the program folder %hs: %hs is closed to it; it and "
                        L"the folders above it must be open to other users",
                     static_cast<unsigned long>(HostUid()), folder.c_str(), closed.c_str());
            refusal_ = UnreachableRefusal(HostUid(), "the installer's folder " + WithoutTrailingSlash(folder), closed,
                                          "run the installer from a folder that other users may enter (it and every "
                                          "folder above it open to them, as /opt or /usr/local are)");
        } else {
            // Failed in the child before the program ran: the host can say nothing itself.
            refusal_ = kNotStarted + std::string("its program ") + program.string() +
                       " could not be started as its user (uid " + std::to_string(HostUid()) + "): " + error.message();
        }
    }
    if (!host.IsValid()) {
        EndAccount();
        return false;
    }
    // From now on until its user ends, programs for its window run as the host's user.
    RunningHost running(this);
    if (onStarted) onStarted(PeerIdentity{host.Id(), HostUid(), host.PidFd()});
    CORE_LOG(6, L"Waiting for process to exit: %ls", programText.c_str());
    const platform::ProcessWaitResult result = WaitForHost(host, termination);
    running.End();
    EndAccount();
    if (result.status != platform::ProcessWaitStatus::Finished) {
        CORE_LOG(4, L"Failed to wait for process: %hs. Error: %lu", program.c_str(),
                 static_cast<unsigned long>(platform::Win32ErrorFromErrorCode(result.error)));
        return false;
    }
    exitCode = result.exitCode;
    CORE_LOG(6, L"Process exit code: %lu", static_cast<unsigned long>(static_cast<std::uint32_t>(exitCode)));
    // A host ended because the installer was told to stop did not fail: the stop has its own line.
    if (termination.Caught() == 0) failure_ = HostFailure(result);
    return true;
}

platform::Process UIHostLauncher::StartProgram(const std::filesystem::path& program, platform::ProcessOptions options,
                                               std::uint32_t& uid, std::error_code& error) const {
    options.inheritEnvironment = false;
    options.environment = programEnvironment_;
    options.removedEnvironment.clear();
    options.inheritedFds.clear();
    uid = HostUid();
    if (desktopUser_) {
        options.credentials = desktopUser_->credentials;
    } else if (needsAccount_) {
        options.credentials = HostCredentials();
        options.workingFolder = account_->Home();
        options.dropRootPowers = true;
        if (namespace_) {
            options.mountNamespaceFd = namespace_->Fd();
            options.refuseKernelKeys = true;
            // Nothing of the uid may outlive the run however it ends, and nothing here waits for the program: the
            // kernel kills it with us, and everything it starts with it (the first process of its pid namespace).
            options.endsWithThisProcess = true;
            options.ownProcessNamespace = true;
        }
    }
    // Nothing of ours on the standard streams: a process of that user could copy them from the program.
    const platform::UniqueFd null = platform::OpenNullDevice(error);
    if (!null) return {};
    options.stdinFd = options.stdoutFd = options.stderrFd = null.Get();
    platform::UniqueFd compositor;
    if (waylandConnection_) {
        std::string socketPath;
        std::error_code connectError;
        compositor = platform::ConnectWaylandCompositor(socketPath, connectError);
        if (compositor) {
            options.inheritedFds.push_back(compositor.Get());
            options.environment.emplace_back("WAYLAND_SOCKET", std::to_string(compositor.Get()));
        }
    }
    return platform::Process::Start(program, options, error);
}

platform::Process UIHostLauncher::StartAsHostUser(const std::filesystem::path& program, platform::ProcessOptions options,
                                                  std::uint32_t& uid, std::string& refusal, std::error_code& error) {
    std::scoped_lock lock(RunningLock());
    if (const UIHostLauncher* running = Running()) return running->StartProgram(program, std::move(options), uid, error);
    if (platform::IsPrivileged()) {
        refusal = "no UI host is running, so no user but root would run it";
        return {};
    }
    options.inheritEnvironment = false;
    options.environment = platform::DesktopEnvironment(std::nullopt);
    uid = platform::CurrentCredentials().uid;
    const platform::UniqueFd null = platform::OpenNullDevice(error);
    if (!null) return {};
    options.stdinFd = options.stdoutFd = options.stderrFd = null.Get();
    return platform::Process::Start(program, options, error);
}

}  // namespace InstallCore
