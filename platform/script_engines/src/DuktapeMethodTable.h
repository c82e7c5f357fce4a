#pragma once

#include "platform/com/IDispatch.h"

#include <duktape.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace platform::duktape {

// What a forwarding function of the bridge calls: the cell holding its target's IDispatch (null once the target
// was finalized), the method's id (DISPID_UNKNOWN until looked up) and its name.
struct MethodSlot {
    IDispatch** dispatch = nullptr;
    DISPID id = DISPID_UNKNOWN;
    std::string name;
};

// The forwarding functions' slots, found by the function's magic number with no property lookup on the call. A
// function without a slot (the table full, or its slot given back) carries kNoSlot.
class DuktapeMethodTable {
public:
    static constexpr duk_int_t kNoSlot = -32768;

    // The magic number of a new slot; kNoSlot when every one is taken.
    duk_int_t Add(IDispatch** dispatch, std::string name);
    // The slot of a magic number; null for kNoSlot or a slot given back. A slot stays where it is until removed,
    // while other slots come and go.
    MethodSlot* Find(duk_int_t magic) noexcept;
    void Remove(duk_int_t magic) noexcept;

private:
    static constexpr std::size_t kSlots = 65535;  // magic numbers -32767 to 32767
    std::deque<MethodSlot> slots_;
    std::vector<bool> used_;
    std::vector<std::uint16_t> free_;
};

}  // namespace platform::duktape
