#pragma once

#include "InstallCore/include/InstallEngine/InstallEngineNotify.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace XMLUpdater::v3 {
class CUpdater;
class IFileValidator;
class IXmlUpdaterLogger;
class progress_manager;
namespace NTelemetry::NAdHoc {
class IEventSender;
}
}  // namespace XMLUpdater::v3

namespace InstallCore {

using ScriptVariables = std::unordered_map<std::wstring, std::wstring>;

// The installer's front to the XML script engine: runs one instruction script at a time (a local file or an HTTPS
// location) with the installer's own commands and substitutions, reports to the notify sink and keeps the
// script's exit code. No thread of its own: every call runs the whole script on the caller's thread. Only one
// install call may run at a time in a process.
class InstallEngine {
public:
    // An empty sink sends no notification; an empty updater makes the engine create its own script engine.
    InstallEngine(std::shared_ptr<InstallEngineNotify> notify, std::shared_ptr<XMLUpdater::v3::CUpdater> updater);
    virtual ~InstallEngine();
    InstallEngine(const InstallEngine&) = delete;
    InstallEngine& operator=(const InstallEngine&) = delete;

    // The variables of the first call that initialises the engine are the ones every later script sees.
    virtual bool InstallFromFile(const std::wstring& path, const ScriptVariables& variables);
    virtual bool InstallFromUrl(const std::wstring& url, const ScriptVariables& variables);
    virtual bool GetVariable(const std::wstring& name, std::wstring& value);
    // Sets the script variable ABORT to "TRUE"; only script steps that test it stop.
    virtual void Abort();
    virtual std::int32_t GetExitCode();

private:
    bool Initialize(const ScriptVariables& variables);
    bool SetOsVariables(ScriptVariables& variables);
    void RegisterCommands();
    void GetLatestExitCode(std::int32_t& code);
    void SetupProxy(const std::wstring& url);

    bool initialised_ = false;
    std::int32_t exitCode_ = 0;
    std::shared_ptr<InstallEngineNotify> notify_;
    std::shared_ptr<XMLUpdater::v3::CUpdater> updater_;  // released before the sink
};

}  // namespace InstallCore
