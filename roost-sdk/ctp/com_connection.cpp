/*
 * Runs one COM thread that holds the link to the settings service and sends callers' requests over
 * it. queue() appends under mutex_, and main() connects when needed, swaps queue_ into work_ and
 * lets invoke_all() send the batch through invoke_one(), which fulfils the requests' promises.
 * When the connection is lost, unanswered requests stay in work_ and main() queues them again.
 * Messages from the service enter at send_message() and go to the receiver. Until the join, work_
 * and the interface pointers belong to the thread; mutex_ guards the queue and the flags,
 * cut_mutex_ the spare reference used at teardown.
 */
#include "roost-sdk/ctp/com_connection.h"

#include "roost-sdk/ctp/com_client_communicator.h"
#include "roost-sdk/ctp/scope_trace.h"

#include "Integration/core_log.h"
#include "core_tech/com_initializer.h"
#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "core_tech/fail_fast.h"
#include "platform/com/ComActivation.h"
#include "platform/com/IComConnection.h"
#include "platform/com/UniqueVariant.h"
#include "platform/core/Thread.h"
#include "platform/native/ComApartment.h"
#include "platform/text/Utf16Units.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

namespace ctp::detail {

using namespace platform;

namespace {

constexpr const char* source = "framework_external_client_impl";

// The cast keeps the bit pattern of a negative HRESULT: E_FAIL is -2147467259 as a signed number
// and goes on as 0x80004005.
std::error_code hresult_error(HRESULT hr) { return core_tech::v1::make_win32_error(static_cast<std::uint32_t>(hr)); }

// The answer as the waiting caller takes it; an unexpected type throws "bad variant type".
com_work_result to_work_result(const VARIANT& answer) {
    com_work_result result;
    switch (answer.vt) {
        case VT_EMPTY:
            result.kind = result_kind_none;
            break;
        case VT_BSTR: {
            result.kind = result_kind_text;
            // SysStringLen reads the stored length, so embedded zeros count and a null BSTR gives
            // 0. The storage takes two bytes per unit: 5 units need 10 bytes.
            const std::uint32_t units = SysStringLen(answer.bstrVal);
            result.storage = ComFrameBody(std::size_t{units} * 2);
            WideToLe16(answer.bstrVal, units, result.storage.data());
            break;
        }
        case VT_UI8:
            result.kind = result_kind_uint64;
            result.storage = ComFrameBody(8);
            // The lowest byte goes first whatever the byte order of the machine: 0x0102 is stored
            // as 02 01 followed by six zeros.
            for (int i = 0; i < 8; ++i) result.storage.data()[i] = static_cast<std::uint8_t>(answer.ullVal >> (8 * i));
            break;
        default:
            throw std::system_error(std::make_error_code(std::errc::invalid_argument), "bad variant type");
    }
    // The view points into the storage, so it is taken after the switch has given the storage its
    // final buffer.
    result.bytes = result.storage.View();
    return result;
}

// A text answer kept as the units it arrived in.
com_work_result to_work_result(RpcAnswer& answer) {
    if (!answer.text) return to_work_result(answer.value.Get());
    com_work_result result;
    result.kind = result_kind_text;
    if (answer.shared) {
        // The result owns its bytes, and only its storage can hold them: lent units are copied there.
        result.storage = ComFrameBody(answer.units.size());
        // An empty view may hold a null pointer, which memcpy must not be given even for a length
        // of 0.
        if (!answer.units.empty()) std::memcpy(result.storage.data(), answer.units.data(), answer.units.size());
        result.bytes = result.storage.View();
        return result;
    }
    // No copy on this path: the view stays as it is and the storage behind it changes owner, so
    // moving the storage has to keep the bytes at their address.
    result.bytes = answer.units;
    result.storage = std::move(answer.storage);
    return result;
}

}  // namespace

// The thread starts in the body, when the other members are initialised, because main() uses them
// at once. The receiver is held by reference and must outlive this object.
com_connection::com_connection(inbound_receiver& receiver, std::uint64_t client_uid, com_connection_options options)
    : receiver_(receiver), client_uid_(client_uid), options_(std::move(options)) {
    thread_ = std::thread([this] { main(); });
}

// Stops in two stages: ask the thread to finish and wait up to teardown_bound, then cut the
// connection if it is still busy. The join comes last in either case, so no member is destroyed
// while main() runs.
com_connection::~com_connection() {
    CORE_LOG(6, L"[framework] requesting termination of framework connection");
    {
        std::unique_lock lock(mutex_);
        stop_ = true;
    }
    wake_.Wake();
    CORE_LOG(6, L"[framework] waiting for communicator thread to finish");
    bool finished = false;
    {
        std::unique_lock lock(mutex_);
        // The wait releases mutex_, which main() needs to drain the queue and to set finished_.
        finished = finished_changed_.wait_for(lock, options_.teardown_bound, [&] { return finished_; });
    }
    if (!finished) {
        // A service that stopped answering must not keep the process from ending: the call it holds fails now.
        CORE_LOG(4, L"[framework] communicator thread still busy; cutting the connection");
        // The pointer is copied under cut_mutex_ and used after its release, because disconnect()
        // on the COM thread takes the same mutex.
        ComPtr<IController> target;
        {
            std::scoped_lock lock(cut_mutex_);
            target = cut_target_;
        }
        ComPtr<IComConnection> connection;
        if (target && Succeeded(target->QueryInterface(IID_IComConnection, connection.PutVoid()))) {
            connection->ShutdownConnection();
        }
    }
    thread_.join();
    // The thread has ended, so its members can be cleared without a lock. Requests still held here
    // are destroyed with their promises unset.
    disconnect_handler_ = nullptr;
    queue_.clear();
    work_.clear();
    communicator_.Reset();
    units_.Reset();
    controller_.Reset();
}

// Takes the request over and returns without waiting for the service; the answer comes through the
// promise inside the request.
void com_connection::queue(pending_request request) {
    bool sleeping = false;
    {
        std::unique_lock lock(mutex_);
        queue_.push_back(std::move(request));
        // Read under the lock that covered the push. The thread tests its condition under the same
        // lock before it sets sleeping_, so it either sees the new request or is seen sleeping and
        // gets a wake.
        sleeping = sleeping_;
    }
    if (sleeping) wake_.Wake();
}

template <typename Done>
void com_connection::wait_for_work(std::unique_lock<std::shared_mutex>& lock,
                                   std::optional<std::chrono::milliseconds> bound, Done done) {
    // Without a bound this value is not used: the loop then waits with time-out -1 until done()
    // holds.
    const auto deadline = std::chrono::steady_clock::now() + bound.value_or(std::chrono::milliseconds(0));
    while (!done()) {
        int timeout = -1;
        if (bound) {
            // Rounding up turns a rest of 0.3 ms into 1 ms; rounding down would give 0 and end the
            // wait early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            // Long waits are split so that the value fits an int: 90,000 ms becomes one wait of
            // 60,000 and one of 30,000.
            timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
        }
        sleeping_ = true;
        // done() reads members guarded by the lock, so the lock is given up just for the sleep. A
        // wake can arrive between the unlock and Wait, and the loop depends on DirectWake keeping
        // it.
        lock.unlock();
        wake_.Wait(timeout);
        lock.lock();
        sleeping_ = false;
    }
}

// Requests already swapped into work_ are not counted.
std::size_t com_connection::queued_count() {
    std::shared_lock lock(mutex_);
    return queue_.size();
}

void com_connection::set_disconnect_handler(std::function<void()> handler) {
    std::unique_lock lock(mutex_);
    disconnect_handler_ = std::move(handler);
}

// Body of the COM thread. Each round connects if needed, waits for requests or the stop, and sends
// one batch. An exception that gets out of the loop is reported and ends the process through
// fail_fast.
void com_connection::main() {
    try {
        SetCurrentThreadDescription(L"framework: com");
        CORE_LOG(6, L"[framework] communicator thread started");
        std::optional<core_tech::v1::com_initializer> com;
        // Without COINIT_APARTMENTTHREADED the flags ask for the multithreaded apartment, where
        // incoming calls need no message loop. send_message() can therefore arrive while this
        // thread is blocked in a call.
        com.emplace(COINIT_DISABLE_OLE1DDE, false);
        // Set back by one interval so that the first round connects at once.
        auto last_attempt = std::chrono::steady_clock::now() - options_.retry_interval;
        for (;;) {
            // The interval counts from the end of the last attempt. With 1000 ms, a connection
            // lost after ten seconds is tried again immediately, and one lost after 200 ms has to
            // wait.
            if (!controller_ && std::chrono::steady_clock::now() - last_attempt >= options_.retry_interval) {
                connect();
                last_attempt = std::chrono::steady_clock::now();
            }
            bool stopping = false;
            {
                std::unique_lock lock(mutex_);
                // A stop still lets queued requests out while there is a connection. Without one
                // they could not be sent, so the loop ends at once.
                if (stop_ && (!controller_ || queue_.empty())) break;
                if (!controller_) {
                    if (stop_) break;
                    CORE_LOG(6, L"[framework] no connection -- waiting before retry");
                    const std::size_t queued = queue_.size();
                    // Requests that were already waiting must not end this wait, or the loop would
                    // spin while the service is away. With 2 queued, a third one ends it; the next
                    // round then checks the interval again.
                    wait_for_work(lock, options_.retry_interval, [&] { return stop_ || queue_.size() > queued; });
                    continue;
                }
                wait_for_work(lock, std::nullopt, [&] { return !queue_.empty() || stop_; });
                // work_ is empty here, since the round before either finished its batch or queued
                // the rest again. The swap hands over the whole queue and keeps the time under the
                // lock short.
                work_.swap(queue_);
                stopping = stop_;
            }
            if (stopping) {
                CORE_LOG(6, L"[framework] processing remaining work before stopping (%zu items)", work_.size());
            }
            invoke_all();
            // Something is left only when invoke_all() gave up on a lost connection.
            if (!work_.empty()) {
                CORE_LOG(6, L"[framework] failed to process all work; re-enqueing %zu items", work_.size());
                std::unique_lock lock(mutex_);
                if (stop_) {
                    CORE_LOG(6, L"[framework] not re-enqueing while stopping");
                    break;
                }
                // The leftovers go behind whatever callers queued while the batch was running.
                for (auto& request : work_) queue_.push_back(std::move(request));
                work_.clear();
                std::erase_if(queue_, [](const pending_request& r) { return r.state == 0; });
            }
        }
        CORE_LOG(6, L"[framework] stopping framework connection");
        CORE_LOG(6, L"[framework] unregistering communicator");
        // Drops the interface pointers while COM is still initialised on this thread; com.reset()
        // has to come after it.
        disconnect();
        com.reset();
    } catch (...) {
        core_tech::v1::make_error_from_exception(std::current_exception(),
                                                 core_tech::v1::error_location(source, 457, L"framework", 3, 4),
                                                 L"exception in main -- aborting");
        core_tech::v1::fail_fast();
    }
    {
        std::unique_lock lock(mutex_);
        // Set after COM is shut down. From here the destructor's bounded wait succeeds and no cut
        // is made.
        finished_ = true;
    }
    finished_changed_.notify_all();
}

// Makes the controller, then registers a communicator through which the service can call back. The
// members are set after both steps succeed, so a non-null controller_ means connected and
// registered.
HRESULT com_connection::connect() {
    CORE_LOG(6, L"[framework] trying to connect to the framework service");
    if (options_.on_connect_attempt) options_.on_connect_attempt();
    disconnect();
    ComPtr<IController> controller;
    HRESULT hr = CoCreateInstance(options_.service_class, nullptr, CLSCTX_ALL, IID_IController, controller.PutVoid());
    if (Failed(hr)) {
        core_tech::v1::make_error(hresult_error(hr), core_tech::v1::error_location(source, 470, L"framework", 3, 4),
                                  L"failed to create instance of IController");
        return hr;
    }
    CORE_LOG(6, L"[framework] connected to the framework service");
    {
        // From here on a teardown may have to cut this connection: the registration can hang as well.
        std::scoped_lock lock(cut_mutex_);
        cut_target_ = controller;
    }
    // Attach takes over the reference that create() returned without adding another.
    ComPtr<com_client_communicator> communicator = ComPtr<com_client_communicator>::Attach(
        com_client_communicator::create(*this));
    std::uint32_t cookie = 0;
    hr = controller->register_communicator(communicator.Get(), 0, &cookie);
    if (Failed(hr)) {
        core_tech::v1::make_error(hresult_error(hr), core_tech::v1::error_location(source, 485, L"framework", 3, 4),
                                  L"register_communicator failed");
        // Releases the service's remote references to the communicator, so a failed registration
        // leaves no way to call in through it.
        CoDisconnectObject(static_cast<ICommunicator*>(communicator.Get()), 0);
        std::scoped_lock lock(cut_mutex_);
        cut_target_.Reset();
        return hr;
    }
    controller_ = controller;
    // A proxy that can hand over a text answer as its units saves decoding it into a BSTR and back.
    units_.Reset();
    (void)controller_->QueryInterface(IID_IControllerUnits, units_.PutVoid());
    communicator_ = std::move(communicator);
    cookie_ = cookie;
    return S_OK;
}

// Undoes connect() and may run when nothing is connected; it then just resets empty members. It
// runs on the COM thread, which owns these pointers.
void com_connection::disconnect() {
    if (controller_) controller_->unregister_communicator(cookie_);
    if (communicator_) {
        IUnknown* identity = static_cast<ICommunicator*>(communicator_.Get());
        const HRESULT hr = CoDisconnectObject(identity, 0);
        // Success is reported here too: level 6 for a clean disconnect, level 4 for a failed one.
        core_tech::v1::make_error(hresult_error(hr),
                                  core_tech::v1::error_location(source, 298, L"framework", 3, Failed(hr) ? 4 : 6),
                                  L"disconnected ICommunicator (0x%p)", static_cast<const void*>(identity));
        communicator_->stop();
    }
    communicator_.Reset();
    units_.Reset();
    controller_.Reset();
    cookie_ = 0;
    // Cleared last, because unregister_communicator above can hang as well and a teardown must
    // still be able to cut it.
    std::scoped_lock lock(cut_mutex_);
    cut_target_.Reset();
}

// Sends the batch in order, one request at a time. On return work_ is empty unless the connection
// was lost.
void com_connection::invoke_all() {
    if (!controller_) return;
    for (auto& request : work_) {
        if (request.state == 0) continue;
        // A write whose caller stopped waiting must not land later, when nobody expects it any more.
        if (request.drop_when_abandoned && request.abandoned->load()) {
            // Counts as finished without a result, since the caller has already returned with a
            // time-out. The flag is read just before sending; a call in progress is not recalled.
            request.state = 0;
            continue;
        }
        bool lost = false;
        invoke_one(request, lost);
        // Fired after the promise is set, so that a caller woken by it finds the future ready.
        if (request.state == 0) request.wake.fire();
        if (lost) {
            // This request and the rest stay in the work list for the caller to queue again.
            std::erase_if(work_, [](const pending_request& r) { return r.state == 0; });
            // The erase has invalidated the loop's iterators, so the loop must not go on.
            return;
        }
    }
    work_.clear();
}

// Ends in one of two ways: state 0 with a value, an error or an exception in the promise, or
// connection_lost with the request untouched so that it can be sent again.
void com_connection::invoke_one(pending_request& request, bool& connection_lost) {
    scope_trace trace("framework", "invoke_rpc");
    try {
        // These VARIANTs borrow the request's strings and are not cleared. The request keeps
        // owning them, which a second sending after a lost connection needs.
        VARIANT data;
        data.vt = VT_BSTR;
        data.bstrVal = request.data.Get();
        VARIANT header;
        header.vt = VT_BSTR;
        header.bstrVal = request.header.Get();
        HRESULT hr = S_OK;
        if (units_) {
            RpcAnswer answer;
            hr = units_->InvokeRpcUnits(request.type.Get(), data, header, answer);
            if (Succeeded(hr)) {
                request.state = 0;
                // The conversion runs before set_value. If it throws, the promise is still unset
                // and the outer catch can store the exception for the caller.
                request.result.set_value(work_outcome(to_work_result(answer)));
                return;
            }
        } else {
            UniqueVariant answer;
            hr = controller_->invoke_rpc(request.type.Get(), data, header, answer.Put());
            if (Succeeded(hr)) {
                request.state = 0;
                request.result.set_value(work_outcome(to_work_result(answer.Get())));
                return;
            }
        }
        const std::wstring_view type = request.type.View();
        // The prefix is exactly 28 characters long. Failures of get_setting are reported at level
        // 4 unless the code is 0x80070001; those of other types go to level 6.
        const bool quiet = type.substr(0, 28) != L"framework.client.get_setting" ||
                           static_cast<std::uint32_t>(hr) == 0x80070001u;
        core_tech::v1::make_error(hresult_error(hr),
                                  core_tech::v1::error_location(source, 586, L"framework", 3, quiet ? 6 : 4),
                                  L"invoke_rpc failed for: '%.*ls'", static_cast<int>(type.size()), type.data());
        // This is the one code treated as a lost connection. Any other failure is an answer, and
        // the request completes with it.
        if (hr == RPC_E_SERVER_UNAVAILABLE) {
            CORE_LOG(6, L"[framework] resetting controller (connection terminated)");
            disconnect();
            // The handler runs on this thread under a shared hold of mutex_. It must not call
            // queue() or set_disconnect_handler(), which need the mutex exclusively.
            std::shared_lock lock(mutex_);
            if (disconnect_handler_) {
                // An exception from the handler stops here. In the outer catch it would complete
                // the request with that exception instead of leaving it to be sent again.
                try {
                    disconnect_handler_();
                } catch (...) {
                    core_tech::v1::make_error_from_exception(
                        std::current_exception(), core_tech::v1::error_location(source, 602, L"framework", 3, 4),
                        L"on_disconnect generated an exception");
                }
            }
            connection_lost = true;
            return;
        }
        request.state = 0;
        request.result.set_value(work_outcome(hresult_error(hr)));
    } catch (...) {
        request.state = 0;
        request.result.set_exception(std::current_exception());
    }
}

// Two results go back: the HRESULT says whether the call was well formed, *result how the message
// was handled. *result starts as 0x80000004 and becomes 0 when the receiver reports no error.
HRESULT com_connection::send_message(BSTR type, BSTR data, std::int32_t* result) {
    scope_trace trace("framework", "ICommunicator::send_message");
    if (result == nullptr) return E_POINTER;
    *result = static_cast<std::int32_t>(0x80000004u);
    if (type == nullptr || data == nullptr) return E_POINTER;
    // The length comes from the BSTR itself, so the text may contain zeros.
    const std::wstring_view type_text(type, SysStringLen(type));
    CORE_LOG(6, L"[framework] received msg '%.*ls'", static_cast<int>(type_text.size()), type_text.data());
    {
        std::shared_lock lock(mutex_);
        if (stop_) {
            CORE_LOG(6, L"[framework] not processing message (stopping)");
            return S_OK;
        }
    }
    // mutex_ is free again here, so the receiver may queue requests while it handles the message.
    if (!receiver_.process_message(type_text, std::wstring_view(data, SysStringLen(data)))) *result = 0;
    return S_OK;
}

}  // namespace ctp::detail
