/*
 * Runs an installer script, from a local file or a URL, on an XMLUpdater engine and keeps its exit
 * code for the caller. Both entry points hold a DataModelScope made from the notify sink, set the
 * engine up through Initialize, run the script and, when the run fails with code 0, look for a
 * more telling code. One engine serves the object for its whole life, so setup is done once and
 * what it registered stays in place for later calls. Success is told by the return value, not by
 * the exit code.
 */
#include "InstallCore/include/InstallEngine/InstallEngine.h"

#include "InstallCore/src/AppxInstaller/AppxInstallerCommand.h"
#include "InstallCore/src/InstallEngine/CommandUtils.h"
#include "InstallCore/src/InstallEngine/ControlServiceCommand.h"
#include "InstallCore/src/InstallEngine/CopyDirCommand.h"
#include "InstallCore/src/InstallEngine/CopyFileCommand.h"
#include "InstallCore/src/InstallEngine/CreateDirCommand.h"
#include "InstallCore/src/InstallEngine/CreateShortcutCommand.h"
#include "InstallCore/src/InstallEngine/DataModelScope.h"
#include "InstallCore/src/InstallEngine/DeleteDirCommand.h"
#include "InstallCore/src/InstallEngine/DeleteRegKey32Command.h"
#include "InstallCore/src/InstallEngine/DeleteRegKey64Command.h"
#include "InstallCore/src/InstallEngine/DirSizeKBSubstitution.h"
#include "InstallCore/src/InstallEngine/DownloadProgress.h"
#include "InstallCore/src/InstallEngine/DummyEventSender.h"
#include "InstallCore/src/InstallEngine/EnvSubstitution.h"
#include "InstallCore/src/InstallEngine/ExecuteLocalExCommand.h"
#include "InstallCore/src/InstallEngine/ExtFileValidator.h"
#include "InstallCore/src/InstallEngine/FolderSubstitution.h"
#include "InstallCore/src/InstallEngine/Logger.h"
#include "InstallCore/src/InstallEngine/MarkPathForRemovalCommand.h"
#include "InstallCore/src/InstallEngine/ProgressCommand.h"
#include "InstallCore/src/InstallEngine/RegisterCommand.h"
#include "InstallCore/src/InstallEngine/RegistryQuery32Command.h"
#include "InstallCore/src/InstallEngine/RegistryQuery64Command.h"
#include "InstallCore/src/InstallEngine/XmlUpdaterWrapper.h"
#include "InstallCore/src/Utility/Security/CodeIntegrity.h"
#include "Integration/core_log.h"
#include "XmlUpdater/Engine/CommandManager.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "core_tech/redaction.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/machinefacts/MachineFacts.h"
#include "platform/text/TextEncoding.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace InstallCore {
namespace {

// An instruction file must be smaller than this (and not empty).
constexpr std::uint64_t kInstructionFileLimit = 0x100000000ull;
// The exit code of a script refused for its signature (TRUST_E_BAD_DIGEST): its bytes are not the signed ones, so
// the installer's own files are damaged, which the failure screen tells from any other failed run.
constexpr std::int32_t kScriptSignatureRefused = static_cast<std::int32_t>(0x80096010u);

// Gives the whole file or nothing. An open failure, an empty file, a file at or over the limit and
// a failed read all end as nullopt, and the error number is dropped, so the caller can only log
// that loading failed. The bytes are handed on raw, with no decoding.
std::optional<std::vector<std::uint8_t>> ReadInstructionFile(const std::wstring& path) {
    int error = 0;
    const platform::UniqueFd file = platform::OpenFileForReading(platform::WideToUtf8(path), error);
    if (!file) return std::nullopt;
    std::uint64_t size = 0;
    // The size is checked before the buffer is allocated. The limit is 4 GiB and is itself
    // excluded, so the largest accepted size is 4294967295 bytes, which still fits 32 bits.
    if (!platform::GetFileSize(file.Get(), size, error) || size == 0 || size >= kInstructionFileLimit) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!platform::ReadFileFromStart(file.Get(), reinterpret_cast<char*>(bytes.data()), bytes.size(), error)) {
        return std::nullopt;
    }
    return bytes;
}

// The pointer belongs to the optional passed in, which must outlive its use. Missing text becomes
// an empty string because %ls needs a valid pointer.
const wchar_t* TextOrEmpty(const std::optional<std::wstring>& text) {
    return text ? text->c_str() : L"";
}

}  // namespace

// A caller may supply its own engine; without one an XmlUpdaterWrapper is made. The engine is not
// set up here, that waits for the first install call.
InstallEngine::InstallEngine(std::shared_ptr<InstallEngineNotify> notify,
                             std::shared_ptr<XMLUpdater::v3::CUpdater> updater)
    : notify_(std::move(notify)), updater_(std::move(updater)) {
    if (!updater_) updater_ = std::make_shared<XmlUpdaterWrapper>();
}

InstallEngine::~InstallEngine() = default;

// Describes the native CPU to the script. ARCH is set on every path, but plat only for 64-bit
// machines: ARM64 gives ARCH=ARM64 and plat=64, while x86 gives ARCH=x86 and leaves plat as the
// caller had it.
bool InstallEngine::SetOsVariables(ScriptVariables& variables) {
    const std::uint16_t machine = platform::NativeMachineOf(platform::GetMachineFacts().architecture);
    CORE_LOG(6, L"Native CPU type is 0x%04x", static_cast<unsigned>(machine));
    switch (machine) {
    case platform::IMAGE_FILE_MACHINE_ARM:
        variables[L"ARCH"] = L"ARM32";
        break;
    case platform::IMAGE_FILE_MACHINE_ARM64:
        variables[L"ARCH"] = L"ARM64";
        variables[L"plat"] = L"64";
        break;
    case platform::IMAGE_FILE_MACHINE_I386:
        variables[L"ARCH"] = L"x86";
        break;
    // Any machine not named above, x64 itself included, is described as 64-bit x64.
    default:
        variables[L"ARCH"] = L"x64";
        variables[L"plat"] = L"64";
        break;
    }
    return true;
}

// Commands and substitutions of later work (INSTALL_APPX, the file, service, registry and shortcut commands, ENV,
// FOLDER, DIR_SIZE_KB) join this list, in their order, as they land.
void InstallEngine::RegisterCommands() {
    XMLUpdater::v3::CCommandManager* commands = updater_->GetCommandManager();
    const struct {
        const wchar_t* name;
        XMLUpdater::v3::CommandFactory factory;
    } ownCommands[] = {
        {L"SETPROGRESS", &ProgressCommand::Create},
        {L"EXECUTE_LOCAL_EX", &ExecuteLocalExCommand::Create},
        {L"REGISTER", &RegisterCommand::Create},
        // Files and folders.
        {L"CREATEDIR", &CreateDirCommand::Create},
        {L"COPYDIR", &CopyDirCommand::Create},
        {L"COPYFILE", &CopyFileCommand::Create},
        {L"DELETEDIR", &DeleteDirCommand::Create},
        {L"MARKPATHFORREMOVAL", &MarkPathForRemovalCommand::Create},
        // Services, registry and shortcuts.
        {L"CONTROLSERVICE", &ControlServiceCommand::Create},
        {L"REGISTRYQUERY", &RegistryQueryCommand::Create},
        {L"REGISTRYQUERY32", &RegistryQuery32Command::Create},
        {L"REGISTRYQUERY64", &RegistryQuery64Command::Create},
        {L"DELETEREGKEY", &DeleteRegKeyCommand::Create},
        {L"DELETEREGKEY32", &DeleteRegKey32Command::Create},
        {L"DELETEREGKEY64", &DeleteRegKey64Command::Create},
        {L"CREATESHORTCUT", &CreateShortcutCommand::Create},
        // App packages.
        {L"INSTALL_APPX", &AppxInstallerCommand::Create},
    };
    // A refused command, or a missing manager, is logged and the loop goes on. Initialize
    // therefore still succeeds, and the log is the only sign that a script command is absent.
    for (const auto& command : ownCommands) {
        if (commands == nullptr || !commands->RegisterCommand(command.name, command.factory)) {
            CORE_LOG(4, L"Failed to add %ls command", command.name);
        }
    }
    const struct {
        const wchar_t* name;
        XMLUpdater::v3::SubstitutionFactory factory;
    } ownSubstitutions[] = {
        {L"ENV", &EnvSubstitution::Create},
        {L"FOLDER", &FolderSubstitution::Create},
        {L"DIR_SIZE_KB", &DirSizeKBSubstitution::Create},
    };
    // A borrowed pointer: the loop below relies on the engine keeping the manager alive.
    XMLUpdater::v3::CSubstitutionManager* substitutions = updater_->GetSubstitutionManager().get();
    for (const auto& substitution : ownSubstitutions) {
        if (substitutions == nullptr || !substitutions->RegisterSubstitution(substitution.name, substitution.factory)) {
            CORE_LOG(4, L"Failed to add %ls substitution", substitution.name);
        }
    }
}

// Sets up the engine, then the variables, then the installer's own commands. The flag is set last,
// so after a failure the next call goes through all the steps again. After a success later calls
// return at once, and the variables they pass are not applied.
bool InstallEngine::Initialize(const ScriptVariables& variables) {
    if (initialised_) return true;
    auto sender = std::make_shared<DummyEventSender>();
    auto logger = std::make_shared<Logger>();
    auto validator = std::make_shared<ExtFileValidator>();
    // Gets a plain pointer to the engine, because the engine is about to receive this object;
    // shared ownership in both directions could keep the two alive forever.
    auto progress = std::make_shared<DownloadProgress>(notify_, updater_.get());
    // The engine is asked to verify unless test signing is enabled on the system.
    const bool verify = !CodeIntegrity::IsTestSigningEnabled();
    if (!updater_->Initialize(sender, verify, logger, progress, validator)) {
        CORE_LOG(4, L"Failed to initialize XmlUpdater");
        return false;
    }
    // The caller's map is const, so the system's values go into a copy. They are written after the
    // caller's and replace entries of the same name.
    ScriptVariables all = variables;
    if (!SetOsVariables(all)) {
        CORE_LOG(4, L"Failed to setup OS variables");
        return false;
    }
    for (const auto& [name, value] : all) {
        // The first refused variable ends the setup; those already set are not taken back.
        if (!updater_->SetVariable(name, value)) {
            CORE_LOG(4, L"Failed to set variable. Name: %ls, value: %ls", name.c_str(), value.c_str());
            CORE_LOG(4, L"Failed to set variables for XmlUpdater");
            return false;
        }
    }
    RegisterCommands();
    initialised_ = true;
    return true;
}

// An empty path or an unreadable file fails before the engine is touched. Only filesystem_error is
// turned into a false result; other exceptions pass through to the caller.
bool InstallEngine::InstallFromFile(const std::wstring& path, const ScriptVariables& variables) {
    if (path.empty()) {
        CORE_LOG(4, L"Path to XML instruction file is undefined");
        return false;
    }
    try {
        const auto script = ReadInstructionFile(path);
        if (!script) {
            CORE_LOG(4, L"Failed to load UTF-8 encoded file: %ls", path.c_str());
            return false;
        }
        // Must stay alive across both setup and run: factories such as ProgressCommand::Create
        // make no command when there is no current data model.
        const DataModelScope current(notify_);
        if (!Initialize(variables)) {
            CORE_LOG(4, L"Failed to initialize");
            return false;
        }
        // Cleared so that the code of an earlier run cannot pass for this one's, as the fallbacks
        // below act only on 0.
        exitCode_ = 0;
        if (updater_->ExecuteUpdate(script->data(), script->size(), exitCode_)) {
            CORE_LOG(6, L"Update executed. Exit code: %ld", static_cast<long>(exitCode_));
            return true;
        }
        // A failed run may still report 0. A refused signature is then tried first and gives
        // 0x80096010, stored as -2146869232; if the code is still 0, the script's "?" variable is
        // tried. A nonzero code from the engine is kept as it is.
        if (exitCode_ == 0 && updater_->SignatureRefused()) exitCode_ = kScriptSignatureRefused;
        if (exitCode_ == 0) GetLatestExitCode(exitCode_);
        CORE_LOG(4, L"Failed to execute update. Exit code: %ld", static_cast<long>(exitCode_));
        return false;
    } catch (const std::filesystem::filesystem_error& error) {
        CORE_LOG(4, L"Failed to install from file. Exception: %hs", error.what());
        return false;
    }
}

// Best effort: each failure is logged and the install goes on, which is why there is no result to
// check.
void InstallEngine::SetupProxy(const std::wstring& url) {
    XMLUpdater::v3::CurrentUserProxyConfig proxy;
    if (updater_->fill_proxy_data_for_specific_url(url, proxy)) {
        // The auto-configuration URL and the proxy list go through the loggable_ helpers before
        // they reach the log. The strings behind these c_str() calls are temporaries that live
        // only to the end of the logging expression.
        CORE_LOG(6,
                 L"proxy data for xmlUpdater, fAutoDetect: %ld, lpszAutoConfigUrl: %ls, lpszProxy: %ls, "
                 L"lpszProxyBypass: %ls",
                 static_cast<long>(proxy.autoDetect),
                 core_tech::v1::loggable_url(proxy.autoConfigUrl.value_or(L"")).c_str(),
                 core_tech::v1::loggable_proxy_list(proxy.proxy.value_or(L"")).c_str(),
                 TextOrEmpty(proxy.proxyBypass));
        if (updater_->SetProxySettings(proxy)) {
            CORE_LOG(6, L"setup_xmlUpdater_proxy Succeeded.");
            return;
        }
        CORE_LOG(4, L"Failed to SetProxy by xml updater.");
    } else {
        CORE_LOG(4, L"Failed to get data for specific url.");
    }
    CORE_LOG(6, L"Failed to check and setup proxy, trying to continue without proxy setup.");
}

// Follows the same course as InstallFromFile, except that the engine is given the URL instead of
// the script's bytes, and the proxy is set between setup and run.
bool InstallEngine::InstallFromUrl(const std::wstring& url, const ScriptVariables& variables) {
    if (url.empty()) {
        CORE_LOG(4, L"Path to XML instruction file is undefined");
        return false;
    }
    try {
        const DataModelScope current(notify_);
        if (!Initialize(variables)) {
            CORE_LOG(4, L"Failed to initialize");
            return false;
        }
        SetupProxy(url);
        if (updater_->Update(url, exitCode_)) {
            CORE_LOG(6, L"Update executed. Exit code: %d", static_cast<int>(exitCode_));
            return true;
        }
        // The same order as in InstallFromFile: the refused signature comes before the "?"
        // variable, and each is used only while the code is 0.
        if (exitCode_ == 0 && updater_->SignatureRefused()) exitCode_ = kScriptSignatureRefused;
        if (exitCode_ == 0) GetLatestExitCode(exitCode_);
        CORE_LOG(4, L"Failed to execute update. Exit code: %d", static_cast<int>(exitCode_));
        return false;
    } catch (const std::filesystem::filesystem_error& error) {
        CORE_LOG(4, L"Failed to install from URL. Exception: %hs", error.what());
        return false;
    }
}

// A "?" that is not an exit code leaves the code as it was.
void InstallEngine::GetLatestExitCode(std::int32_t& code) {
    std::wstring value;
    if (!updater_->GetVariable(L"?", value)) {
        CORE_LOG(6, L"Failed to get value of LATEST_EXIT_CODE.");
        return;
    }
    // Parsed as unsigned and then cast, so that codes with the top bit set keep their 32 bits: a
    // parsed 0x80070005 is stored as -2147024891.
    std::uint32_t parsed = 0;
    if (CommandUtils::ParseExitCode(value, parsed)) code = static_cast<std::int32_t>(parsed);
}

// False stands both for no engine and for a failed lookup in it.
bool InstallEngine::GetVariable(const std::wstring& name, std::wstring& value) {
    return updater_ && updater_->GetVariable(name, value);
}

// Stops nothing by itself. It only sets ABORT to TRUE and returns without waiting, so the run ends
// only when something that reads the variable acts on it.
void InstallEngine::Abort() {
    CORE_LOG(6, L"Aborting installation");
    if (updater_) updater_->SetVariable(L"ABORT", L"TRUE");
}

// Read this after an install call has returned. A failed call can leave 0 here, so judge success
// by that call's own result.
std::int32_t InstallEngine::GetExitCode() {
    return exitCode_;
}

}  // namespace InstallCore
