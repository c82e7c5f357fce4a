/*
 * Implements the COM object through which messages and property queries reach a com_connection.
 * Its lifetime follows its reference count, while stop separately cuts the path from send_message
 * to the owner. Both use mutex_, so stopping and delivering cannot overlap.
 */
#include "roost-sdk/ctp/com_client_communicator.h"

#include "roost-sdk/ctp/com_connection.h"

#include "Integration/core_log.h"
#include "core_tech/error_report.h"

#include <cwchar>
#include <mutex>
#include <new>

namespace ctp::detail {

using namespace platform;

com_client_communicator* com_client_communicator::create(com_connection& owner) {
    return new com_client_communicator(owner);  // owned by its reference count
}

HRESULT com_client_communicator::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    // IUnknown is answered with the IMultiQI face each time, because COM compares IUnknown
    // pointers to tell whether two interfaces belong to one object.
    if (iid == IID_IUnknown || iid == IID_IMultiQI) {
        *object = static_cast<IMultiQI*>(this);
    } else if (iid == IID_IAgileObject || iid == IID_IFastRundown) {
        // Marker interfaces: any face of the object serves.
        *object = static_cast<IMultiQI*>(this);
    } else if (iid == IID_IPropertyBag) {
        *object = static_cast<IPropertyBag*>(this);
    } else if (iid == IID_ICommunicator) {
        *object = static_cast<ICommunicator*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

std::uint32_t com_client_communicator::AddRef() { return ++references_; }

std::uint32_t com_client_communicator::Release() {
    // The count is kept in a local because no member may be read after delete this; the atomic
    // decrement lets just one caller see 0.
    const std::uint32_t left = --references_;
    if (left == 0) {
        CORE_LOG(6, L"[framework] tearing down ICommunicator (0x%p)", static_cast<const void*>(this));
        delete this;
    }
    return left;
}

HRESULT com_client_communicator::send_message(BSTR type, BSTR data, std::int32_t* result) {
    // Held shared for the whole call, so messages can run side by side while stop waits for them.
    // A stopped object reports S_OK and leaves result unwritten.
    std::shared_lock lock(mutex_);
    if (stopped_) return S_OK;
    return owner_.send_message(type, data, result);
}

HRESULT com_client_communicator::Read(const wchar_t* name, VARIANT* value, IErrorLog*) {
    if (name == nullptr || value == nullptr) return E_POINTER;
    if (*name == L'\0') return E_INVALIDARG;
    try {
        if (std::wcscmp(name, property_uid) == 0) {
            // On entry vt states the type the caller wants. VT_EMPTY accepts the property's own
            // type, and any other type is refused without conversion.
            if (value->vt != VT_EMPTY && value->vt != VT_UI8) return E_INVALIDARG;
            value->vt = VT_UI8;
            value->ullVal = owner_.client_uid();
            return S_OK;
        }
        if (std::wcscmp(name, property_name) == 0) {
            if (value->vt != VT_EMPTY && value->vt != VT_BSTR) return E_INVALIDARG;
            // Allocated before the old value is cleared, so the caller's variant stays intact if
            // memory runs out.
            BSTR text = SysAllocString(L"external client");
            if (text == nullptr) throw std::bad_alloc();
            VariantClear(value);
            value->vt = VT_BSTR;
            value->bstrVal = text;
            return S_OK;
        }
        return E_INVALIDARG;
    } catch (...) {
        // Exceptions must not leave a COM method, so they are reported and turned into a result
        // code; a failed allocation above ends as E_UNEXPECTED.
        core_tech::v1::make_error_from_exception(
            std::current_exception(),
            core_tech::v1::error_location("framework_external_client_impl", 1951, L"framework", 3, 4),
            L"IPropertyBag::Read failed");
        return E_UNEXPECTED;
    }
}

HRESULT com_client_communicator::Write(const wchar_t*, VARIANT*) { return E_ACCESSDENIED; }

HRESULT com_client_communicator::QueryMultipleInterfaces(std::uint32_t count, MULTI_QI* entries) {
    if (entries == nullptr) return E_POINTER;
    if (count == 0) return E_INVALIDARG;
    std::uint32_t found = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (entries[i].pIID == nullptr) return E_POINTER;
        void* object = nullptr;
        // Each success adds a reference that the caller must release.
        entries[i].hr = QueryInterface(*entries[i].pIID, &object);
        entries[i].pItf = nullptr;
        if (Succeeded(entries[i].hr)) {
            // Every face starts with its IUnknown part, so the face's address is also its IUnknown.
            entries[i].pItf = static_cast<IUnknown*>(object);
            ++found;
        }
    }
    // With three interfaces asked for, three found give S_OK, one or two S_FALSE, and none
    // E_NOINTERFACE.
    if (found == count) return S_OK;
    return found > 0 ? S_FALSE : E_NOINTERFACE;
}

void com_client_communicator::stop() {
    // Waits for running send_message calls, so none is still using the owner once this returns.
    // Calling it from within such a call would deadlock.
    std::unique_lock lock(mutex_);
    stopped_ = true;
}

}  // namespace ctp::detail
