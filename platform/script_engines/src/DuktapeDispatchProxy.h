#pragma once

#include "platform/com/IDispatch.h"

#include <duktape.h>

// A native IDispatch inside Duktape: a Proxy whose get trap gives a cached forwarding function per name and whose
// set trap calls the method of that name with the value. The target holds one reference to the IDispatch, given
// back by its finalizer.
namespace platform::duktape {

class DuktapeHeap;

// The handler object every such Proxy shares (pushed inside a protected call).
void PushProxyHandler(duk_context* ctx);
// Pushes a new Proxy over the IDispatch; false when nothing was pushed.
bool PushDispatchProxy(DuktapeHeap& heap, IDispatch* dispatch) noexcept;
// The IDispatch behind a value that is such a Proxy; null for any other value.
IDispatch* NativeDispatchOf(DuktapeHeap& heap, duk_idx_t index) noexcept;

// Calls through the bridge nest at most this deep, well inside the script thread's 4 MiB stack.
inline constexpr unsigned kMaxBridgeDepth = 200;

}  // namespace platform::duktape
