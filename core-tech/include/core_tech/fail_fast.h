#pragma once

#include "core_tech/assertion.h"

#include <cstdint>

namespace core_tech::v1 {

// Ends the process at once: no destructors, no exception handlers, no exit handlers. The failure address is the
// caller's return address; see platform/core/FailFast.h for what is written before the end.
[[noreturn]] void fail_fast() noexcept;

// fail_fast with an explicit failure address.
[[noreturn]] void fail_fast_at(const void* failure_address) noexcept;

// Hands the first failed assertion of the process to core_assert_handler, then fails fast. Later assertions (also
// those raised while the sink is still logging the first one, or on other threads at the same time) go straight to
// the fail-fast; the process ends even when the sink returns or throws.
[[noreturn]] void assertion_failed(const assertion_record* record, std::int32_t kind) noexcept;

// The library's per-thread state.
struct thread_local_data {
    char tag[8];                // "CORE_TLD", no terminator
    const void* owner;          // identifies the owning thread (its thread control block)
    void* context_slot;         // the cabinet reader's extraction in progress, null otherwise
    std::int32_t report_depth;  // error reports being handed to the error sink on this thread
};

// The calling thread's record, created on its first call; valid until the thread ends.
thread_local_data* get_thread_local_data() noexcept;

}  // namespace core_tech::v1
