/*
 * Turns JSON text from the installation page into calls on the resource, setting and event
 * managers, and sends the outcome back as JSON. ReceiveData unpacks the envelope and picks a
 * handler by category; the handler parses the nested param and answers through SendResponse or
 * SendFailure, which both end in Send. Event deliveries enter Send as well, from the listeners
 * that Subscribe registers, so one mutex serialises the calls to the invoker. A second mutex
 * guards the subscription map and is released before a listener is unsubscribed.
 */
#include "InstallCore/src/UIFramework/ScriptDataBridge.h"

#include "InstallCore/include/WebView/ScriptAsyncInvoker.h"
#include "InstallCore/src/DataModel/ResourceManager.h"
#include "InstallCore/src/DataModel/SettingManager.h"
#include "InstallCore/src/UIFramework/PageAccessPolicy.h"
#include "InstallCore/src/Utility/FileSystem/TextConversion.h"
#include "InstallCore/src/Utility/JSONParser.h"
#include "Integration/core_log.h"

#include <utility>

namespace InstallCore {
namespace {

// The name goes in as the page spelled it, so "main:Install.Done" and "main:install.done" are two
// subscriptions, although the access policy treats both names alike.
std::wstring MakeSubscriptionKey(const std::wstring& sender, const std::wstring& name) { return sender + L":" + name; }

}  // namespace

// The four references are kept but not owned, so their objects must outlive the bridge; the
// destructor still calls the event manager.
ScriptDataBridge::ScriptDataBridge(ResourceManager& resources, SettingManager& settings, EventManager& events,
                                   ScriptAsyncInvoker& invoker)
    : resources_(resources),
      settings_(settings),
      events_(events),
      invoker_(invoker),
      sequence_(std::make_shared<EventSequence>()) {}

ScriptDataBridge::~ScriptDataBridge() {
    std::unordered_map<std::wstring, EventManager::ListenerHandle> subscriptions;
    {
        std::scoped_lock lock(subscriptionsMutex_);
        // Taking the map out under the lock lets the loop below wait for deliveries without
        // holding it.
        subscriptions.swap(subscriptions_);
    }
    // Each returns once its delivery in flight has ended; the ones still queued never reach the page.
    for (auto& [key, handle] : subscriptions) {
        if (!events_.Unsubscribe(handle)) CORE_LOG(4, L"Failed to unregister listener for event: %ls", key.c_str());
    }
    // Closed last, after each listener that shares this sequence has been passed to Unsubscribe.
    sequence_->Close();
}

// All five fields must be readable as strings, and param is itself JSON text. For example
// {"type":"request","sender":"main","category":"setting","action":"get","param":"{\"name\":\"UI.ShowEULA\"}"}
// reaches ProcessSettingRequest with the inner object still unparsed. A message that fails here is
// logged and dropped without an answer to the page.
void ScriptDataBridge::ReceiveData(const std::wstring& text) {
    JSONParser message;
    if (!message.Parse(text)) {
        CORE_LOG(4, L"Failed to parse script data: %ls", text.c_str());
        return;
    }
    std::wstring type;
    std::wstring sender;
    std::wstring category;
    std::wstring action;
    std::wstring param;
    if (!message.GetString(L"type", type) || !message.GetString(L"sender", sender) ||
        !message.GetString(L"category", category) || !message.GetString(L"action", action) ||
        !message.GetString(L"param", param)) {
        CORE_LOG(4, L"Failed to process script data due to its invalid content: %ls", text.c_str());
        return;
    }
    if (type != L"request") {
        CORE_LOG(4, L"Failed to process script data due to invalid type: %ls", type.c_str());
        return;
    }
    if (category == L"resource") {
        ProcessResourceRequest(sender, action, param);
    } else if (category == L"setting") {
        ProcessSettingRequest(sender, action, param);
    } else if (category == L"event") {
        ProcessEventRequest(sender, action, param);
    } else {
        CORE_LOG(4, L"Failed to process script data due to invalid category: %ls", category.c_str());
    }
}

// Only an id without a string is answered with a failure. Another action, an unreadable param or a
// missing id gets no reply, so the page cannot count on one for each request.
void ScriptDataBridge::ProcessResourceRequest(const std::wstring& sender, const std::wstring& action,
                                              const std::wstring& param) {
    CORE_LOG(1, L"Process resource request. Sender: %ls, action: %ls, param: %ls", sender.c_str(), action.c_str(),
             param.c_str());
    if (action != L"get") return;
    JSONParser request;
    if (!request.Parse(param)) {
        CORE_LOG(4, L"Failed to process resource request due to invalid param: %ls", param.c_str());
        return;
    }
    std::wstring id;
    if (!request.GetString(L"id", id)) {
        CORE_LOG(4, L"Failed to process resource request due to missing string ID: %ls", param.c_str());
        return;
    }
    std::wstring value;
    if (!resources_.GetString(id, value)) {
        CORE_LOG(4, L"Failed to process resource request due to invalid string ID: %ls", param.c_str());
        SendFailure(sender, L"resource", action, param, L"string is unavailable in program resource");
        return;
    }
    SendResponse(sender, L"resource", L"got", StringObjectText({{L"id", id}, {L"value", value}}));
}

// The name must pass the policy for the kind of access asked, read or write, before the setting
// manager is called. A refusal is answered, while a param without the needed fields is only
// logged.
void ScriptDataBridge::ProcessSettingRequest(const std::wstring& sender, const std::wstring& action,
                                             const std::wstring& param) {
    CORE_LOG(1, L"Process setting request. Sender: %ls, action: %ls, param: %ls", sender.c_str(), action.c_str(),
             param.c_str());
    if (action != L"get" && action != L"set") return;
    JSONParser request;
    if (!request.Parse(param)) {
        CORE_LOG(4, L"Failed to process setting request due to invalid param: %ls", param.c_str());
        return;
    }
    std::wstring name;
    if (action == L"get") {
        if (!request.GetString(L"name", name)) {
            CORE_LOG(4, L"Failed to process setting request due to missing setting name: %ls", param.c_str());
            return;
        }
        if (!PageAccessPolicy::IsAllowed(PageAccessPolicy::Access::ReadSetting, name)) {
            CORE_LOG(4, L"Refused the page's read of setting: %ls", name.c_str());
            SendFailure(sender, L"setting", action, param, kRefusedReason);
            return;
        }
        // The policy judges the wide name first; only a permitted name is converted to the narrow
        // key the manager takes.
        const std::string key = WideToUtf8(name);
        std::wstring value;
        bool flag = false;
        int number = 0;
        // The first getter that succeeds decides the answer, and the empty branch means value is
        // already filled. The page gets text in each case: a set flag becomes "true" and the
        // number 3 becomes "3". When all three fail, the setting counts as unavailable.
        if (settings_.GetString(key, value)) {
        } else if (settings_.GetBool(key, flag)) {
            value = flag ? L"true" : L"false";
        } else if (settings_.GetInt(key, number)) {
            value = std::to_wstring(number);
        } else {
            CORE_LOG(1, L"Setting is unavailable: %ls", param.c_str());
            SendFailure(sender, L"setting", action, param, L"setting is unavailable");
            return;
        }
        SendResponse(sender, L"setting", L"got", StringObjectText({{L"name", name}, {L"value", value}}));
        return;
    }
    std::wstring value;
    if (!request.GetString(L"name", name) || !request.GetString(L"value", value)) {
        CORE_LOG(4, L"Failed to process setting request due to missing setting name or value: %ls", param.c_str());
        return;
    }
    if (!PageAccessPolicy::IsAllowed(PageAccessPolicy::Access::WriteSetting, name)) {
        CORE_LOG(4, L"Refused the page's write of setting: %ls", name.c_str());
        SendFailure(sender, L"setting", action, param, kRefusedReason);
        return;
    }
    CORE_LOG(1, L"Set setting. Name: %ls, value: %ls", name.c_str(), value.c_str());
    // The value is handed over as a string even when it reads "true" or "5"; nothing here converts
    // it to a flag or a number.
    if (!settings_.SetString(WideToUtf8(name), value)) {
        CORE_LOG(4, L"Failed to set setting: %ls", param.c_str());
        SendFailure(sender, L"setting", action, param, L"setting manager failure");
        return;
    }
    // A write is confirmed with "got" too, so get and set share one shape of answer. The value is
    // the one the page sent, not one read back from the manager.
    SendResponse(sender, L"setting", L"got", StringObjectText({{L"name", name}, {L"value", value}}));
}

// The helpers set reason whenever they return false, and the single failure answer below relies on
// that. Subscribe and Unsubscribe send their own confirmation; a successful trigger sends none.
void ScriptDataBridge::ProcessEventRequest(const std::wstring& sender, const std::wstring& action,
                                           const std::wstring& param) {
    CORE_LOG(1, L"Process event request. Sender: %ls, action: %ls, param: %ls", sender.c_str(), action.c_str(),
             param.c_str());
    JSONParser request;
    if (!request.Parse(param)) {
        CORE_LOG(4, L"Failed to process event request due to invalid param: %ls", param.c_str());
        return;
    }
    std::wstring name;
    if (!request.GetString(L"name", name)) {
        CORE_LOG(4, L"Failed to process event request due to missing event name: %ls", param.c_str());
        return;
    }
    std::wstring reason;
    bool succeeded = false;
    if (action == L"subscribe") {
        succeeded = Subscribe(sender, name, reason);
    } else if (action == L"unsubscribe") {
        succeeded = Unsubscribe(sender, name, reason);
    } else if (action == L"trigger") {
        // Trigger gets the whole param because the optional data field is read there.
        succeeded = Trigger(name, param, reason);
    } else {
        // Leaves before the failure answer, so an unknown action gets no reply.
        return;
    }
    if (!succeeded) {
        CORE_LOG(1, L"Failed to handle event request. Sender: %ls, action: %ls, param: %ls", sender.c_str(),
                 action.c_str(), param.c_str());
        SendFailure(sender, L"event", action, param, reason);
    }
}

// On success the page gets "subscribed" and the map owns the listener handle until Unsubscribe or
// the destructor takes it out. On failure nothing is stored and reason tells why.
bool ScriptDataBridge::Subscribe(const std::wstring& sender, const std::wstring& name, std::wstring& reason) {
    if (!PageAccessPolicy::IsAllowed(PageAccessPolicy::Access::SubscribeEvent, name)) {
        CORE_LOG(4, L"Refused the page's subscription to event: %ls", name.c_str());
        reason = kRefusedReason;
        return false;
    }
    const std::wstring key = MakeSubscriptionKey(sender, name);
    {
        // Held from the duplicate check to the emplace, so two requests at once cannot both pass
        // the check for the same key or both take the last free place.
        std::scoped_lock lock(subscriptionsMutex_);
        // Checked before the limit: with 256 subscriptions held, repeating one of them answers
        // "already subscribed", while a new key gets "too many requests". The count covers all
        // senders together.
        if (subscriptions_.count(key) != 0) {
            CORE_LOG(4, L"Failed to subscribe as subscription already exists: %ls", key.c_str());
            reason = L"already subscribed";
            return false;
        }
        // Each sender and name is a new subscription: a page that invents them must not grow the installer.
        if (subscriptions_.size() >= kSubscriptionLimit) {
            CORE_LOG(4, L"Refused the page's subscription beyond %zu: %ls", kSubscriptionLimit, key.c_str());
            reason = kTooManyReason;
            return false;
        }
        // The listener holds a plain pointer to the bridge, which is why the destructor has to
        // unsubscribe it. Sender and name are copied in, so a delivery goes back with the page's
        // own spelling of the event, whatever name the manager passes.
        EventManager::ListenerHandle handle = events_.SubscribeInOrder(
            WideToUtf8(name), sequence_, [this, sender, name](const std::string&, const std::wstring& data) {
                Send(sender, L"event", L"triggered", StringObjectText({{L"name", name}, {L"data", data}}));
            });
        if (!handle) {
            CORE_LOG(4, L"Failed to register for event: %ls", name.c_str());
            reason = L"event manager failure";
            return false;
        }
        subscriptions_.emplace(key, std::move(handle));
    }
    SendResponse(sender, L"event", L"subscribed", StringObjectText({{L"name", name}}));
    return true;
}

// No policy check is needed, since the map only holds names that passed it in Subscribe. The
// sender and the spelling of the name must match those used to subscribe.
bool ScriptDataBridge::Unsubscribe(const std::wstring& sender, const std::wstring& name, std::wstring& reason) {
    const std::wstring key = MakeSubscriptionKey(sender, name);
    EventManager::ListenerHandle handle;
    {
        std::scoped_lock lock(subscriptionsMutex_);
        const auto found = subscriptions_.find(key);
        if (found == subscriptions_.end()) {
            CORE_LOG(4, L"Failed to unsubscribe as subscription doesn't exists: %ls", key.c_str());
            reason = L"no event listener";
            return false;
        }
        // The handle leaves the map before the manager is called, so a second request for the same
        // key finds nothing and cannot unsubscribe it twice.
        handle = std::move(found->second);
        subscriptions_.erase(found);
    }
    // Outside the lock: it waits for the subscription's delivery in flight.
    if (!events_.Unsubscribe(handle)) {
        reason = L"event manager failure";
        return false;
    }
    SendResponse(sender, L"event", L"unsubscribed", StringObjectText({{L"name", name}}));
    return true;
}

// Raises an event on the page's behalf. Its param may look like {"name":"Flow.Next","data":"x"},
// where "Flow.*" admits the name and "x" becomes the event's data.
bool ScriptDataBridge::Trigger(const std::wstring& name, const std::wstring& param, std::wstring& reason) {
    if (!PageAccessPolicy::IsAllowed(PageAccessPolicy::Access::TriggerEvent, name)) {
        CORE_LOG(4, L"Refused the page's trigger of event: %ls", name.c_str());
        reason = kRefusedReason;
        return false;
    }
    JSONParser request;
    // The result can be ignored: ProcessEventRequest has already parsed this same text.
    request.Parse(param);
    std::wstring data;
    if (!request.GetString(L"data", data)) {
        CORE_LOG(1, L"Trigger event with no data: %ls", name.c_str());
        // Missing data is no error; the event is raised with an empty string.
        data.clear();
    }
    // A refusal by the manager is told apart from a failure, so the page learns that it asked for
    // too much. Failed leaves the switch for the general reason below.
    switch (events_.TriggerFromOutside(WideToUtf8(name), data)) {
    case EventManager::OutsideTrigger::Delivered:
        return true;
    case EventManager::OutsideTrigger::Refused:
        reason = kTooManyReason;
        return false;
    case EventManager::OutsideTrigger::Failed:
        break;
    }
    reason = L"event manager failure";
    return false;
}

void ScriptDataBridge::SendResponse(const std::wstring& requester, const std::wstring& category,
                                    const std::wstring& action, const std::wstring& param) {
    Send(requester, category, action, param);
}

// The outer action becomes "failed" while the original action and param travel inside, which lets
// the page match the failure to its request.
void ScriptDataBridge::SendFailure(const std::wstring& requester, const std::wstring& category,
                                   const std::wstring& action, const std::wstring& param, const std::wstring& reason) {
    SendResponse(requester, category, L"failed",
                 StringObjectText({{L"action", action}, {L"param", param}, {L"reason", reason}}));
}

// The param goes in as a string and not as an object, so the page has to parse twice: first the
// envelope, then its param. This mirrors the form ReceiveData expects.
void ScriptDataBridge::Send(const std::wstring& requester, const std::wstring& category, const std::wstring& action,
                            const std::wstring& param) {
    const std::wstring text = StringObjectText({{L"type", L"response"},
                                                {L"requester", requester},
                                                {L"category", category},
                                                {L"action", action},
                                                {L"param", param}});
    // The text is built before locking, so a waiting thread is held up only by the call to the
    // invoker.
    std::scoped_lock lock(sendMutex_);
    invoker_.InvokeScriptAsync(L"processMessage", text);
}

}  // namespace InstallCore
