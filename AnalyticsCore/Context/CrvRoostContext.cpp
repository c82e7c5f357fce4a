/*
 * Keeps named text items with dirty flags in one map and feeds it from several sides: scripts
 * through Set, the settings read in refresh_analytics, two event subscriptions and a polling
 * thread. Connect waits for the settings service and then subscribes. Initialize turns a JSON list
 * into names; refresh_analytics caches an item for each and leaves the ones it could not read to
 * the poller. cacheLock_ guards the map and stopMutex_ the stop flag. pollList_ has no lock, so
 * the poller must be stopped before the list changes. Event handlers and the poller update
 * existing items but add none.
 */
#include "AnalyticsCore/Context/CrvRoostContext.h"

#include "AnalyticsCore/Context/LockdownMode.h"
#include "Integration/core_log.h"
#include "core_tech/redaction.h"
#include "platform/com/Bstr.h"
#include "platform/machinefacts/MachineFacts.h"
#include "platform/text/TextEncoding.h"
#include "roost-sdk/ctp/framework_error.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cwctype>
#include <exception>
#include <vector>

namespace Corvane::Script {
namespace {

constexpr std::wstring_view kProductVersionSetting = L"framework.product_version";
constexpr std::wstring_view kSettingChangedEvent = L"framework.setting_changed";
constexpr std::wstring_view kUsePropertyTopic = L"Analytics.UseProperty";

bool IsFrameworkError(const std::error_code& error, std::int32_t code) {
    return error == ctp::to_error_code(code);
}

// The value as log lines show it: redacted for a sensitive name, one blank when empty.
std::wstring_view Shown(std::wstring_view name, std::wstring_view value) {
    if (value.empty()) return L" ";
    return core_tech::v1::loggable_value(name, value);
}

// Builds the string from pointer and length, so the view need not end in a zero.
std::shared_ptr<ScriptVariable> StringVariable(std::wstring_view text) {
    auto variable = std::make_shared<ScriptVariable>();
    variable->value.bstrVal = platform::SysAllocStringLen(text.data(), static_cast<std::uint32_t>(text.size()));
    variable->type = ScriptVariableType_String;
    return variable;
}

std::string CompactJson(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Passing the allocator makes rapidjson copy the text. The value can then outlive the local
// strings it is built from, and it must go into the document that owns this allocator.
rapidjson::Value JsonText(const std::string& text, rapidjson::Document::AllocatorType& allocator) {
    return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

}  // namespace

CrvRoostContext::CrvRoostContext(const ContextTimings& timings) : timings_(timings) {
    client_ = ctp::current_client();
    if (client_ == nullptr) {
        CORE_LOG(4, L"CrvRoostContext()::make_client failed, try to create its own client instance");
        try {
            // Creating a client is expected to make it the current one, so the pointer is fetched
            // again below. If creation throws, client_ may stay null, and the context then works
            // as a plain cache without a settings service.
            ownClient_ = ctp::initialize_client();
        } catch (const std::exception&) {
            ownClient_.reset();
        }
        client_ = ctp::current_client();
    }
    Connect();
}

CrvRoostContext::CrvRoostContext(ctp::v1::external_client* client, const ContextTimings& timings)
    : timings_(timings), client_(client) {
    Connect();
}

// Probes the service with one setting until it answers, then subscribes to both event sources. It
// runs in the constructors, so they block for as long as the probing lasts.
void CrvRoostContext::Connect() {
    if (client_ != nullptr) {
        settings_ = &client_->settings();
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            const auto read = settings_->get_wstring(kProductVersionSetting);
            // Any answer other than a timeout shows that the service is there, even an error such
            // as not_found.
            if (!IsFrameworkError(read.error, ctp::framework_error::timed_out)) {
                connected_ = true;
                break;
            }
            // The limit is checked after a failed read, so there is at least one attempt. With the
            // default timings the reads are some 500 ms apart, and the first one to time out at 20
            // s or later ends the loop.
            if (std::chrono::steady_clock::now() - start >= timings_.connectWait) break;
            std::unique_lock lock(stopMutex_);
            // This serves as a pause between attempts. There is no predicate, as a wakeup that
            // comes early only brings the next attempt forward.
            stopEvent_.wait_for(lock, timings_.connectStep);
        }
    }
    CORE_LOG(6, L"CrvRoostContext():: roost %hs", connected_ ? "connected" : "not connected");
    if (client_ != nullptr) {
        // Subscribes even when the probe gave up, so events can still update the cache if the
        // service appears later. Both callbacks capture this, so the subscriptions must be dropped
        // before the members they use.
        auto changes = client_->listen_event(
            kSettingChangedEvent, [this](std::wstring_view name, std::span<const ctp::v1::data_element> data) {
                OnSettingChanged(name, data);
            });
        if (changes.has_value()) settingChanges_ = std::move(changes.value());
        auto messages = client_->subscribe(kUsePropertyTopic, [this](std::wstring_view topic,
                                                                     std::wstring_view payload) {
            OnUseProperty(topic, payload);
        });
        if (messages.has_value()) propertyMessages_ = std::move(messages.value());
    }
}

CrvRoostContext::~CrvRoostContext() {
    // The thread is joined first because it uses the cache, the settings and the poll list, and
    // because destroying a joinable std::thread ends the process. The subscriptions go next, while
    // the cache and its lock still exist.
    StopPoller();
    settingChanges_.reset();
    propertyMessages_.reset();
}

std::wstring CrvRoostContext::native_machine_name() {
    switch (platform::NativeMachineOf(platform::GetMachineFacts().architecture)) {
        case platform::IMAGE_FILE_MACHINE_I386: return L"x86";
        case platform::IMAGE_FILE_MACHINE_ARM: return L"arm32";
        case 0x0200:
        case platform::IMAGE_FILE_MACHINE_AMD64: return L"x64";
        case platform::IMAGE_FILE_MACHINE_ARM64: return L"arm64";
        default: return L"unknown";
    }
}

bool CrvRoostContext::is_sensitive(std::wstring_view name) { return core_tech::v1::is_sensitive_name(name); }

std::shared_ptr<ScriptVariable> CrvRoostContext::Get(const wchar_t* name) {
    if (name == nullptr) return nullptr;
    const std::wstring key(name);
    // The edition mode is computed on each call and not taken from the cache, so a value stored
    // under this name has no effect here.
    if (key == kEditionModeName) return StringVariable(IsLockdownSMode() ? L"S" : L"Non_S");
    // Takes the exclusive lock although this is a lookup, because the read clears the dirty flag.
    std::unique_lock lock(cacheLock_);
    const auto found = cache_.find(key);
    if (found == cache_.end()) return nullptr;
    found->second.dirty = false;
    const std::wstring shown(Shown(key, found->second.value));
    CORE_LOG(6, L"Get: setting %ls : %ls", key.c_str(), shown.c_str());
    return StringVariable(found->second.value);
}

// The caller must hold cacheLock_ exclusively. The item is marked dirty even when the new value
// equals the old one.
void CrvRoostContext::Store(const std::wstring& name, std::wstring value) {
    Item& item = cache_[name];
    item.value = std::move(value);
    item.dirty = true;
}

void CrvRoostContext::Set(const wchar_t* name, const wchar_t* value) {
    if (name == nullptr) return;
    std::unique_lock lock(cacheLock_);
    Store(name, value == nullptr ? std::wstring() : std::wstring(value));
}

// Expects text such as {"settings":["a","b"]}. Malformed input is logged and leaves the cache and
// the poller as they were, while an empty array still runs the refresh.
void CrvRoostContext::Initialize(std::wstring_view jsonText) {
    rapidjson::Document document;
    document.Parse(platform::WideToUtf8(jsonText).c_str());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("settings")) {
        CORE_LOG(4, L"Initialize()::no settings list passed");
        return;
    }
    const rapidjson::Value& list = document["settings"];
    if (!list.IsArray()) {
        CORE_LOG(4, L"Initialize()::the list should be in array");
        return;
    }
    std::map<std::wstring, std::wstring> names;
    for (const rapidjson::Value& element : list.GetArray()) {
        // Elements that are not strings are skipped, and the map folds duplicate names into one.
        if (element.IsString()) {
            names.emplace(platform::Utf8ToWide(std::string_view(element.GetString(), element.GetStringLength())),
                          std::wstring());
        }
    }
    if (!names.empty() && client_ != nullptr) {
        CORE_LOG(6, L"CrvRoostContext::subscribe to settings change");
        std::vector<std::wstring_view> views;
        views.reserve(names.size());
        // The views point into the keys of names, which stay in place until the call is over.
        for (const auto& entry : names) views.emplace_back(entry.first);
        (void)client_->register_for_setting_changes(views);
    }
    refresh_analytics(names);
}

// Stops and joins the polling thread, then clears the flag so that a new one can start. It does
// nothing harmful when no thread runs, but it must not be called from the poller, which would wait
// for itself.
void CrvRoostContext::StopPoller() {
    {
        // Setting the flag under the mutex keeps the poller from missing the notification between
        // testing stop_ and going to sleep.
        std::scoped_lock lock(stopMutex_);
        stop_ = true;
    }
    stopEvent_.notify_all();
    // Joined without holding stopMutex_, since the poller needs that mutex to see the flag and
    // leave.
    if (poller_.joinable()) poller_.join();
    std::scoped_lock lock(stopMutex_);
    stop_ = false;
}

void CrvRoostContext::refresh_analytics(const std::map<std::wstring, std::wstring>& names) {
    CORE_LOG(6, L"CrvRoostContext::refresh_analytics");
    // Must come before the cache lock is taken: the poller may be waiting for that lock, and
    // joining it while holding the lock would deadlock. It also leaves poller_ free for the
    // assignment at the end, which would end the process on a joinable thread.
    StopPoller();
    pollList_.clear();
    {
        // Held over the reads and the stores together, so a change event that arrives meanwhile
        // waits and is then applied on top of the value read here.
        std::unique_lock lock(cacheLock_);
        for (const auto& entry : names) {
            CORE_LOG(6, L"CrvRoostContext::refresh_analytics: Adding setting %ls to the list", entry.first.c_str());
            std::wstring value;
            if (settings_ != nullptr) {
                if (connected_) {
                    auto read = settings_->get_wstring(entry.first);
                    if (!read.error) {
                        value = std::move(read.value);
                    } else if (!IsFrameworkError(read.error, ctp::framework_error::not_found)) {
                        pollList_[entry.first] = false;
                    }
                } else {
                    // Without a connection the read is not even tried, which spares a possible
                    // timeout for each name.
                    pollList_[entry.first] = false;
                }
            }
            // Stored even when the read failed, with empty text, because the event handlers and
            // the poller update only names that are already cached.
            Store(entry.first, std::move(value));
        }
        // Stored last, so it replaces a value the loop may have put under the same name.
        Store(kCpuArchitectureName, native_machine_name());
    }
    if (!pollList_.empty()) poller_ = std::thread([this] { polling_main(); });
}

void CrvRoostContext::polling_main() {
    CORE_LOG(6, L"CrvRoostContext::polling thread");
    for (;;) {
        {
            std::unique_lock lock(stopMutex_);
            // Waits before the first pass, as refresh_analytics has only just tried or skipped
            // these settings. The predicate makes spurious wakeups go back to waiting, while a
            // stop request ends the wait at once.
            if (stopEvent_.wait_for(lock, timings_.pollPeriod, [this] { return stop_; })) return;
        }
        if (polling() == 0) {
            CORE_LOG(6, L"polling_main()::no more setting needs to be polled, exit polling thread");
            return;
        }
    }
}

// Tries each open name once. With one name resolved earlier, one now not_found and one timing out,
// the count goes 0, 1, 0, 1 and the result is 1. It walks pollList_ without a lock, so it must not
// run beside the polling thread.
std::size_t CrvRoostContext::polling() {
    std::size_t unresolved = 0;
    for (auto& [name, resolved] : pollList_) {
        {
            std::scoped_lock lock(stopMutex_);
            // Returning 0 looks like a finished list to polling_main, which then ends the thread.
            if (stop_) return 0;
        }
        if (resolved) continue;
        ++unresolved;
        if (settings_ == nullptr) continue;
        CORE_LOG(6, L"polling()::polling setting %ls", name.c_str());
        auto read = settings_->get_wstring(name);
        // A missing setting counts as resolved and keeps the empty value stored by the refresh.
        if (IsFrameworkError(read.error, ctp::framework_error::not_found)) {
            resolved = true;
            --unresolved;
        } else if (!read.error) {
            std::unique_lock lock(cacheLock_);
            const auto found = cache_.find(name);
            if (found != cache_.end()) {
                found->second.value = std::move(read.value);
                found->second.dirty = true;
            }
            resolved = true;
            --unresolved;
        }
    }
    return unresolved;
}

void CrvRoostContext::OnSettingChanged(std::wstring_view eventName, std::span<const ctp::v1::data_element> data) {
    if (eventName != kSettingChangedEvent) return;
    std::unique_lock lock(cacheLock_);
    for (const ctp::v1::data_element& element : data) {
        const std::wstring_view shown = Shown(element.name, element.value);
        CORE_LOG(1, L"framework.setting_changed: setting %.*ls : %.*ls", static_cast<int>(element.name.size()),
                 element.name.data(), static_cast<int>(shown.size()), shown.data());
        const auto found = cache_.find(std::wstring(element.name));
        // Names that were not requested or stored before are logged but do not enter the cache.
        if (found == cache_.end()) continue;
        CORE_LOG(6, L"framework.setting_changed: setting %.*ls is updated with %.*ls",
                 static_cast<int>(element.name.size()), element.name.data(), static_cast<int>(shown.size()),
                 shown.data());
        found->second.value.assign(element.value);
        found->second.dirty = true;
    }
}

// Takes a message such as {"name":"a","value":{"b":1}} and gives item a the text {"b":1}. A string
// value is used as it stands; numbers, booleans, arrays and null are refused.
void CrvRoostContext::OnUseProperty(std::wstring_view topic, std::wstring_view payload) {
    if (topic != kUsePropertyTopic) return;
    rapidjson::Document document;
    document.Parse(platform::WideToUtf8(payload).c_str());
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("name") ||
        !document.HasMember("value")) {
        CORE_LOG(4, L"no kay/pair passed");
        return;
    }
    const rapidjson::Value& nameValue = document["name"];
    if (!nameValue.IsString()) {
        CORE_LOG(4, L"name is not a string");
        return;
    }
    const rapidjson::Value& value = document["value"];
    std::string valueText;
    if (value.IsString()) {
        valueText.assign(value.GetString(), value.GetStringLength());
    } else if (value.IsObject()) {
        valueText = CompactJson(value);
    } else {
        CORE_LOG(4, L"name is not a string and not an object");
        return;
    }
    const std::wstring name = platform::Utf8ToWide(std::string_view(nameValue.GetString(), nameValue.GetStringLength()));
    std::wstring text = platform::Utf8ToWide(valueText);
    std::unique_lock lock(cacheLock_);
    const std::wstring_view shown = Shown(name, text);
    CORE_LOG(1, L"Analytics.UseProperty: setting %ls : %.*ls", name.c_str(), static_cast<int>(shown.size()),
             shown.data());
    const auto found = cache_.find(name);
    if (found == cache_.end()) return;
    CORE_LOG(6, L"Analytics.UseProperty: setting %ls is updated with %.*ls", name.c_str(),
             static_cast<int>(shown.size()), shown.data());
    // Moved only after the log lines, because shown may still be a view of text.
    found->second.value = std::move(text);
    found->second.dirty = true;
}

// Writes the cached items as one JSON object in name order, without clearing dirty flags. The
// edition mode appears only if something stored an item under its name, since Get computes it
// outside the cache.
std::wstring CrvRoostContext::gather_contextual_data() {
    CORE_LOG(6, L"CrvRoostContext::gather_contextual_data");
    try {
        rapidjson::Document result(rapidjson::kObjectType);
        rapidjson::Document logged(rapidjson::kObjectType);
        {
            // A shared lock is enough because nothing is modified. It ends before serialization,
            // as both documents hold their own copies by then.
            std::shared_lock lock(cacheLock_);
            for (const auto& [name, item] : cache_) {
                const std::string key = platform::WideToUtf8(name);
                const std::string value = platform::WideToUtf8(item.value);
                const std::string shown = platform::WideToUtf8(core_tech::v1::loggable_value(name, item.value));
                result.AddMember(JsonText(key, result.GetAllocator()), JsonText(value, result.GetAllocator()),
                                 result.GetAllocator());
                logged.AddMember(JsonText(key, logged.GetAllocator()), JsonText(shown, logged.GetAllocator()),
                                 logged.GetAllocator());
            }
        }
        // The log gets the redacted copy; the scripts get the real values.
        const std::string loggedText = CompactJson(logged);
        CORE_LOG(6, L"CrvRoostContext::gather_contextual_data:%hs", loggedText.c_str());
        return platform::Utf8ToWide(CompactJson(result));
    } catch (const std::exception&) {
        CORE_LOG(4, L"CrvRoostContext: exception in gather_contextual_data");
        return {};
    }
}

// Reports the flag without clearing it, which is left to Get. An unknown name gives false.
bool CrvRoostContext::GetDirtyFlag(const wchar_t* name) {
    if (name == nullptr) return false;
    CORE_LOG(1, L"GetDirtyFlag: setting %ls", name);
    const std::wstring key(name);
    // The edition mode has no flag of its own, so it counts as dirty on each call.
    if (key == kEditionModeName) return true;
    std::shared_lock lock(cacheLock_);
    const auto found = cache_.find(key);
    if (found == cache_.end()) return false;
    CORE_LOG(1, L"GetDirtyFlag: Found %ls setting in the cache, its flag is %d", name,
             found->second.dirty ? 1 : 0);
    if (found->second.dirty) CORE_LOG(6, L"GetDirtyFlag: setting %ls is dirty", name);
    return found->second.dirty;
}

}  // namespace Corvane::Script
