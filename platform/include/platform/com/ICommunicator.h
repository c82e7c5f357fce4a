#pragma once

#include "platform/com/Bstr.h"
#include "platform/com/IUnknown.h"

#include <cstdint>

namespace platform {

// {661831BA-C108-46E8-98F9-730408242638}
inline constexpr IID IID_ICommunicator = {0x661831BAu, 0xC108, 0x46E8, {0x98, 0xF9, 0x73, 0x04, 0x08, 0x24, 0x26, 0x38}};

// The callback object a settings-service client registers: the service delivers messages through it.
struct ICommunicator : IUnknown {
    virtual HRESULT send_message(BSTR type, BSTR data, std::int32_t* result) = 0;

protected:
    ~ICommunicator() = default;
};

}  // namespace platform
