/*
 * Hands out slots by index and turns an index into a magic number by adding kFirstMagic, so index
 * 0 becomes -32767 and index 65534 becomes 32767. Indexes given back are reused before the table
 * grows, and used_ tells a live slot from one given back.
 */
#include "DuktapeMethodTable.h"

namespace platform::duktape {
namespace {

constexpr duk_int_t kFirstMagic = -32767;

}  // namespace

duk_int_t DuktapeMethodTable::Add(IDispatch** dispatch, std::string name) {
    std::size_t index = 0;
    if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
    } else if (slots_.size() < kSlots) {
        index = slots_.size();
        slots_.emplace_back();
        used_.push_back(false);
    } else {
        return kNoSlot;
    }
    slots_[index] = MethodSlot{dispatch, DISPID_UNKNOWN, std::move(name)};
    used_[index] = true;
    return static_cast<duk_int_t>(index) + kFirstMagic;
}

MethodSlot* DuktapeMethodTable::Find(duk_int_t magic) noexcept {
    // kNoSlot is one below kFirstMagic, so it is turned away here, before the subtraction could
    // make it a huge index.
    if (magic < kFirstMagic) return nullptr;
    const auto index = static_cast<std::size_t>(magic - kFirstMagic);
    return index < slots_.size() && used_[index] ? &slots_[index] : nullptr;
}

void DuktapeMethodTable::Remove(duk_int_t magic) noexcept {
    MethodSlot* slot = Find(magic);
    if (slot == nullptr) return;
    const auto index = static_cast<std::size_t>(magic - kFirstMagic);
    *slot = MethodSlot{};
    used_[index] = false;
    try {
        free_.push_back(static_cast<std::uint16_t>(index));
    } catch (...) {
        // Without room on the free list the slot stays unused for good.
    }
}

}  // namespace platform::duktape
