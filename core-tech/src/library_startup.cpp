#include "core_tech/library_startup.h"
#include "core_tech/registry_api.h"

#include "platform/core/ExecutableImage.h"
#include "platform/core/SystemInfo.h"
#include "platform/core/VirtualMemory.h"

#include <atomic>
#include <cstring>

namespace core_tech::v1::detail {

// Zero-initialised static storage, alone in its page (alignas(4096), size 4096).
constinit dynamic_api_table_t dynamic_api_table{};
constinit registry_api_t registry_api{};

bool fast_fail_available = false;
const std::error_category* generic_category_pointer = nullptr;
const std::error_category* system_category_pointer = nullptr;
lazy_import message_wait_import{L"user32.dll", 10, "MsgWaitForMultipleObjectsEx", {0}, {0}};
bool is_wow64 = false;

namespace {

std::atomic<bool> started{false};
bool table_read_only = false;

constexpr std::size_t table_block_size = sizeof(dynamic_api_table_t);

void copy_registry_entries() noexcept {
    const auto entry = [](api_id id) { return dynamic_api_table.entries[api_index(id)]; };
    registry_api.NtClose = registry_close_entry();
    registry_api.NtCreateKey = entry(api_id::NtCreateKey);
    registry_api.NtOpenKeyEx = entry(api_id::NtOpenKeyEx);
    registry_api.NtQueryKey = entry(api_id::NtQueryKey);
    registry_api.NtQueryValueKey = entry(api_id::NtQueryValueKey);
    registry_api.NtSetValueKey = entry(api_id::NtSetValueKey);
    registry_api.NtDeleteValueKey = entry(api_id::NtDeleteValueKey);
    registry_api.NtDeleteKey = entry(api_id::NtDeleteKey);
    registry_api.NtEnumerateKey = entry(api_id::NtEnumerateKey);
    registry_api.NtEnumerateValueKey = entry(api_id::NtEnumerateValueKey);
    registry_api.NtRenameKey = entry(api_id::NtRenameKey);
    registry_api.NtNotifyChangeMultipleKeys = entry(api_id::NtNotifyChangeMultipleKeys);
}

// Priority 101 runs this before every default-priority static initialiser of the program (see the header).
__attribute__((constructor(101))) void run_library_startup() noexcept { library_startup(); }

}  // namespace

void library_startup() noexcept {
    if (started.exchange(true)) return;

    // 1. Fast-fail flag.
    if (platform::IsProcessorFeaturePresent(platform::PF_FASTFAIL_AVAILABLE)) {
        std::atomic_ref<bool>(fast_fail_available).exchange(true);
    }

    // 2. The categories are constant-initialised objects (error_category.cpp); cache the two standard ones.
    generic_category_pointer = &std::generic_category();
    system_category_pointer = &std::system_category();

    // 3. The table.
    dynamic_api_table.system_info = platform::GetNativeSystemInfo();
    dynamic_api_table.large_page_minimum = platform::GetLargePageMinimum();
    dynamic_api_table.module_handle = platform::ExecutableImageBase();
    resolve_api_entries(dynamic_api_table, &platform_api_resolver);

    // 4. Read-only from here on. With pages larger than the table's block the page would hold other objects too,
    //    so it stays writable there.
    const auto protect = api_function<api_id::VirtualProtect>();
    if (dynamic_api_table.system_info.pageSize <= table_block_size && protect != nullptr) {
        std::uint32_t old_protection = 0;
        table_read_only = protect(&dynamic_api_table, table_block_size, platform::PAGE_READONLY, &old_protection);
    }

    // 5. The lazy import starts untried.
    message_wait_import.state.store(0);
    message_wait_import.error.store(0);

    // 6. The registry copy.
    copy_registry_entries();

    // 7. Process information.
    init_process_info();

    // 8. Known folders.
    init_known_folder_table();
}

void init_process_info() noexcept { is_wow64 = false; }

bool dynamic_api_table_is_read_only() noexcept { return table_read_only; }

}  // namespace core_tech::v1::detail
