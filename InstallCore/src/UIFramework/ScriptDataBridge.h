#pragma once

#include "InstallCore/src/DataModel/EventManager.h"
#include "InstallCore/src/DataModel/EventSequence.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace InstallCore {

class ResourceManager;
class SettingManager;
class ScriptAsyncInvoker;

// The installer's end of the page's requests: display strings, settings and events, answered through the page
// function "processMessage". Events and settings the page names are checked against PageAccessPolicy; a refused
// request is logged and answered with a failure. Events reach the page in the order they were triggered.
class ScriptDataBridge {
public:
    static constexpr const wchar_t* kRefusedReason = L"request is not permitted";
    // Answered when the page asks for more than the installer keeps for it (subscriptions, waiting events).
    static constexpr const wchar_t* kTooManyReason = L"too many requests";
    static constexpr std::size_t kSubscriptionLimit = 256;

    ScriptDataBridge(ResourceManager& resources, SettingManager& settings, EventManager& events,
                     ScriptAsyncInvoker& invoker);
    virtual ~ScriptDataBridge();
    ScriptDataBridge(const ScriptDataBridge&) = delete;
    ScriptDataBridge& operator=(const ScriptDataBridge&) = delete;

    virtual void ReceiveData(const std::wstring& text);

protected:
    void ProcessResourceRequest(const std::wstring& sender, const std::wstring& action, const std::wstring& param);
    void ProcessSettingRequest(const std::wstring& sender, const std::wstring& action, const std::wstring& param);
    void ProcessEventRequest(const std::wstring& sender, const std::wstring& action, const std::wstring& param);
    void SendResponse(const std::wstring& requester, const std::wstring& category, const std::wstring& action,
                      const std::wstring& param);
    void SendFailure(const std::wstring& requester, const std::wstring& category, const std::wstring& action,
                     const std::wstring& param, const std::wstring& reason);

private:
    void Send(const std::wstring& requester, const std::wstring& category, const std::wstring& action,
              const std::wstring& param);
    bool Subscribe(const std::wstring& sender, const std::wstring& name, std::wstring& reason);
    bool Unsubscribe(const std::wstring& sender, const std::wstring& name, std::wstring& reason);
    bool Trigger(const std::wstring& name, const std::wstring& param, std::wstring& reason);

    ResourceManager& resources_;
    SettingManager& settings_;
    EventManager& events_;
    // The way back to the page, one message at a time: answers and event deliveries come from different threads.
    // The bridge's deliveries end with their subscriptions, so none reaches it once it is gone.
    std::mutex sendMutex_;
    ScriptAsyncInvoker& invoker_;
    // One for all the page's subscriptions: progress never overtakes the outcome it leads to.
    std::shared_ptr<EventSequence> sequence_;
    std::mutex subscriptionsMutex_;
    std::unordered_map<std::wstring, EventManager::ListenerHandle> subscriptions_;
};

}  // namespace InstallCore
