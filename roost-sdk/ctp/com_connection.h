#pragma once

#include "roost-sdk/ctp/pending_request.h"

#include "platform/com/ComPtr.h"
#include "platform/com/IController.h"
#include "platform/com/IControllerUnits.h"
#include "platform/core/DirectWake.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace ctp::detail {

class com_client_communicator;

// {9E4FDA05-3305-475E-8F8F-E0D6BB0FA12F}
inline constexpr platform::CLSID settings_service_class = {
    0x9E4FDA05u, 0x3305, 0x475E, {0x8F, 0x8F, 0xE0, 0xD6, 0xBB, 0x0F, 0xA1, 0x2F}};

// Where messages the service sends end up.
class inbound_receiver {
public:
    virtual ~inbound_receiver() = default;
    virtual std::error_code process_message(std::wstring_view type, std::wstring_view data) = 0;
};

struct com_connection_options {
    platform::CLSID service_class = settings_service_class;
    std::chrono::milliseconds retry_interval{1000};
    // How long the teardown waits for the COM thread before it cuts the connection under a call in progress.
    std::chrono::milliseconds teardown_bound{3000};
    std::function<void()> on_connect_attempt;  // tests count attempts through it
};

// The connection to the settings service and its thread "framework: com", the only thread that calls the
// service: it connects (again at most once per retry interval), registers the communicator, and sends queued
// requests one at a time.
class com_connection {
public:
    com_connection(inbound_receiver& receiver, std::uint64_t client_uid, com_connection_options options = {});
    ~com_connection();
    com_connection(const com_connection&) = delete;
    com_connection& operator=(const com_connection&) = delete;

    void queue(pending_request request);
    // Requests waiting for the thread to take them (tests watch batches form through it).
    std::size_t queued_count();
    void set_disconnect_handler(std::function<void()> handler);

    // Called by the communicator.
    platform::HRESULT send_message(platform::BSTR type, platform::BSTR data, std::int32_t* result);
    std::uint64_t client_uid() const noexcept { return client_uid_; }

private:
    void main();
    // Waits with the lock released until `done` holds or the time-out (when given) passed.
    template <typename Done>
    void wait_for_work(std::unique_lock<std::shared_mutex>& lock, std::optional<std::chrono::milliseconds> bound,
                       Done done);
    platform::HRESULT connect();
    void disconnect();
    void invoke_all();
    void invoke_one(pending_request& request, bool& connection_lost);

    inbound_receiver& receiver_;
    const std::uint64_t client_uid_;
    const com_connection_options options_;
    platform::ComPtr<platform::IController> controller_;
    platform::ComPtr<platform::IControllerUnits> units_;  // the same object, when it offers the units path
    platform::ComPtr<com_client_communicator> communicator_;
    std::uint32_t cookie_ = 0;
    std::vector<pending_request> work_;
    std::shared_mutex mutex_;
    // The thread sleeps until a request or the stop arrives; it never polls.
    platform::DirectWake wake_{platform::DirectWake::Watch::Never};
    bool sleeping_ = false;  // the thread waits on wake_
    std::vector<pending_request> queue_;
    std::function<void()> disconnect_handler_;
    bool stop_ = false;
    bool finished_ = false;
    std::condition_variable_any finished_changed_;
    // A second reference to the controller, for a teardown that must cut a connection the thread is stuck in.
    std::mutex cut_mutex_;
    platform::ComPtr<platform::IController> cut_target_;
    std::thread thread_;
};

}  // namespace ctp::detail
