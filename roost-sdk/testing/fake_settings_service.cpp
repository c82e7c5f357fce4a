/*
 * Plays the settings service for tests: a COM controller on a local socket that decodes and
 * records requests and answers them from a map of stored settings. A call enters through the
 * controller, which records the request, wakes waiters, asks the hook for an action and then
 * answers. Controller and service share one state object guarded by one mutex; hooks and calls
 * into clients run without that mutex, since they may block or come back here. Stopping empties
 * the list of clients but keeps settings and recorded requests, so a restarted service goes on
 * with them.
 */
#include "roost-sdk/testing/fake_settings_service.h"

#include "roost-sdk/ctp/com_connection.h"

#include "platform/com/ComActivation.h"
#include "platform/com/IControllerUnits.h"
#include "platform/com/IPropertyBag.h"
#include "platform/com/UniqueBstr.h"

#include <atomic>
#include <stdexcept>

namespace ctp::testing {

using namespace platform;

// Held by shared pointer from the service and from each controller, so a controller that outlives
// a stop() still finds its data. One condition variable serves requests and registrations, which
// is why both waits test their own count.
struct fake_settings_service::state {
    std::mutex mutex;
    std::condition_variable changed;
    bool refuse = false;
    std::function<fake_action(const detail::decoded_request&)> hook;
    std::function<void()> registration_hook;
    std::int32_t* failure = nullptr;
    std::vector<detail::decoded_request> requests;
    std::map<std::uint32_t, ComPtr<ICommunicator>> clients;
    std::uint32_t next_cookie = 1;
    // Shared with the answers that lend a text's units to the reply being sent.
    std::map<std::wstring, std::shared_ptr<const stored_setting>> settings;
    std::function<void()> drop;
};

namespace {

// Keeps text settings as the UTF-16 units they were written in, and answers a read of one with those units.
class fake_controller final : public IController, public IControllerUnits {
public:
    explicit fake_controller(std::shared_ptr<fake_settings_service::state> state) : state_(std::move(state)) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        // IUnknown leads to the IController base whichever interface the caller asks from, because
        // COM identifies an object by that one pointer and a bare cast would be ambiguous between
        // the two bases.
        if (iid == IID_IUnknown || iid == IID_IController) {
            *object = static_cast<IController*>(this);
            AddRef();
            return S_OK;
        }
        if (iid == IID_IControllerUnits) {
            *object = static_cast<IControllerUnits*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    std::uint32_t AddRef() override { return ++references_; }
    std::uint32_t Release() override {
        const std::uint32_t left = --references_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT register_communicator(ICommunicator* communicator, std::uint32_t, std::uint32_t* cookie) override {
        std::function<void()> hook;
        {
            // The hook is copied under the lock and run outside it, so it may block while a test
            // calls other methods of the service. The refuse flag is read after the hook returns,
            // so a refusal set while the client is held here still counts.
            std::scoped_lock lock(state_->mutex);
            hook = state_->registration_hook;
        }
        if (hook) hook();
        std::scoped_lock lock(state_->mutex);
        if (state_->refuse) return E_ACCESSDENIED;
        *cookie = state_->next_cookie++;
        state_->clients[*cookie] = ComPtr<ICommunicator>::Share(communicator);
        state_->changed.notify_all();
        return S_OK;
    }
    HRESULT unregister_communicator(std::uint32_t cookie) override {
        std::scoped_lock lock(state_->mutex);
        state_->clients.erase(cookie);
        return S_OK;
    }
    HRESULT invoke_rpc(BSTR type, VARIANT data, VARIANT header, VARIANT* result) override {
        return invoke(type, data, header, result, nullptr);
    }
    HRESULT InvokeRpcUnits(BSTR type, VARIANT data, VARIANT header, RpcAnswer& answer) override {
        return invoke(type, data, header, answer.value.Put(), &answer);
    }

private:
    // The answer goes into `result`, or, for a text setting when `units` is given, into `units`.
    HRESULT invoke(BSTR type, VARIANT data, VARIANT header, VARIANT* result, RpcAnswer* units) {
        detail::decoded_request request;
        // A request that does not decode is rejected before it is recorded, so it neither shows up
        // in requests() nor counts for wait_for_requests().
        try {
            request = detail::decode_request(std::wstring_view(type, SysStringLen(type)),
                                             std::wstring_view(data.bstrVal, SysStringLen(data.bstrVal)),
                                             std::wstring_view(header.bstrVal, SysStringLen(header.bstrVal)));
        } catch (const std::exception&) {
            return E_INVALIDARG;
        }
        std::function<fake_action(const detail::decoded_request&)> hook;
        {
            std::scoped_lock lock(state_->mutex);
            // Recorded before the hook runs, so a test can wait for a request's arrival while the
            // hook still holds its answer. Dropped and failed requests stay in the list too.
            state_->requests.push_back(request);
            hook = state_->hook;
        }
        state_->changed.notify_all();
        const fake_action action = hook ? hook(request) : fake_action::answer;
        switch (action) {
            case fake_action::drop:
                if (state_->drop) state_->drop();
                return RPC_E_SERVER_UNAVAILABLE;
            case fake_action::wrong_type:
                result->vt = VT_I4;
                result->lVal = 5;
                return S_OK;
            case fake_action::fail:
                return *state_->failure;
            case fake_action::answer:
                break;
        }
        return answer(request, result, units);
    }

    HRESULT answer(const detail::decoded_request& request, VARIANT* result, RpcAnswer* units) {
        std::scoped_lock lock(state_->mutex);
        if (request.type == detail::client_get_setting) {
            auto found = state_->settings.find(request.topic);
            if (found == state_->settings.end()) return MakeHResult(0x80070001u);
            const stored_setting& setting = *found->second;
            // The stored kind alone decides the form of the answer; the kind in the request is not
            // compared, which leaves a mismatch for the client to detect. Kind 1 is a number with
            // its lowest byte first: bytes 7, 1 give 7 + 256 = 263. Missing bytes count as 0 and
            // those past the eighth are ignored.
            if (setting.kind == 1) {
                std::uint64_t value = 0;
                for (std::size_t i = 0; i < 8 && i < setting.bytes.size(); ++i) {
                    value |= std::uint64_t{setting.bytes[i]} << (8 * i);
                }
                result->vt = VT_UI8;
                result->ullVal = value;
            } else if (units != nullptr && setting.bytes.size() % 2 == 0) {
                // A write replaces the stored value rather than changing it, so the lent units stay as they were.
                units->shared = found->second;
                units->units = setting.bytes;
                units->text = true;
            } else {
                // Taken when the caller offers no units or the byte count is odd and so makes no
                // whole UTF-16 units. Release() hands the string to the result, which owns it from
                // here.
                UniqueBstr text = detail::make_data_bstr(setting.bytes);
                result->vt = VT_BSTR;
                result->bstrVal = text.Release();
            }
            return S_OK;
        }
        if (request.type == detail::client_set_setting) {
            const auto& p = request.payload;
            // The value follows a fixed part of 20 bytes, whose first four hold the kind, lowest
            // first. A payload of 32 bytes with kind 2 stores its last 12. Kind 0 erases the
            // entry, and erasing a name that is not there fails like reading one.
            if (p.size() < 20) return E_INVALIDARG;
            std::uint32_t kind = 0;
            for (int i = 0; i < 4; ++i) kind |= std::uint32_t{p[i]} << (8 * i);
            if (kind == 0) {
                if (state_->settings.erase(request.topic) == 0) return MakeHResult(0x80070001u);
            } else {
                state_->settings[request.topic] = std::make_shared<const stored_setting>(
                    stored_setting{kind, std::vector<std::uint8_t>(p.begin() + 20, p.end())});
            }
        }
        return S_OK;
    }

    std::atomic<std::uint32_t> references_{1};
    std::shared_ptr<fake_settings_service::state> state_;
};

}  // namespace

fake_settings_service::fake_settings_service(std::string socket_name, bool register_class)
    : state_(std::make_shared<state>()), socket_name_(std::move(socket_name)) {
    state_->failure = &failure;
    if (register_class) {
        const std::wstring name(socket_name_.begin(), socket_name_.end());
        if (RegisterLocalServerClass(detail::settings_service_class, name) != ERROR_SUCCESS) {
            throw std::runtime_error("registering the fake settings service failed");
        }
    }
    start();
}

fake_settings_service::~fake_settings_service() { stop(); }

void fake_settings_service::start() {
    // A second call while listening changes nothing; after stop() a new server and controller take
    // over the same state.
    if (server_) return;
    std::error_code error;
    ComPtr<IController> controller = ComPtr<IController>::Attach(new fake_controller(state_));
    server_ = ComLocalServer::Start(socket_name_, controller, 0, error);
    if (!server_) throw std::runtime_error("starting the fake settings service failed: " + error.message());
    ComLocalServer* server = server_.get();
    std::scoped_lock lock(state_->mutex);
    // Keeps a raw pointer to the server, so stop() clears it before the server goes.
    state_->drop = [server] { server->DropConnections(); };
}

void fake_settings_service::stop() {
    {
        std::scoped_lock lock(state_->mutex);
        state_->drop = nullptr;
    }
    // Destroyed without holding the mutex, because requests still running in a controller need it
    // to finish.
    server_.reset();
    // Declared before the lock so that it is destroyed after the lock is let go: the last release
    // of a client then runs without the mutex.
    std::map<std::uint32_t, ComPtr<ICommunicator>> clients;
    std::scoped_lock lock(state_->mutex);
    clients.swap(state_->clients);
}

void fake_settings_service::refuse_registration(bool refuse) {
    std::scoped_lock lock(state_->mutex);
    state_->refuse = refuse;
}

void fake_settings_service::set_registration_hook(std::function<void()> hook) {
    std::scoped_lock lock(state_->mutex);
    state_->registration_hook = std::move(hook);
}

void fake_settings_service::set_request_hook(std::function<fake_action(const detail::decoded_request&)> hook) {
    std::scoped_lock lock(state_->mutex);
    state_->hook = std::move(hook);
}

std::vector<fake_settings_service::push_result> fake_settings_service::push(std::wstring_view type_units,
                                                                           std::wstring_view data_units) {
    std::vector<ComPtr<ICommunicator>> clients;
    {
        std::scoped_lock lock(state_->mutex);
        // References are copied under the lock and the calls made outside it, so a client may send
        // requests back while it handles the message. Results follow registration order, as the
        // map is sorted by rising cookies; without clients the list is empty.
        for (auto& [cookie, client] : state_->clients) clients.push_back(client);
    }
    std::vector<push_result> results;
    UniqueBstr type = UniqueBstr::FromView(type_units);
    UniqueBstr data = UniqueBstr::FromView(data_units);
    for (auto& client : clients) {
        push_result r;
        r.hr = client->send_message(type.Get(), data.Get(), &r.result);
        results.push_back(r);
    }
    return results;
}

std::vector<fake_settings_service::push_result> fake_settings_service::push_response(
    std::uint16_t type, std::wstring_view topic, const std::vector<std::uint8_t>& payload) {
    const UniqueBstr type_text = detail::make_type_bstr(type, topic);
    const UniqueBstr data = detail::make_response_data(type, payload, 0, 0);
    return push(type_text.View(), data.View());
}

std::int32_t fake_settings_service::read_property(const wchar_t* name, VARIANT& value) {
    ComPtr<ICommunicator> client;
    {
        std::scoped_lock lock(state_->mutex);
        if (state_->clients.empty()) return E_FAIL;
        client = state_->clients.begin()->second;
    }
    ComPtr<IPropertyBag> bag;
    const HRESULT hr = client->QueryInterface(IID_IPropertyBag, bag.PutVoid());
    if (Failed(hr)) return hr;
    return bag->Read(name, &value, nullptr);
}

std::vector<detail::decoded_request> fake_settings_service::requests() {
    std::scoped_lock lock(state_->mutex);
    return state_->requests;
}

bool fake_settings_service::wait_for_requests(std::size_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(state_->mutex);
    // Counts all requests since construction, as the list is never cleared, so a count already
    // reached returns true at once.
    return state_->changed.wait_for(lock, bound, [&] { return state_->requests.size() >= count; });
}

bool fake_settings_service::wait_for_registrations(std::size_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, bound, [&] { return state_->clients.size() >= count; });
}

std::size_t fake_settings_service::registrations() {
    std::scoped_lock lock(state_->mutex);
    return state_->clients.size();
}

std::map<std::wstring, stored_setting> fake_settings_service::settings() {
    std::scoped_lock lock(state_->mutex);
    std::map<std::wstring, stored_setting> copy;
    // Copies the values themselves, so later writes do not show in the result.
    for (const auto& [name, setting] : state_->settings) copy.emplace(name, *setting);
    return copy;
}

void fake_settings_service::put_setting(const std::wstring& name, stored_setting value) {
    auto shared = std::make_shared<const stored_setting>(std::move(value));
    std::scoped_lock lock(state_->mutex);
    // Swaps the pointer and leaves the old value alone; a reply that borrowed its units keeps it
    // alive.
    state_->settings[name] = std::move(shared);
}

std::size_t fake_settings_service::refused_callers() { return server_ ? server_->RefusedCount() : 0; }

}  // namespace ctp::testing
