#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/ICommunicator.h"
#include "platform/com/IUnknown.h"
#include "platform/com/Variant.h"

#include <cstdint>

namespace platform {

// {B06677A0-F383-46E8-8460-6015745335F5}
inline constexpr IID IID_IController = {0xB06677A0u, 0xF383, 0x46E8, {0x84, 0x60, 0x60, 0x15, 0x74, 0x53, 0x35, 0xF5}};

// The settings service's entry object: clients register a callback object and send requests through it.
struct IController : IUnknown {
    virtual HRESULT register_communicator(ICommunicator* communicator, std::uint32_t flags,
                                          std::uint32_t* cookie) = 0;
    virtual HRESULT unregister_communicator(std::uint32_t cookie) = 0;
    // One request: its type text, the data and header texts as VT_BSTR values; the answer is VT_EMPTY, VT_BSTR
    // or VT_UI8.
    virtual HRESULT invoke_rpc(BSTR type, VARIANT data, VARIANT header, VARIANT* result) = 0;

protected:
    ~IController() = default;
};

}  // namespace platform
