#pragma once

#include "roost-sdk/ctp/message_format.h"

#include "platform/com/ComLocalServer.h"
#include "platform/com/ComPtr.h"
#include "platform/com/ICommunicator.h"
#include "platform/com/IController.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ctp::testing {

// What the service does with one request.
enum class fake_action {
    answer,      // as a settings service would
    drop,        // end the client's connection instead of answering
    wrong_type,  // answer with a VT_I4 value
    fail,        // answer with the HRESULT in fake_settings_service::failure
};

struct stored_setting {
    std::uint32_t kind = 0;
    std::vector<std::uint8_t> bytes;
};

// A settings service in this process, on a real socket of the test's machine root, registered under the
// settings service's class id. Requests are decoded and kept; a hook decides how each is treated (and may block
// to hold the client's connection thread).
class fake_settings_service {
public:
    explicit fake_settings_service(std::string socket_name = "settings.sock", bool register_class = true);
    ~fake_settings_service();
    fake_settings_service(const fake_settings_service&) = delete;
    fake_settings_service& operator=(const fake_settings_service&) = delete;

    // Starts or stops listening (a stopped service leaves its registration, so clients find nobody).
    void start();
    void stop();

    void refuse_registration(bool refuse);
    // Runs inside every registration before it is answered (and may block to hold the client there).
    void set_registration_hook(std::function<void()> hook);
    void set_request_hook(std::function<fake_action(const detail::decoded_request&)> hook);
    std::int32_t failure = static_cast<std::int32_t>(0x80004005u);

    // Sends a message to every registered client; the results of send_message and of its out value.
    struct push_result {
        std::int32_t hr = 0;
        std::int32_t result = 0;
    };
    std::vector<push_result> push(std::wstring_view type_units, std::wstring_view data_units);
    // A response message with a header, as signals, setting changes and system events travel.
    std::vector<push_result> push_response(std::uint16_t type, std::wstring_view topic,
                                           const std::vector<std::uint8_t>& payload);
    // Reads a property of the first registered client.
    std::int32_t read_property(const wchar_t* name, platform::VARIANT& value);

    std::vector<detail::decoded_request> requests();
    // Waits until `count` requests arrived; false when the bound passed first.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10));
    bool wait_for_registrations(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10));
    std::size_t registrations();
    std::map<std::wstring, stored_setting> settings();
    void put_setting(const std::wstring& name, stored_setting value);
    std::size_t refused_callers();

    struct state;

private:
    std::shared_ptr<state> state_;
    std::string socket_name_;
    std::unique_ptr<platform::ComLocalServer> server_;
};

}  // namespace ctp::testing
