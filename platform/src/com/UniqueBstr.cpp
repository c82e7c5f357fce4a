/*
 * Copies a wide view into an owned BSTR, throwing bad_alloc if its length exceeds 32 bits or
 * allocation fails.
 */
#include "platform/com/UniqueBstr.h"

#include <new>

namespace platform {

UniqueBstr UniqueBstr::FromView(std::wstring_view text) {
    if (text.size() > 0xFFFFFFFFu) throw std::bad_alloc();
    BSTR copy = SysAllocStringLen(text.data(), static_cast<std::uint32_t>(text.size()));
    if (copy == nullptr) throw std::bad_alloc();
    return UniqueBstr(copy);
}

}  // namespace platform
