#pragma once

#include "XmlUpdater/Download/HttpTimeouts.h"
#include "XmlUpdater/Download/ProxySettings.h"
#include "XmlUpdater/Engine/AttributeTable.h"
#include "XmlUpdater/Engine/IEventSender.h"
#include "XmlUpdater/Engine/IFileValidator.h"
#include "XmlUpdater/Engine/IXmlUpdaterLogger.h"
#include "XmlUpdater/Engine/ProgressManagerWrapper.h"
#include "XmlUpdater/Engine/XMLParser.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace XMLUpdater::v3 {

class CCommandManager;
class CPreconditionManager;
class CSubstitutionManager;

// Result codes of one script run.
enum UpdateResult : int {
    kUpdateSucceeded = 0,
    kUpdateScriptFailed = 1,
    kUpdateNotInitialised = 2,
    kUpdateSignatureFailed = 3,
    kUpdateUnreadable = 4,
};

// The engine that runs one XML instruction script at a time: it obtains the script (URL, buffer or test hook),
// checks its signature, parses it and runs each UPDATE block whose preconditions hold.
class CUpdater {
public:
    CUpdater();
    virtual ~CUpdater();
    CUpdater(const CUpdater&) = delete;
    CUpdater& operator=(const CUpdater&) = delete;

    // The event sender is required; the others may be empty. Each call builds fresh managers.
    virtual bool Initialize(std::shared_ptr<NTelemetry::NAdHoc::IEventSender> sender, bool verify,
                            std::shared_ptr<IXmlUpdaterLogger> logger, std::shared_ptr<progress_manager> progress,
                            std::shared_ptr<IFileValidator> validator);
    // Runs the script in the buffer; true for result 0. After an EXIT_UPDATE its code is written to `exitCode`.
    virtual bool ExecuteUpdate(const std::uint8_t* bytes, std::size_t count, std::int32_t& exitCode);
    // Fetches the script at `url` (or takes it from the test hook) and runs it.
    virtual bool Update(const std::wstring& url, std::int32_t& exitCode);
    virtual bool SetVariable(const std::wstring& name, const std::wstring& value);
    virtual bool GetVariable(const std::wstring& name, std::wstring& value);
    virtual bool SetProxySettings(const CurrentUserProxyConfig& config);
    // The proxy that applies to `url` for this process: the conventional proxy environment variables.
    virtual bool fill_proxy_data_for_specific_url(const std::wstring& url, CurrentUserProxyConfig& config);

    // The run itself, with its result code (UpdateResult).
    int ExecuteUpdateCode(const std::uint8_t* bytes, std::size_t count, std::int32_t& exitCode);
    bool Redirect(AttributeTable& attributes, CSubstitutionManager* substitutor);
    bool Process(const XMLParser::Document& document, std::int32_t& exitCode);

    // Managers for the host's registrations (null before Initialize).
    const std::shared_ptr<CSubstitutionManager>& GetSubstitutionManager() const { return substitutor_; }
    CCommandManager* GetCommandManager() const { return commands_.get(); }
    CPreconditionManager* GetPreconditionManager() const { return preconditions_.get(); }

    // Asks a running script to stop before its next precondition or command (and its downloads to end). Any
    // thread may call it; the flag stays until cleared.
    void SetStopFlag(bool stop) { stop_.store(stop); }
    const std::atomic<bool>& StopFlag() const { return stop_; }
    const ProxySettings& GetProxySettings() const { return proxy_; }
    const HttpTimeouts& GetTimeouts() const { return timeouts_; }
    const progress_manager_wrapper& GetProgress() const { return progress_; }

    // The exit-update state of the latest top-level run.
    bool ExitUpdateRequested() const { return exitUpdate_; }
    // Whether the latest top-level run refused a script (its own or one it redirected to) for its signature: the
    // script's bytes are not the signed ones.
    bool SignatureRefused() const { return signatureRefused_; }

private:
    class TopLevelRun;

    bool RunExit(const std::wstring& name, AttributeTable& attributes, std::int32_t& exitCode);
    bool RunUpdate(const XMLParser::Node& update, std::int32_t& exitCode, bool& finished);

    std::shared_ptr<CSubstitutionManager> substitutor_;
    std::unique_ptr<CPreconditionManager> preconditions_;
    std::unique_ptr<CCommandManager> commands_;
    progress_manager_wrapper progress_;
    ProxySettings proxy_;
    bool exitUpdate_ = false;
    std::int32_t exitUpdateCode_ = 0;
    bool signatureRefused_ = false;
    bool verify_ = false;
    std::atomic<bool> stop_{false};
    HttpTimeouts timeouts_;
    int runDepth_ = 0;
};

}  // namespace XMLUpdater::v3
