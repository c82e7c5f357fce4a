/*
 * Finds the module that contains a code address and returns its handle and path, keeping the path
 * for later calls. Lookups share the lock, and only adding an entry takes it exclusively.
 */
#include "roost-sdk/ctp/caller_info_impl.h"

#include "Integration/core_log.h"
#include "core_tech/error_report.h"
#include "core_tech/module_helpers.h"
#include "platform/loading/LibraryLoading.h"

#include <mutex>

namespace ctp {

caller_info_impl::caller_info_impl(std::size_t reserve) { entries_.reserve(reserve); }

caller_record caller_info_impl::module_of(const void* address) {
    platform::ModuleHandle module = nullptr;
    try {
        // UNCHANGED_REFCOUNT means no reference is taken on the module, so there is none to give
        // back.
        if (!platform::GetModuleHandleExW(platform::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                              platform::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                          address, &module)) {
            return {};
        }
        {
            // This scope ends before the exclusive lock below is taken; a shared_mutex cannot be
            // upgraded, and holding both would deadlock.
            std::shared_lock lock(mutex_);
            for (const entry& e : entries_) {
                if (e.module == module) return {module, *e.path};
            }
        }
        auto path = core_tech::v1::get_module_path(module);
        // A failed path lookup is not stored, so the next call tries again.
        if (!path) return {module, {}};
        auto owned = std::make_unique<std::wstring>();
        owned->reserve(64);
        *owned = std::move(*path);
        std::unique_lock lock(mutex_);
        entries_.push_back({module, std::move(owned)});
        return {module, *entries_.back().path};
    } catch (...) {
        CORE_LOG(4, L"[ctp] The caller's module path could not be kept: %ls",
                 core_tech::v1::describe_current_exception().c_str());
        return {module, {}};
    }
}

}  // namespace ctp
