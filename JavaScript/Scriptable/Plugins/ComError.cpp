/*
 * Turns a failed HRESULT into an exception with a readable message.
 */
#include "JavaScript/Scriptable/Plugins/ComError.h"

#include <cstdio>
#include <stdexcept>

namespace Corvane::Script {

void ThrowComError(const std::string& prefix, platform::HRESULT result) {
    char text[32] = {};
    // Narrowing to 32 bits first stops sign extension where long has 64 bits: 0x80041010 prints as
    // 80041010, not FFFFFFFF80041010.
    std::snprintf(text, sizeof text, "Unknown error 0x%0lX", static_cast<unsigned long>(static_cast<std::uint32_t>(result)));
    throw std::runtime_error(prefix + text);
}

}  // namespace Corvane::Script
