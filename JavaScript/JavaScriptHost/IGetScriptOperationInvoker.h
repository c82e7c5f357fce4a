#pragma once

#include "platform/com/IUnknown.h"

#include <memory>

namespace Corvane::Script {

class IScriptOperationInvoker;

// {7D349FC0-7BBB-47D3-98D3-2495A7DDB7A8}
inline constexpr platform::IID IID_IGetScriptOperationInvoker = {
    0x7D349FC0u, 0x7BBB, 0x47D3, {0x98, 0xD3, 0x24, 0x95, 0xA7, 0xDD, 0xB7, 0xA8}};

// The second face of a native object inside the engine: gives back the invoker it wraps.
struct IGetScriptOperationInvoker : platform::IUnknown {
    virtual std::shared_ptr<IScriptOperationInvoker> GetInvoker() = 0;

protected:
    ~IGetScriptOperationInvoker() = default;
};

}  // namespace Corvane::Script
