#pragma once

// Test-only: the sink that assertion_failed hands the first failed assertion to. It is core_assert_handler unless a
// test swaps in its own to watch the calls. Include it only from tests.

#include "core_tech/assertion.h"

namespace core_tech::v1::testing {

using assertion_sink = void (*)(const assertion_record* record, int kind);

// Installs `sink` and returns the previous one.
assertion_sink exchange_assertion_sink(assertion_sink sink) noexcept;

}  // namespace core_tech::v1::testing
