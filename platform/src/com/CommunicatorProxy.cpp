/*
 * Presents a communicator at the far end of a channel as a local COM object. Each forwarded method
 * locks the weak channel reference, builds a call frame, waits for the reply and decodes its
 * values. A channel that is gone gives RPC_E_SERVER_UNAVAILABLE.
 */
#include "CommunicatorProxy.h"

#include "platform/com/UniqueBstr.h"
#include "platform/com/UniqueVariant.h"

#include <cwchar>
#include <utility>

namespace platform {

CommunicatorProxy* CommunicatorProxy::Create(std::weak_ptr<ComChannel> channel) {
    return new CommunicatorProxy(std::move(channel));  // owned by its reference count
}

HRESULT CommunicatorProxy::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    // IUnknown is answered through the ICommunicator base in every case, so the object has one
    // identity pointer, as COM requires.
    if (iid == IID_IUnknown || iid == IID_ICommunicator) {
        *object = static_cast<ICommunicator*>(this);
    } else if (iid == IID_IPropertyBag) {
        *object = static_cast<IPropertyBag*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

std::uint32_t CommunicatorProxy::AddRef() { return ++references_; }

std::uint32_t CommunicatorProxy::Release() {
    const std::uint32_t left = --references_;
    if (left == 0) delete this;
    return left;
}

HRESULT CommunicatorProxy::send_message(BSTR type, BSTR data, std::int32_t* result) {
    if (result == nullptr) return E_POINTER;
    std::shared_ptr<ComChannel> channel = channel_.lock();
    if (!channel) return RPC_E_SERVER_UNAVAILABLE;
    std::uint64_t id = 0;
    ComFrameWriter call = channel->NewCall(ComMethod::SendMessage, id);
    call.PutBstr(type);
    call.PutBstr(data);
    ComReply reply;
    const HRESULT hr = channel->Call(id, std::move(call), reply);
    // hr tells whether the call got through; reply.result is what the far end answered.
    if (Failed(hr)) return hr;
    ComFrameReader values = reply.Values();
    std::int32_t answered = 0;
    // A reply without a value leaves *result untouched, and the far end's code is still returned.
    if (values.GetI32(answered)) *result = answered;
    return reply.result;
}

HRESULT CommunicatorProxy::Read(const wchar_t* name, VARIANT* value, IErrorLog*) {
    if (name == nullptr || value == nullptr) return E_POINTER;
    std::shared_ptr<ComChannel> channel = channel_.lock();
    if (!channel) return RPC_E_SERVER_UNAVAILABLE;
    std::uint64_t id = 0;
    ComFrameWriter call = channel->NewCall(ComMethod::ReadProperty, id);
    UniqueBstr nameText(SysAllocString(name));
    call.PutBstr(nameText.Get());
    // The caller's current value goes along with the name, so it must be of a type PutVariant can
    // carry.
    if (Failed(call.PutVariant(*value))) return DISP_E_BADVARTYPE;
    ComReply reply;
    const HRESULT hr = channel->Call(id, std::move(call), reply);
    if (Failed(hr)) return hr;
    if (Failed(reply.result)) return reply.result;
    ComFrameReader values = reply.Values();
    UniqueVariant answer;
    if (!values.GetVariant(answer)) return RPC_E_SERVER_UNAVAILABLE;
    // The old content is freed only once an answer has been decoded, so a failed read leaves value
    // intact.
    VariantClear(value);
    *value = answer.Release();
    return reply.result;
}

HRESULT CommunicatorProxy::Write(const wchar_t*, VARIANT*) { return E_ACCESSDENIED; }

}  // namespace platform
