#pragma once

#include "product/SettingsService/src/DemoSettingsStore.h"

#include "platform/com/ComPtr.h"
#include "platform/com/IController.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace QdxDemo {

// The demo product's settings service: reads and writes settings in its store, answers the product's version,
// tells registered clients about changed settings and logs the request to open the product's window.
class DemoSettingsController final : public platform::IController {
public:
    static constexpr const wchar_t* kVersionSetting = L"framework.product_version";
    static constexpr const wchar_t* kLaunchTopic = L"qdxui.launch";
    static constexpr platform::HRESULT kNotFound = platform::MakeHResult(0x80070001u);

    using VersionSource = std::function<std::wstring()>;
    using LaunchLog = std::function<void(const std::wstring& payload)>;

    // Starts with one reference.
    static DemoSettingsController* Create(DemoSettingsStore& store, VersionSource version, LaunchLog launchLog);

    platform::HRESULT QueryInterface(platform::REFIID iid, void** object) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    platform::HRESULT register_communicator(platform::ICommunicator* communicator, std::uint32_t flags,
                                            std::uint32_t* cookie) override;
    platform::HRESULT unregister_communicator(std::uint32_t cookie) override;
    platform::HRESULT invoke_rpc(platform::BSTR type, platform::VARIANT data, platform::VARIANT header,
                                 platform::VARIANT* result) override;

    // Stops the notifier; later changes are not sent.
    void Shutdown();

private:
    DemoSettingsController(DemoSettingsStore& store, VersionSource version, LaunchLog launchLog);
    ~DemoSettingsController();
    platform::HRESULT GetSetting(const std::wstring& name, platform::VARIANT* result);
    platform::HRESULT SetSetting(const std::wstring& name, const std::vector<std::uint8_t>& payload);
    void NotifyChange(const std::wstring& name, const std::wstring& value);
    void NotifierLoop();

    std::atomic<std::uint32_t> references_{1};
    DemoSettingsStore& store_;
    VersionSource version_;
    LaunchLog launchLog_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint32_t, platform::ComPtr<platform::ICommunicator>> clients_;
    std::uint32_t nextCookie_ = 1;
    std::deque<std::pair<std::wstring, std::wstring>> notifications_;  // type and data texts, as units
    bool stopping_ = false;
    std::thread notifier_;
};

}  // namespace QdxDemo
