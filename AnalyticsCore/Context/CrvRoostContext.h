#pragma once

#include "JavaScript/JavaScriptHost/ScriptVariable.h"
#include "roost-sdk/ctp/client_instance.h"
#include "roost-sdk/ctp/external_client.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace Corvane::Script {

// How long the context waits for the settings service and how often it retries settings it could not read.
struct ContextTimings {
    static constexpr std::chrono::milliseconds kConnectWait{20'000};
    static constexpr std::chrono::milliseconds kConnectStep{500};
    static constexpr std::chrono::milliseconds kPollPeriod{60'000};

    std::chrono::milliseconds connectWait = kConnectWait;
    std::chrono::milliseconds connectStep = kConnectStep;
    std::chrono::milliseconds pollPeriod = kPollPeriod;
};

// The process-wide cache of context items the analytics scripts describe the product and device with: product
// settings from the settings service, device facts and items the scripts store, each with a dirty flag that a read
// clears. Kept current from setting-change events, "Analytics.UseProperty" messages and a poller for settings not
// readable yet.
class CrvRoostContext {
public:
    static constexpr wchar_t kCpuArchitectureName[] = L"device_cpu_architecture";
    static constexpr wchar_t kEditionModeName[] = L"device_platform_edition_mode";

    // Uses the process's client, making one when there is none.
    explicit CrvRoostContext(const ContextTimings& timings = {});
    // Uses `client` (borrowed; null: no settings service at all).
    CrvRoostContext(ctp::v1::external_client* client, const ContextTimings& timings);
    ~CrvRoostContext();
    CrvRoostContext(const CrvRoostContext&) = delete;
    CrvRoostContext& operator=(const CrvRoostContext&) = delete;

    std::shared_ptr<ScriptVariable> Get(const wchar_t* name);
    void Set(const wchar_t* name, const wchar_t* value);
    void Initialize(std::wstring_view jsonText);
    void refresh_analytics(const std::map<std::wstring, std::wstring>& names);
    std::wstring gather_contextual_data();
    bool GetDirtyFlag(const wchar_t* name);

    void OnSettingChanged(std::wstring_view eventName, std::span<const ctp::v1::data_element> data);
    void OnUseProperty(std::wstring_view topic, std::wstring_view payload);

    bool IsConnected() const noexcept { return connected_; }
    // One pass over the poll list; how many settings are still unresolved.
    std::size_t polling();

    static std::wstring native_machine_name();
    static bool is_sensitive(std::wstring_view name);

private:
    struct Item {
        std::wstring value;
        bool dirty = false;
    };

    void Connect();
    void polling_main();
    void StopPoller();
    void Store(const std::wstring& name, std::wstring value);

    ContextTimings timings_;
    std::unique_ptr<ctp::v1::client_instance> ownClient_;
    ctp::v1::external_client* client_ = nullptr;
    ctp::framework::v1::setting_manager* settings_ = nullptr;
    std::shared_mutex cacheLock_;
    std::map<std::wstring, Item> cache_;
    std::map<std::wstring, bool> pollList_;
    ctp::v1::subscription settingChanges_;
    ctp::v1::subscription propertyMessages_;
    std::mutex stopMutex_;
    std::condition_variable stopEvent_;
    bool stop_ = false;
    std::thread poller_;
    bool connected_ = false;
};

}  // namespace Corvane::Script
