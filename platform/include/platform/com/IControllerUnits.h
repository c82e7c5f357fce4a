#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/ComFrame.h"
#include "platform/com/IUnknown.h"
#include "platform/com/UniqueVariant.h"
#include "platform/com/Variant.h"

#include <cstdint>
#include <memory>
#include <span>

namespace platform {

// {3C7E19A4-8B52-4D0F-A6E1-5F2B9C8D7E40}
inline constexpr IID IID_IControllerUnits = {
    0x3C7E19A4u, 0x8B52, 0x4D0F, {0xA6, 0xE1, 0x5F, 0x2B, 0x9C, 0x8D, 0x7E, 0x40}};

// An answer as it arrived: a text whose characters all fit 16 bits stays the little-endian units of the reply
// (`units`, pointing into `storage`, or into what `shared` keeps alive: a service that keeps its texts as units
// lends them without a copy); any other value is decoded into `value`.
struct RpcAnswer {
    bool text = false;
    ComFrameBody storage;
    std::shared_ptr<const void> shared;
    std::span<const std::uint8_t> units;
    UniqueVariant value;
};

// Offered by proxies of a settings service behind a connection: invoke_rpc without decoding a text answer into a
// BSTR first, for callers that want its units. A service that keeps its texts as units may offer it too: the local
// server then sends a text answer as those units. Text answers must be whole 16-bit units.
struct IControllerUnits : IUnknown {
    virtual HRESULT InvokeRpcUnits(BSTR type, VARIANT data, VARIANT header, RpcAnswer& answer) = 0;

protected:
    ~IControllerUnits() = default;
};

}  // namespace platform
