#include "core_tech/fail_fast.h"

#include "core_tech/library_startup.h"
#include "core_tech/sinks.h"
#include "core_tech/testing/assertion_sink_override.h"
#include "platform/core/FailFast.h"
#include "platform/core/Thread.h"
#include "platform/native/NtStatus.h"

#include <atomic>

namespace core_tech::v1 {
namespace {

// Set by the first failed assertion of the process, never cleared.
std::atomic<std::uint8_t> assertion_flag{0};

// Reached through a volatile pointer: the sink is declared not to return, and the fail-fast behind it must stay in
// place for a sink that does return. Tests swap it (testing/assertion_sink_override.h).
testing::assertion_sink volatile assert_sink_pointer = &core_assert_handler;

}  // namespace

void fail_fast_at(const void* failure_address) noexcept {
    // Without the fast-fail interrupt Windows raises STATUS_FAIL_FAST_EXCEPTION; the code says which form ran.
    const std::uint32_t code = detail::fast_fail_available
                                   ? platform::FAST_FAIL_FATAL_APP_EXIT
                                   : static_cast<std::uint32_t>(platform::STATUS_FAIL_FAST_EXCEPTION);
    platform::FailFast(code, failure_address);
}

__attribute__((noinline)) void fail_fast() noexcept { fail_fast_at(__builtin_return_address(0)); }

__attribute__((noinline)) void assertion_failed(const assertion_record* record, std::int32_t kind) noexcept {
    const void* caller = __builtin_return_address(0);
    if (assertion_flag.exchange(1) == 0) {
        try {
            assert_sink_pointer(record, kind);
        } catch (...) {
            // The process ends below whatever the sink did.
        }
    }
    fail_fast_at(caller);
}

namespace testing {
assertion_sink exchange_assertion_sink(assertion_sink sink) noexcept {
    const assertion_sink previous = assert_sink_pointer;
    assert_sink_pointer = sink;
    return previous;
}
}  // namespace testing

thread_local_data* get_thread_local_data() noexcept {
    thread_local bool initialised = false;
    thread_local thread_local_data data;
    if (!initialised) {
        initialised = true;
        static constexpr char tag[8] = {'C', 'O', 'R', 'E', '_', 'T', 'L', 'D'};
        for (std::size_t i = 0; i < sizeof(tag); ++i) data.tag[i] = tag[i];
        data.owner = platform::CurrentThreadBlock();
        data.context_slot = nullptr;
        data.report_depth = 0;
    }
    return &data;
}

}  // namespace core_tech::v1
