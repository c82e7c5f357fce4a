#include "platform/native/ComApartment.h"

namespace platform {
namespace {

struct Apartment {
    std::uint32_t depth = 0;
    bool multithreaded = false;
};
thread_local Apartment apartment;

}  // namespace

HRESULT CoInitializeEx(void*, std::uint32_t coInit) noexcept {
    const bool multithreaded = (coInit & COINIT_APARTMENTTHREADED) == 0;
    if (apartment.depth == 0) {
        apartment.multithreaded = multithreaded;
        apartment.depth = 1;
        return S_OK;
    }
    if (apartment.multithreaded != multithreaded) return RPC_E_CHANGED_MODE;
    ++apartment.depth;
    return S_FALSE;
}

void CoUninitialize() noexcept {
    if (apartment.depth > 0) --apartment.depth;
}

std::uint32_t ComApartmentDepth() noexcept { return apartment.depth; }

HRESULT CoGetApartmentType(std::int32_t* type, std::int32_t* qualifier) noexcept {
    if (type == nullptr || qualifier == nullptr) return E_INVALIDARG;
    if (apartment.depth == 0) return CO_E_NOTINITIALIZED_APARTMENT;
    *type = apartment.multithreaded ? APTTYPE_MTA : APTTYPE_STA;
    *qualifier = APTTYPEQUALIFIER_NONE;
    return S_OK;
}

}  // namespace platform
