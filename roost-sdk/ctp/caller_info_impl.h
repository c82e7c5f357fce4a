#pragma once

#include "roost-sdk/ctp/task_manager.h"

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace ctp {

// Remembers each module's path after its first lookup; entries are never removed, so paths handed out stay valid.
class caller_info_impl final : public caller_info {
public:
    explicit caller_info_impl(std::size_t reserve = 64);
    caller_record module_of(const void* address) override;

private:
    struct entry {
        const void* module;
        std::unique_ptr<std::wstring> path;  // on the heap so views survive the list growing
    };
    std::shared_mutex mutex_;
    std::vector<entry> entries_;
};

}  // namespace ctp
