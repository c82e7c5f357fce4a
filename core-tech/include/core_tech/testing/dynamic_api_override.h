#pragma once

// Test-only: replaces entries of the read-only API table for the life of one object, so that tests reach the paths
// callers take when an entry is missing. Include it only from tests; production code never writes the table.

#include "core_tech/dynamic_api.h"
#include "core_tech/library_startup.h"
#include "platform/core/VirtualMemory.h"

#include <cstdlib>
#include <cstring>

namespace core_tech::v1::testing {

class scoped_dynamic_api_override {
public:
    scoped_dynamic_api_override() noexcept { std::memcpy(saved_, detail::dynamic_api_table.entries, sizeof(saved_)); }
    scoped_dynamic_api_override(const scoped_dynamic_api_override&) = delete;
    scoped_dynamic_api_override& operator=(const scoped_dynamic_api_override&) = delete;
    ~scoped_dynamic_api_override() {
        write([this] { std::memcpy(detail::dynamic_api_table.entries, saved_, sizeof(saved_)); });
    }

    void set(detail::api_id id, detail::api_proc function) noexcept {
        write([&] { detail::dynamic_api_table.entries[detail::api_index(id)].function = function; });
    }
    template <detail::api_id Id>
    void set(typename detail::api_signature<Id>::type function) noexcept {
        set(Id, reinterpret_cast<detail::api_proc>(function));
    }
    void clear(detail::api_id id) noexcept { set(id, nullptr); }

private:
    template <typename Change>
    static void write(Change change) noexcept {
        void* page = &detail::dynamic_api_table;
        if (!detail::dynamic_api_table_is_read_only()) {
            change();  // the start-up left the page writable (pages larger than the table's block)
            return;
        }
        if (!platform::VirtualProtect(page, sizeof(detail::dynamic_api_table), platform::PAGE_READWRITE, nullptr)) {
            std::abort();
        }
        change();
        if (!platform::VirtualProtect(page, sizeof(detail::dynamic_api_table), platform::PAGE_READONLY, nullptr)) {
            std::abort();
        }
    }

    detail::api_entry saved_[detail::api_entry_count];
};

}  // namespace core_tech::v1::testing
