/*
 * Turns decoded client requests into reads and writes of the settings store and tells registered
 * clients about each stored change. A request enters through invoke_rpc, which picks GetSetting,
 * SetSetting or the launch log; a successful change is queued by NotifyChange and sent later by
 * the notifier thread in NotifierLoop. The mutex guards the client map, the cookie counter, the
 * queue and the stop flag, and is not held while a client is called. Shutdown ends the thread and
 * drops the clients.
 */
#include "product/SettingsService/src/DemoSettingsController.h"

#include "roost-sdk/ctp/message_format.h"

#include "platform/com/UniqueBstr.h"
#include "platform/text/TextEncoding.h"

#include <exception>

namespace QdxDemo {

using namespace platform;

namespace {

// Reads size bytes from position at, lowest byte first, so the bytes 34 12 give 0x1234. The caller
// must make sure that at + size stays inside the vector and that size is at most 8; size 0 gives
// 0.
std::uint64_t ReadLe(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{bytes[at + i]} << (8 * i);
    return value;
}

// The value as the text a setting-change message carries.
std::wstring ValueText(const StoredSetting& value) {
    // Kind 1 is a number: at most its first eight bytes count and a shorter value is extended with
    // zeros, so 2A 01 becomes "298" and no bytes become "0".
    if (value.kind == 1) return std::to_wstring(ReadLe(value.bytes, 0, std::min<std::size_t>(8, value.bytes.size())));
    return Utf16LeBytesToWide(value.bytes.data(), value.bytes.size());
}

}  // namespace

DemoSettingsController* DemoSettingsController::Create(DemoSettingsStore& store, VersionSource version,
                                                       LaunchLog launchLog) {
    return new DemoSettingsController(store, std::move(version), std::move(launchLog));  // owned by its count
}

DemoSettingsController::DemoSettingsController(DemoSettingsStore& store, VersionSource version, LaunchLog launchLog)
    : store_(store), version_(std::move(version)), launchLog_(std::move(launchLog)) {
    // The thread starts in the constructor body, when the mutex, queue and flag it uses are
    // already constructed.
    notifier_ = std::thread([this] { NotifierLoop(); });
}

DemoSettingsController::~DemoSettingsController() { Shutdown(); }

// Can be called again, as the destructor does after an explicit call: the thread is no longer
// joinable then and the client map is already empty.
void DemoSettingsController::Shutdown() {
    {
        // Setting the flag under the mutex keeps the notifier from missing the wake-up between
        // testing its condition and going to sleep.
        std::scoped_lock lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // A thread cannot join itself, hence the check of the thread id.
    if (notifier_.joinable() && notifier_.get_id() != std::this_thread::get_id()) notifier_.join();
    // Declared before the lock, so it is destroyed after it: the client references are released
    // with the mutex free, and a release that leads back into this object does not deadlock.
    std::map<std::uint32_t, ComPtr<ICommunicator>> clients;
    std::scoped_lock lock(mutex_);
    clients.swap(clients_);
}

HRESULT DemoSettingsController::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IController) {
        *object = static_cast<IController*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

std::uint32_t DemoSettingsController::AddRef() { return ++references_; }

std::uint32_t DemoSettingsController::Release() {
    // The count is kept in a local because the object may be gone by the time it is returned.
    const std::uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
}

HRESULT DemoSettingsController::register_communicator(ICommunicator* communicator, std::uint32_t, std::uint32_t* cookie) {
    if (communicator == nullptr || cookie == nullptr) return E_POINTER;
    std::scoped_lock lock(mutex_);
    *cookie = nextCookie_++;
    // Cookies count up from 1 and the communicator is not compared with earlier ones, so
    // registering it twice gives two entries, and each change is sent to it twice.
    clients_[*cookie] = ComPtr<ICommunicator>::Share(communicator);
    return S_OK;
}

HRESULT DemoSettingsController::unregister_communicator(std::uint32_t cookie) {
    // Outlives the lock below, so the client's reference is dropped after the mutex is released.
    ComPtr<ICommunicator> gone;
    std::scoped_lock lock(mutex_);
    auto found = clients_.find(cookie);
    if (found == clients_.end()) return E_INVALIDARG;
    gone = std::move(found->second);
    clients_.erase(found);
    return S_OK;
}

// Only a successful read of a setting fills result. Exceptions from decoding or from the handlers
// become HRESULTs here, so these do not reach the COM caller.
HRESULT DemoSettingsController::invoke_rpc(BSTR type, VARIANT data, VARIANT header, VARIANT* result) {
    if (result == nullptr) return E_POINTER;
    if (data.vt != VT_BSTR || header.vt != VT_BSTR) return E_INVALIDARG;
    try {
        // The lengths come from the BSTRs themselves, so embedded null characters do not cut a
        // text short.
        const ctp::detail::decoded_request request = ctp::detail::decode_request(
            std::wstring_view(type, SysStringLen(type)), std::wstring_view(data.bstrVal, SysStringLen(data.bstrVal)),
            std::wstring_view(header.bstrVal, SysStringLen(header.bstrVal)));
        switch (request.type) {
            case ctp::detail::client_get_setting:
                return GetSetting(request.topic, result);
            case ctp::detail::client_set_setting:
                return SetSetting(request.topic, request.payload);
            case ctp::detail::client_publish: {
                if (request.payload.size() < 2) return E_INVALIDARG;
                // A published payload is a two-byte count of UTF-16 units followed by the text: a
                // count of 3 needs at least 2 + 6 = 8 bytes. Bytes beyond that are ignored.
                const std::size_t units = ReadLe(request.payload, 0, 2);
                if (request.payload.size() < 2 + 2 * units) return E_INVALIDARG;
                if (request.topic == kLaunchTopic && launchLog_) {
                    launchLog_(Utf16LeBytesToWide(request.payload.data() + 2, 2 * units));
                }
                return S_OK;
            }
            default:
                // Registrations and signals: accepted; this service has nothing more to do with them.
                return S_OK;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::exception&) {
        return E_INVALIDARG;
    }
}

HRESULT DemoSettingsController::GetSetting(const std::wstring& name, VARIANT* result) {
    // The version is asked for on each read and does not come from the store; an empty answer
    // counts as not found.
    if (name == kVersionSetting) {
        const std::wstring version = version_ ? version_() : std::wstring();
        if (version.empty()) return kNotFound;
        UniqueBstr text = UniqueBstr::FromView(ctp::detail::to_units(version));
        result->vt = VT_BSTR;
        result->bstrVal = text.Release();
        return S_OK;
    }
    const std::optional<StoredSetting> value = store_.Get(name);
    if (!value) return kNotFound;
    if (value->kind == 1) {
        result->vt = VT_UI8;
        result->ullVal = ReadLe(value->bytes, 0, std::min<std::size_t>(8, value->bytes.size()));
        return S_OK;
    }
    UniqueBstr text = ctp::detail::make_data_bstr(value->bytes);
    result->vt = VT_BSTR;
    // Release hands the string over to the caller's VARIANT, which has to free it.
    result->bstrVal = text.Release();
    return S_OK;
}

// The fixed part takes 4 + 8 + 8 = 20 bytes, so an eight-byte number arrives as 28 bytes with a
// size field of 8. The option value at offset 4 is not read.
HRESULT DemoSettingsController::SetSetting(const std::wstring& name, const std::vector<std::uint8_t>& payload) {
    // kind, option value, value size, value bytes
    if (payload.size() < 20) return E_INVALIDARG;
    const auto kind = static_cast<std::uint32_t>(ReadLe(payload, 0, 4));
    const std::uint64_t size = ReadLe(payload, 12, 8);
    // The subtraction cannot wrap, as shorter payloads were refused above, and the size must match
    // exactly.
    if (size != payload.size() - 20) return E_INVALIDARG;
    // Tested before the kind, so the version can be neither set nor removed.
    if (name == kVersionSetting) return E_ACCESSDENIED;
    std::error_code error;
    if (kind == 0) {
        if (!store_.Remove(name, error)) return error == std::errc::no_such_file_or_directory ? kNotFound : E_FAIL;
        // Clients see a removal as a change to an empty text.
        NotifyChange(name, L"");
        return S_OK;
    }
    if (kind != 1 && kind != 2) return E_INVALIDARG;
    StoredSetting value{kind, std::vector<std::uint8_t>(payload.begin() + 20, payload.end())};
    // The text must be made before the value is moved into the store. It is announced only once
    // the store has saved the change.
    const std::wstring text = ValueText(value);
    if (!store_.Set(name, std::move(value), error)) return E_FAIL;
    NotifyChange(name, text);
    return S_OK;
}

void DemoSettingsController::NotifyChange(const std::wstring& name, const std::wstring& value) {
    ctp::detail::payload_writer writer;
    const std::pair<std::wstring_view, std::wstring_view> pair[] = {{name, value}};
    if (!ctp::detail::write_pair_list(writer, pair)) return;  // too long to tell; the setting is stored anyway
    UniqueBstr type = ctp::detail::make_type_bstr(ctp::detail::response_setting_change, name);
    UniqueBstr data = ctp::detail::make_response_data(ctp::detail::response_setting_change, writer.bytes(), 0, 0);
    {
        // Only the append needs the mutex; the message texts are built before it is taken.
        std::scoped_lock lock(mutex_);
        notifications_.emplace_back(std::wstring(type.View()), std::wstring(data.View()));
    }
    changed_.notify_all();
}

void DemoSettingsController::NotifierLoop() {
    // Clients hear of changes from this thread, never from inside the call that made the change, so a client
    // that reacts by calling us cannot wait on itself.
    for (;;) {
        std::pair<std::wstring, std::wstring> message;
        std::vector<std::pair<std::uint32_t, ComPtr<ICommunicator>>> clients;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !notifications_.empty(); });
            // Stopping wins over waiting messages: those still queued are not sent.
            if (stopping_) return;
            message = std::move(notifications_.front());
            notifications_.pop_front();
            // Sending works on this copy, so clients can register and leave meanwhile. One that
            // leaves after the copy was made may still get this message.
            for (const auto& [cookie, client] : clients_) clients.emplace_back(cookie, client);
        }
        UniqueBstr type = UniqueBstr::FromView(message.first);
        UniqueBstr data = UniqueBstr::FromView(message.second);
        for (auto& [cookie, client] : clients) {
            std::int32_t answer = 0;
            if (client->send_message(type.Get(), data.Get(), &answer) == RPC_E_SERVER_UNAVAILABLE) {
                // This takes the mutex itself, so it must not be held here. It erases from the
                // member map, not from the copy being walked. Other errors leave the client
                // registered.
                unregister_communicator(cookie);
            }
        }
    }
}

}  // namespace QdxDemo
