/*
 * Sends controller calls to the service as framed requests over one ComChannel, and answers the
 * calls that the service makes back over the same channel. An outgoing call gets an id and a frame
 * from NewCall, adds its arguments in a fixed order and passes both to Call. Success needs two
 * results: the HRESULT of Call itself and the one the service put into the reply. Inbound calls
 * reach AnswerService, which looks up its target in the ComExportSlot that the proxy and the
 * channel's handler share. Registering fills that slot; unregistering, a failed registration or
 * the proxy's end empties it.
 */
#include "ControllerProxy.h"

#include "platform/com/UniqueBstr.h"
#include "platform/com/UniqueVariant.h"

#include <utility>

namespace platform {
namespace {

// Inbound calls from the service reach the offered communicator only while it is still offered.
ComFrameWriter AnswerService(ComExportSlot& exported, std::uint64_t id, ComMethod method, ComFrameReader& args) {
    if (method == ComMethod::SendMessage) {
        UniqueBstr type;
        UniqueBstr data;
        if (!args.GetBstr(type) || !args.GetBstr(data)) return ComFrameWriter::Reply(id, E_INVALIDARG);
        // The local ComPtr holds a reference during the call, so the communicator stays alive even
        // if the slot is cleared meanwhile.
        ComPtr<ICommunicator> communicator = exported.Communicator();
        if (!communicator) return ComFrameWriter::Reply(id, RPC_E_DISCONNECTED);
        std::int32_t result = 0;
        const HRESULT hr = communicator->send_message(type.Get(), data.Get(), &result);
        ComFrameWriter reply = ComFrameWriter::Reply(id, hr);
        // The result travels as its bit pattern, so -1 becomes 0xFFFFFFFF, and it follows a failed
        // HRESULT too.
        reply.PutU32(static_cast<std::uint32_t>(result));
        return reply;
    }
    if (method == ComMethod::ReadProperty) {
        UniqueBstr name;
        UniqueVariant value;
        if (!args.GetBstr(name) || !args.GetVariant(value)) return ComFrameWriter::Reply(id, E_INVALIDARG);
        ComPtr<IPropertyBag> bag = exported.PropertyBag();
        if (!bag) return ComFrameWriter::Reply(id, RPC_E_DISCONNECTED);
        // Read takes the VARIANT as input and output, so ownership leaves the wrapper here and
        // passes to `answered` after the call.
        VARIANT inOut = value.Release();
        const HRESULT hr = bag->Read(name.Get(), &inOut, nullptr);
        UniqueVariant answered;
        *answered.Put() = inOut;
        ComFrameWriter reply = ComFrameWriter::Reply(id, hr);
        // A value that cannot be encoded is answered with a fresh frame, not with the partly
        // filled one.
        if (Failed(reply.PutVariant(answered.Get()))) return ComFrameWriter::Reply(id, DISP_E_BADVARTYPE);
        return reply;
    }
    return ComFrameWriter::Reply(id, E_NOTIMPL);
}

}  // namespace

ControllerProxy* ControllerProxy::Create(UniqueFd socket) {
    auto* proxy = new ControllerProxy(std::move(socket));  // owned by its reference count
    // The channel starts only after the constructor has finished, when both the slot and the
    // channel pointer are set.
    proxy->channel_->Start();
    return proxy;
}

ControllerProxy::ControllerProxy(UniqueFd socket) : exported_(std::make_shared<ComExportSlot>()) {
    RegisterExportSlot(exported_);
    // The handler captures the shared slot and not `this`, so it keeps the slot alive by itself
    // and never touches the proxy.
    channel_ = std::make_unique<ComChannel>(
        std::move(socket), [exported = exported_](std::uint64_t id, ComMethod method, ComFrameReader& args) {
            return AnswerService(*exported, id, method, args);
        });
}

ControllerProxy::~ControllerProxy() {
    // The channel owns the handler that reads the slot, so it goes before the slot is emptied.
    channel_.reset();
    exported_->Clear();
}

HRESULT ControllerProxy::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    // IUnknown is answered through the IController base every time, because COM compares objects
    // by that pointer.
    if (iid == IID_IUnknown || iid == IID_IController) {
        *object = static_cast<IController*>(this);
        AddRef();
        return S_OK;
    }
    if (iid == IID_IComConnection) {
        *object = static_cast<IComConnection*>(this);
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

std::uint32_t ControllerProxy::AddRef() { return ++references_; }

std::uint32_t ControllerProxy::Release() {
    // The new count is kept in a local, as no member may be read after `delete this`.
    const std::uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
}

HRESULT ControllerProxy::register_communicator(ICommunicator* communicator, std::uint32_t, std::uint32_t* cookie) {
    if (communicator == nullptr || cookie == nullptr) return E_POINTER;
    // The communicator is offered before the request goes out, so the service can already call it
    // while it handles the registration.
    exported_->Set(communicator);
    std::uint64_t id = 0;
    ComFrameWriter call = channel_->NewCall(ComMethod::RegisterCommunicator, id);
    ComReply reply;
    HRESULT hr = channel_->Call(id, std::move(call), reply);
    if (Succeeded(hr)) hr = reply.result;
    if (Succeeded(hr)) {
        ComFrameReader values = reply.Values();
        if (!values.GetU32(*cookie)) hr = RPC_E_SERVER_UNAVAILABLE;
    }
    // Every failure withdraws the offer, including a reply that succeeded but carried no cookie.
    if (Failed(hr)) exported_->Clear();
    return hr;
}

void ControllerProxy::ShutdownConnection() noexcept { channel_->Shutdown(); }

HRESULT ControllerProxy::unregister_communicator(std::uint32_t cookie) {
    // The client takes its communicator back: the reference it gave ends here, whatever the service answers, so
    // the communicator may go before the last reference to this proxy does.
    exported_->Clear();
    std::uint64_t id = 0;
    ComFrameWriter call = channel_->NewCall(ComMethod::UnregisterCommunicator, id);
    call.PutU32(cookie);
    ComReply reply;
    const HRESULT hr = channel_->Call(id, std::move(call), reply);
    return Failed(hr) ? hr : reply.result;
}

HRESULT ControllerProxy::CallInvokeRpc(BSTR type, VARIANT data, VARIANT header, ComReply& reply) {
    std::uint64_t id = 0;
    ComFrameWriter call = channel_->NewCall(ComMethod::InvokeRpc, id);
    call.PutBstr(type);
    // Arguments that cannot be encoded end the call here, before anything is sent.
    if (Failed(call.PutVariant(data)) || Failed(call.PutVariant(header))) return DISP_E_BADVARTYPE;
    const HRESULT hr = channel_->Call(id, std::move(call), reply);
    return Failed(hr) ? hr : reply.result;
}

HRESULT ControllerProxy::invoke_rpc(BSTR type, VARIANT data, VARIANT header, VARIANT* result) {
    if (result == nullptr) return E_POINTER;
    ComReply reply;
    const HRESULT hr = CallInvokeRpc(type, data, header, reply);
    if (Failed(hr)) return hr;
    ComFrameReader values = reply.Values();
    UniqueVariant answer;
    // A reply without its value is a broken peer, which the caller handles like a lost connection.
    if (!values.GetVariant(answer)) return RPC_E_SERVER_UNAVAILABLE;
    // The caller must pass an initialized VARIANT, since its old content is freed here. The
    // earlier returns leave it untouched.
    VariantClear(result);
    *result = answer.Release();
    return hr;
}

// Makes the same call as invoke_rpc but hands over narrow text in place. With `text` true, `units`
// points into `storage` and is valid only as long as that buffer; otherwise the answer is in
// `value`.
HRESULT ControllerProxy::InvokeRpcUnits(BSTR type, VARIANT data, VARIANT header, RpcAnswer& answer) {
    ComReply reply;
    const HRESULT hr = CallInvokeRpc(type, data, header, reply);
    if (Failed(hr)) return hr;
    ComFrameReader values = reply.Values();
    std::span<const std::uint8_t> units;
    if (values.GetNarrowTextVariant(units)) {
        answer.text = true;
        answer.units = units;
        answer.storage = std::move(reply.body);  // the units stay where they are: the storage only changes owner
        return hr;
    }
    answer.text = false;
    if (!values.GetVariant(answer.value)) return RPC_E_SERVER_UNAVAILABLE;
    return hr;
}

}  // namespace platform
