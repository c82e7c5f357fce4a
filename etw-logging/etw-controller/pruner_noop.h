#pragma once

#include "etw-logging/etw-controller/pruner.h"

namespace etw_logging::v1::detail {

// For processes that may not prune (and the legacy mode): nothing happens.
class pruner_noop final : public pruner {
public:
    void wait_pending() override {}
    void stop() override {}
    void migrate(prune_mode, std::wstring_view) override {}
    std::uint32_t request_prune(prune_mode) override { return prune_scheduled; }
};

}  // namespace etw_logging::v1::detail
